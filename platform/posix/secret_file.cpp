/*
 * Keeps a small secret in a file of its own: one function makes the file and writes it, the other
 * reads it back after checking that it is private to this user. Both work through a descriptor
 * that closes itself when an error is thrown. An expected obstacle comes back as a plain result
 * (false for a name in use, nothing for a missing file), other failures as exceptions.
 */
#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

// The error number is passed in, so a caller can save errno before its clean-up calls change it.
std::runtime_error Failure(const char* what, const std::string& path, int error) {
  return std::runtime_error(std::string(what) + " \"" + path + "\": " + std::strerror(error));
}

class TDescriptor {
public:
  explicit TDescriptor(int fd) : FFd(fd) {}
  ~TDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return FFd; }
  // Forgets the descriptor before closing it, so the destructor cannot close the same number
  // again, and passes on the result because close may report a failed write.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return ::close(fd);
  }

private:
  int FFd;
};

} // namespace

bool CreateSecretFile(const std::string& path, const std::string& content) {
  // O_EXCL with O_CREAT never follows a link at the name and fails on anything that is there.
  TDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    if (errno == EEXIST) return false;
    throw Failure("Cannot create file", path, errno);
  }
  const char* p = content.data();
  std::size_t left = content.size();
  // write may take fewer bytes than asked, so the loop advances by what was taken. Empty content
  // skips it and leaves an empty file.
  while (left > 0) {
    const ssize_t n = ::write(fd.Get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since unlink may overwrite errno.
      const int error = errno;
      ::unlink(path.c_str());
      throw Failure("Cannot write file", path, error);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fd.Release() != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw Failure("Cannot write file", path, error);
  }
  return true;
}

std::optional<std::string> ReadSecretFile(const std::string& path, std::size_t maxSize) {
  // O_NOFOLLOW refuses a link at the name; O_NONBLOCK keeps a planted FIFO from blocking the
  // open, the check below then refuses it.
  TDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Failure("Cannot open file", path, errno);
  }
  struct stat st {};
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read below.
  if (::fstat(fd.Get(), &st) != 0) throw Failure("Cannot open file", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw std::runtime_error("Cannot use file \"" + path +
                             "\": it is not a private file of this user");
  if (static_cast<std::size_t>(st.st_size) > maxSize)
    throw std::runtime_error("Cannot use file \"" + path + "\": it is larger than expected");
  // One byte of room beyond the limit shows a file that grew after fstat: with maxSize 100,
  // reading 101 bytes means it is too large.
  std::string content(maxSize + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.Get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("Cannot read file", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxSize)
    throw std::runtime_error("Cannot use file \"" + path + "\": it is larger than expected");
  content.resize(got);
  return content;
}

} // namespace platform
