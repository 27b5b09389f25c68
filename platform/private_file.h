// Files and folders only their owner may use. A file may sit at a name other users can predict
// (a temporary folder shared by everyone): a link or a file of someone else planted at the name is
// refused, never followed or written through. A private folder is made afresh under a name nobody
// can take first, so what is kept in it needs no such care.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Appends the bytes to the file at path, creating it readable and writable by its owner only when
// it is missing. Raises std::runtime_error, naming the file and the reason, when the name is a
// link, not a regular file, a file with more than one name, a file of another user or one that
// others may read or write, or when the bytes cannot all be written (a full disk, an unwritable
// folder).
void AppendToPrivateFile(const std::string& path, const void* data, std::size_t size);

// Creates a new, empty file at path, readable and writable by its owner only. Whatever already
// has the name (a file, a link, a folder) makes it fail: a name is never taken over. Raises
// std::runtime_error naming the file and the reason.
void CreatePrivateFile(const std::string& path);

// A folder only this user may enter, made for one run of a program in the user's temporary
// folder ($TMPDIR, else /tmp; GetTempPath on Windows): <prefix> followed by a random part, created
// by this call so that nobody else can have made it first. While the object holds the folder, it
// is marked as in use (a lock the system drops when the process dies); folders of the same prefix
// that belong to this user and are not in use — the leftovers of a run that crashed — are removed
// when a new one is made. Folders of other users, and anything that is not a private folder of
// this user, are left alone.
class TPrivateFolder {
public:
  TPrivateFolder();
  ~TPrivateFolder(); // removes the folder
  TPrivateFolder(const TPrivateFolder&) = delete;
  TPrivateFolder& operator=(const TPrivateFolder&) = delete;

  // What is told of a leftover folder (its full path) before it is removed.
  using TLeftoverCheck = std::function<void(const std::string& folder)>;

  // Makes and holds a new folder (a folder held before is removed first; leftovers of the prefix
  // are removed as RemoveLeftovers does). Raises std::runtime_error naming the temporary folder
  // and the reason.
  void Create(const std::string& prefix, const TLeftoverCheck& leftoverCheck = {});
  bool Held() const;
  // Full path of the held folder, without a trailing delimiter; empty when none is held.
  const std::string& Path() const { return FPath; }
  // Removes the folder with everything in it and lets it go. Nothing is raised; a folder that
  // could not be removed whole is left to the next run's clean-up.
  void Remove();

  // Removes this user's folders of the prefix that nobody holds; the number removed. Each is
  // shown to leftoverCheck first, if given, while nobody else can take it.
  static int RemoveLeftovers(const std::string& prefix, const TLeftoverCheck& leftoverCheck = {});

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::string FPath;
};

// A secret of this user kept in a file of its own: made once, exclusively and readable by its
// owner only, and read back only from a file that is still private to this user. A link, a file
// of someone else or one that others may read is refused, never followed or believed.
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
