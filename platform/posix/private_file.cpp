#include "platform/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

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

// The user's temporary folder as every program here finds it: $TMPDIR, else /tmp.
std::string TempFolder() {
  std::error_code error;
  std::string folder = std::filesystem::temp_directory_path(error).string();
  if (error || folder.empty()) folder = "/tmp";
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  return folder;
}

// Opens a folder of this user that nobody else may enter, without following a link at the name;
// -1 for anything else.
int OpenOwnPrivateFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The folder's lock is a lock on the folder itself: the kernel drops it with its holder.
bool LockFolder(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

} // namespace

struct TPrivateFolder::TImpl {
  int Fd = -1;
};

TPrivateFolder::TPrivateFolder() : FImpl(std::make_unique<TImpl>()) {}

TPrivateFolder::~TPrivateFolder() {
  Remove();
}

bool TPrivateFolder::Held() const {
  return FImpl->Fd >= 0;
}

int TPrivateFolder::RemoveLeftovers(const std::string& prefix,
                                    const TLeftoverCheck& leftoverCheck) {
  const std::string temp = TempFolder();
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(temp.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
        names.push_back(name);
    }
    ::closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = temp + "/" + name;
    TDescriptor fd(OpenOwnPrivateFolder(path));
    // Held by a live run (or not ours at all): left alone.
    if (fd.Get() < 0 || !LockFolder(fd.Get())) continue;
    // The lock is held through the removal, so a run that made this folder a moment ago and has
    // not locked it yet finds it gone and makes another.
    if (leftoverCheck) leftoverCheck(path);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    ++removed;
  }
  return removed;
}

void TPrivateFolder::Create(const std::string& prefix, const TLeftoverCheck& leftoverCheck) {
  Remove();
  RemoveLeftovers(prefix, leftoverCheck);
  const std::string temp = TempFolder();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = temp + "/" + prefix + "XXXXXX";
    // mkdtemp makes the folder itself, owner-only, and fails rather than take an existing name.
    if (::mkdtemp(name.data()) == nullptr)
      throw Failure("Cannot make a private folder in", temp, errno);
    const int fd = OpenOwnPrivateFolder(name);
    struct stat st {};
    // Another run's clean-up may have taken the new folder before the lock: then another name.
    if (fd >= 0 && LockFolder(fd) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      FImpl->Fd = fd;
      FPath = name;
      return;
    }
    if (fd >= 0) ::close(fd);
  }
  throw std::runtime_error("Cannot make a private folder in \"" + temp +
                           "\": every new folder was taken away before it could be locked");
}

void TPrivateFolder::Remove() {
  if (FImpl->Fd < 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
  ::close(FImpl->Fd);
  FImpl->Fd = -1;
  FPath.clear();
}

void CreatePrivateFile(const std::string& path) {
  TDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) throw Failure("Cannot create file", path, errno);
  if (fd.Release() != 0) throw Failure("Cannot create file", path, errno);
}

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

// --- secrets ------------------------------------------------------------------------------

bool CreateSecretFile(const std::string& path, const std::string& content) {
  // O_EXCL with O_CREAT never follows a link at the name and fails on anything that is there.
  TDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    if (errno == EEXIST) return false;
    throw Failure("Cannot create file", path, errno);
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.Get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  if (::fstat(fd.Get(), &st) != 0) throw Failure("Cannot open file", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw std::runtime_error("Cannot use file \"" + path +
                             "\": it is not a private file of this user");
  if (static_cast<std::size_t>(st.st_size) > maxSize)
    throw std::runtime_error("Cannot use file \"" + path + "\": it is larger than expected");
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
