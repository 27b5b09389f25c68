/*
 * Wraps the Linux calls for file metadata, file times, the configuration folder and append-only
 * writing. The metadata and time functions report failure through their result, while the append
 * class throws. That class owns one descriptor and a running size: Open must succeed before Write,
 * and Close, which Open and the destructor also run, resets both.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace platform {

namespace {
std::int64_t Nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
std::string ErrorText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}
} // namespace

TFileFacts FileFacts(const std::string& path) {
  TFileFacts facts;
  struct statx st {};
  const unsigned mask =
      STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_ATIME | STATX_BTIME | STATX_INO;
  if (::statx(AT_FDCWD, path.c_str(), 0, mask, &st) != 0) return facts;
  facts.Exists = true;
  facts.Size = st.stx_size;
  facts.Attributes = st.stx_mode;
  facts.WriteTime = Nanoseconds(st.stx_mtime);
  facts.AccessTime = Nanoseconds(st.stx_atime);
  // Some file systems keep no birth time; the returned mask then lacks this bit and CreationTime
  // keeps its default.
  if (st.stx_mask & STATX_BTIME) facts.CreationTime = Nanoseconds(st.stx_btime);
  // Mixes the device numbers into the upper bits so that equal inode numbers on two devices
  // normally differ: inode 5 on device 8:1 gives 0x0008000100000005.
  facts.Identity = st.stx_ino ^ (static_cast<std::uint64_t>(st.stx_dev_major) << 48) ^
                   (static_cast<std::uint64_t>(st.stx_dev_minor) << 32);
  return facts;
}

bool SetFileTimes(const std::string& path, std::int64_t accessTime, std::int64_t writeTime) {
  struct timespec times[2];
  // A negative time leaves that stamp as it is; 1500000000 becomes 1 s and 500000000 ns.
  auto fill = [](struct timespec& ts, std::int64_t ns) {
    if (ns < 0) {
      ts.tv_sec = 0;
      ts.tv_nsec = UTIME_OMIT;
    } else {
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
  };
  fill(times[0], accessTime);
  fill(times[1], writeTime);
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool SameFileName(const std::string& a, const std::string& b) {
  return a == b;
}

// A variable counts only when it holds an absolute path; any other folder number gives an empty
// string.
std::string ShellFolderPath(int csidl) {
  constexpr int CSIDL_APPDATA = 0x1A;
  if (csidl == CSIDL_APPDATA) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/";
  }
  return {};
}

TAppendFile::~TAppendFile() {
  Close();
}

void TAppendFile::Open(const std::string& path) {
  Close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(ErrorText("Cannot open", path));
  struct stat st {};
  FSize = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  FHandle = fd;
}

void TAppendFile::Write(const void* data, std::size_t size) {
  if (FHandle < 0) throw std::runtime_error("Write to a closed file");
  const char* p = static_cast<const char*>(data);
  // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte and
  // counts only what was taken.
  while (size > 0) {
    ssize_t n = ::write(FHandle, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("Cannot write: ") + std::strerror(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    FSize += static_cast<std::uint64_t>(n);
  }
}

void TAppendFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FSize = 0;
}

} // namespace platform
