#include "platform/alive_marker.h"

#include "platform/posix/object_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace platform {

using namespace posix;

// A marker is a file of its own kind holding no data. Each holder keeps an open-file-description
// lock on it: shared while holding, exclusive only for a moment to learn whether it is alone.
// The kernel drops such a lock when the holder's descriptor goes, also when the process is
// killed, so a lock found on the file always belongs to a live process.

namespace {

// Whether the name still names the file we hold (a last holder may have withdrawn it).
bool StillNamed(int fd, const std::string& path) {
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

} // namespace

struct TAliveMarker::TImpl {
  TObjectPath Path;
  TFileId Id;
  int Fd = -1;
};

TAliveMarker::TAliveMarker() = default;
TAliveMarker::~TAliveMarker() {
  Release();
}

bool TAliveMarker::Hold(std::string_view name, bool* alreadyHeld) {
  Release();
  auto impl = std::make_unique<TImpl>();
  if (!ResolveObjectPath(name, TObjectKind::Marker, impl->Path, FErrorText)) return false;
  // A releasing holder takes the exclusive lock for a moment before it withdraws the name; we
  // retry around that moment, a bounded number of times.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    int fd = ::open(impl->Path.Full.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      FErrorText = ErrnoText(errno);
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      ::close(fd);
      FErrorText = ErrnoText(EACCES);
      return false;
    }
    bool alone = SetWholeFileLock(fd, F_WRLCK);
    if (alone) {
      SetWholeFileLock(fd, F_RDLCK); // converts atomically, no gap without a lock
    } else if (!SetWholeFileLock(fd, F_RDLCK)) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    if (!StillNamed(fd, impl->Path.Full)) {
      ::close(fd);
      continue;
    }
    if (alreadyHeld != nullptr) *alreadyHeld = !alone;
    impl->Id = TFileId{st.st_dev, st.st_ino};
    RecordObject(impl->Path, impl->Id);
    impl->Fd = fd;
    FImpl = std::move(impl);
    return true;
  }
  FErrorText = "the marker could not be locked";
  return false;
}

void TAliveMarker::Release() {
  if (!FImpl) return;
  // The last holder withdraws the name so that markers do not pile up.
  if (SetWholeFileLock(FImpl->Fd, F_WRLCK) && StillNamed(FImpl->Fd, FImpl->Path.Full))
    ::unlink(FImpl->Path.Full.c_str());
  ForgetObject(FImpl->Path, FImpl->Id);
  ::close(FImpl->Fd);
  FImpl.reset();
}

bool TAliveMarker::Held() const {
  return FImpl != nullptr;
}

namespace {

// Asks whether an exclusive lock could be placed without placing one: any holder's lock
// conflicts, ours included, since each descriptor has its own.
bool HeldByAnyone(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

int OpenMarkerFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

} // namespace

bool TAliveMarker::Exists(std::string_view name) {
  TObjectPath path;
  std::string error;
  if (!ResolveObjectPath(name, TObjectKind::Marker, path, error)) return false;
  int fd = OpenMarkerFile(path.Full);
  if (fd < 0) return false;
  const bool held = HeldByAnyone(fd);
  ::close(fd);
  return held;
}

bool TAliveMarker::Withdraw(std::string_view name) {
  TObjectPath path;
  std::string error;
  if (!ResolveObjectPath(name, TObjectKind::Marker, path, error)) return false;
  int fd = ::open(path.Full.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool removed = false;
  // The same steps as the last holder's release: exclusive lock (nobody holds it), still the
  // named file, then the name goes. A new holder that opened the file meanwhile finds it unnamed
  // after its lock and starts again with a new file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      SetWholeFileLock(fd, F_WRLCK) && StillNamed(fd, path.Full))
    removed = ::unlink(path.Full.c_str()) == 0;
  ::close(fd);
  return removed;
}

struct TAliveProbe::TImpl {
  std::mutex Lock;
  std::string Path;
  int Fd = -1;
};

TAliveProbe::TAliveProbe(std::string name)
    : FImpl(std::make_unique<TImpl>()), FName(std::move(name)) {}

TAliveProbe::~TAliveProbe() {
  if (FImpl->Fd >= 0) ::close(FImpl->Fd);
}

bool TAliveProbe::Exists() {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  // A lock on the file we keep open belongs to a live holder: holders hold only while alive,
  // and a holder never keeps a lock on a file whose name it has lost.
  if (FImpl->Fd >= 0 && HeldByAnyone(FImpl->Fd)) return true;
  if (FImpl->Fd >= 0) {
    ::close(FImpl->Fd);
    FImpl->Fd = -1;
  }
  // Otherwise the name may now belong to a new file (a new holder): look it up again.
  if (FImpl->Path.empty()) {
    TObjectPath path;
    std::string error;
    if (!ResolveObjectPath(FName, TObjectKind::Marker, path, error)) return false;
    FImpl->Path = path.Full;
  }
  FImpl->Fd = OpenMarkerFile(FImpl->Path);
  return FImpl->Fd >= 0 && HeldByAnyone(FImpl->Fd);
}

} // namespace platform
