#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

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
  // close() reports write-back failures of some file systems (NFS, full quotas).
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return ::close(fd);
  }

private:
  int FFd;
};

} // namespace

void AppendToPrivateFile(const std::string& path, const void* data, std::size_t size) {
  // O_NOFOLLOW refuses a symbolic link at the name; O_NONBLOCK keeps a planted FIFO from blocking
  // the open, the check below then refuses it.
  TDescriptor fd(::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.Get() < 0) throw Failure("Cannot open file", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) throw Failure("Cannot open file", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw std::runtime_error("Cannot open file \"" + path +
                             "\": it is not a private file of this user");
  if (::fcntl(fd.Get(), F_SETFL, O_APPEND) != 0) throw Failure("Cannot open file", path, errno);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd.Get(), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure("Cannot write file", path, errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (fd.Release() != 0) throw Failure("Cannot write file", path, errno);
}

} // namespace platform
