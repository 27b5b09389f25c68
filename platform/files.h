// File facts and plain file output the runtime needs: snapshots for the file monitor, names
// compared the way this platform compares them, and an append-only file for log output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// What the file monitor compares. Times are nanoseconds since the epoch; a time the file system
// does not keep is 0.
struct TFileFacts {
  bool Exists = false;
  std::uint64_t Size = 0;
  std::uint32_t Attributes = 0; // type and permission bits
  std::int64_t WriteTime = 0;
  std::int64_t AccessTime = 0;
  std::int64_t CreationTime = 0;
  std::uint64_t Identity = 0; // changes when the file is replaced by another one
};

// Facts of the file at path; Exists false (and all else 0) when it cannot be found.
TFileFacts FileFacts(const std::string& path);

// Sets the access and/or write time of a file (nanoseconds since the epoch; a negative value
// leaves that time unchanged). Returns false on failure.
bool SetFileTimes(const std::string& path, std::int64_t accessTime, std::int64_t writeTime);

// Whether two file names name the same file on this platform (case-sensitive here).
bool SameFileName(const std::string& a, const std::string& b);

// Folder of a shell folder id (0 = none: empty). Unknown ids give an empty string.
std::string ShellFolderPath(int csidl);

// A file opened for appending, readable and writable by its owner only. Every Write goes to the
// operating system at once in one call, so a crash loses at most the write in progress.
class TAppendFile {
public:
  TAppendFile() = default;
  ~TAppendFile();
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // Opens (creating when missing) the file; throws std::runtime_error on failure.
  void Open(const std::string& path);
  bool IsOpen() const { return FHandle >= 0; }
  // Writes all bytes; throws std::runtime_error on failure.
  void Write(const void* data, std::size_t size);
  std::uint64_t Size() const { return FSize; }
  void Close();

private:
  int FHandle = -1;
  std::uint64_t FSize = 0;
};

} // namespace platform
