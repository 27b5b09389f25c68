// A secret of this user kept in a file of its own: made once, exclusively and readable by its
// owner only, and read back only from a file that is still private to this user. A link, a file
// of someone else or one that others may read is refused, never followed or believed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// Makes the file at path with exactly these bytes, readable and writable by its owner only.
// Returns false, changing nothing, when something already has the name (a file, a link, a
// folder). Raises std::runtime_error, naming the file and the reason, when it cannot be made or
// written (a half-written file is removed again).
bool CreateSecretFile(const std::string& path, const std::string& content);

// The whole content of the file at path; nothing when no file has the name. Raises
// std::runtime_error, naming the file and the reason, when the name is a link, not a regular
// file, a file with more than one name, a file of another user or one that others may read or
// write, or when it holds more than maxSize bytes.
std::optional<std::string> ReadSecretFile(const std::string& path, std::size_t maxSize);

} // namespace platform
