#include "platform/process_lock.h"

#include "platform/posix/object_files.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

namespace platform {

using namespace posix;

// The lock is an open-file-description record lock on the lock file, held by the kernel and
// dropped when the holder's descriptor goes, also when the holder is killed. The file holds no
// pointers and nothing the lock itself depends on: every process of the user can write it, and a
// process-shared pthread mutex kept there would let garbage written into it reach our own memory
// (glibc links a robust mutex into the owner thread's list through pointers stored in the mutex).
// The file only carries a "held" word, set while a holder works, so that the next holder learns
// that the previous one died in the middle. Garbage in that word makes a holder repair a ring that
// did not need it, nothing more.

namespace {

constexpr std::uint32_t LOCK_MAGIC = 0x4B434F4C; // "LOCK"

struct TSharedLock {
  std::uint32_t Magic;
  std::atomic<std::uint32_t> Held;
};
constexpr std::size_t LOCK_FILE_SIZE = 256;
static_assert(sizeof(TSharedLock) <= LOCK_FILE_SIZE);

} // namespace

struct TProcessLock::TImpl {
  TObjectPath Path;
  TFileId Id;
  int Fd = -1;
  TSharedLock* State = nullptr;
};

TProcessLock::TProcessLock() = default;
TProcessLock::~TProcessLock() {
  Close(false);
}

bool TProcessLock::Open(std::string_view name, bool create) {
  Close(false);
  auto impl = std::make_unique<TImpl>();
  if (!ResolveObjectPath(name, TObjectKind::Lock, impl->Path, FErrorText)) return false;
  auto init = [](void* view) {
    auto* state = new (view) TSharedLock{};
    state->Magic = LOCK_MAGIC;
  };
  bool created = false;
  bool notFound = false;
  int fd = create ? CreateObjectFile(impl->Path, LOCK_FILE_SIZE, init, created, impl->Id,
                                     FErrorText, notFound)
                  : OpenObjectFile(impl->Path, impl->Id, FErrorText, notFound);
  if (fd < 0) return false;
  void* view = ObjectFileSize(fd) >= static_cast<long long>(LOCK_FILE_SIZE)
                   ? MapShared(fd, LOCK_FILE_SIZE, FErrorText)
                   : nullptr;
  if (view == nullptr || static_cast<TSharedLock*>(view)->Magic != LOCK_MAGIC) {
    if (view != nullptr) UnmapShared(view, LOCK_FILE_SIZE);
    ::close(fd);
    if (create) ForgetObject(impl->Path, impl->Id);
    FErrorText = "not a lock";
    return false;
  }
  impl->Fd = fd;
  impl->State = static_cast<TSharedLock*>(view);
  FImpl = std::move(impl);
  return true;
}

void TProcessLock::Close(bool removeName) {
  if (!FImpl) return;
  UnmapShared(FImpl->State, LOCK_FILE_SIZE);
  if (removeName)
    RemoveObjectFile(FImpl->Path, FImpl->Id);
  else
    ForgetObject(FImpl->Path, FImpl->Id);
  ::close(FImpl->Fd); // drops the record lock if we still held it
  FImpl.reset();
}

bool TProcessLock::IsOpen() const {
  return FImpl != nullptr;
}

TLockResult TProcessLock::Acquire(std::uint32_t timeoutMs) {
  if (!FImpl) return TLockResult::Failed;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The kernel offers no timed wait for a record lock: look again, first by giving the processor
  // to the holder (usually finishing a packet), then with sleeps that grow to a millisecond.
  auto pause = std::chrono::microseconds(50);
  for (int attempt = 0;; ++attempt) {
    if (SetWholeFileLock(FImpl->Fd, F_WRLCK)) {
      const std::uint32_t held = FImpl->State->Held.exchange(1);
      return held != 0 ? TLockResult::AcquiredOwnerDied : TLockResult::Acquired;
    }
    const int error = errno;
    if (error != EAGAIN && error != EACCES && error != EINTR) {
      FErrorText = ErrnoText(error);
      return TLockResult::Failed;
    }
    if (Clock::now() >= deadline) return TLockResult::Timeout;
    if (attempt < 20) {
      ::sched_yield();
      continue;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    if (pause < std::chrono::milliseconds(1)) pause *= 2;
  }
}

void TProcessLock::Release() {
  if (!FImpl) return;
  FImpl->State->Held.store(0);
  SetWholeFileLock(FImpl->Fd, F_UNLCK);
}

} // namespace platform
