#include "platform/process_lock.h"

#include "platform/posix/object_files.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace platform {

using namespace posix;

namespace {

constexpr std::uint32_t LOCK_MAGIC = 0x4B434F4C; // "LOCK"

// A robust process-shared mutex: the kernel marks it when its owner dies, and the next owner is
// told so instead of waiting for ever.
struct TSharedLock {
  std::uint32_t Magic;
  std::uint32_t Reserved;
  pthread_mutex_t Mutex;
};
constexpr std::size_t LOCK_FILE_SIZE = 256;
static_assert(sizeof(TSharedLock) <= LOCK_FILE_SIZE);

} // namespace

struct TProcessLock::TImpl {
  TObjectPath Path;
  TFileId Id;
  TSharedLock* State = nullptr;
};

TProcessLock::TProcessLock() = default;
TProcessLock::~TProcessLock() {
  Close(false);
}

bool TProcessLock::Open(std::string_view name) {
  Close(false);
  auto impl = std::make_unique<TImpl>();
  if (!ResolveObjectPath(name, TObjectKind::Lock, impl->Path, FErrorText)) return false;
  bool initOk = true;
  auto init = [&](void* view) {
    auto* state = new (view) TSharedLock{};
    pthread_mutexattr_t attr;
    initOk = ::pthread_mutexattr_init(&attr) == 0 &&
             ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
             ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
             ::pthread_mutex_init(&state->Mutex, &attr) == 0;
    ::pthread_mutexattr_destroy(&attr);
    if (initOk) state->Magic = LOCK_MAGIC;
  };
  bool created = false;
  bool notFound = false;
  int fd =
      CreateObjectFile(impl->Path, LOCK_FILE_SIZE, init, created, impl->Id, FErrorText, notFound);
  if (fd < 0) return false;
  void* view = ObjectFileSize(fd) >= static_cast<long long>(LOCK_FILE_SIZE)
                   ? MapShared(fd, LOCK_FILE_SIZE, FErrorText)
                   : nullptr;
  ::close(fd);
  if (view == nullptr || static_cast<TSharedLock*>(view)->Magic != LOCK_MAGIC) {
    if (view != nullptr) ::munmap(view, LOCK_FILE_SIZE);
    FErrorText = "not a lock";
    return false;
  }
  impl->State = static_cast<TSharedLock*>(view);
  FImpl = std::move(impl);
  return true;
}

void TProcessLock::Close(bool removeName) {
  if (!FImpl) return;
  ::munmap(FImpl->State, LOCK_FILE_SIZE);
  if (removeName) RemoveObjectFile(FImpl->Path, FImpl->Id);
  FImpl.reset();
}

bool TProcessLock::IsOpen() const {
  return FImpl != nullptr;
}

TLockResult TProcessLock::Acquire(std::uint32_t timeoutMs) {
  if (!FImpl) return TLockResult::Failed;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = ::pthread_mutex_clocklock(&FImpl->State->Mutex, CLOCK_MONOTONIC, &deadline);
  if (rc == 0) return TLockResult::Acquired;
  if (rc == EOWNERDEAD) {
    ::pthread_mutex_consistent(&FImpl->State->Mutex);
    return TLockResult::AcquiredOwnerDied;
  }
  if (rc == ETIMEDOUT) return TLockResult::Timeout;
  FErrorText = ErrnoText(rc);
  return TLockResult::Failed;
}

void TProcessLock::Release() {
  if (FImpl) ::pthread_mutex_unlock(&FImpl->State->Mutex);
}

} // namespace platform
