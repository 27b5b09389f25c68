// Files only their owner may read or write, kept at names other users can predict (a temporary
// folder shared by everyone): a link or a file of someone else planted at the name is refused,
// never followed or written through.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Appends the bytes to the file at path, creating it readable and writable by its owner only when
// it is missing. Raises std::runtime_error, naming the file and the reason, when the name is a
// link, not a regular file, a file with more than one name, a file of another user or one that
// others may read or write, or when the bytes cannot all be written (a full disk, an unwritable
// folder).
void AppendToPrivateFile(const std::string& path, const void* data, std::size_t size);

} // namespace platform
