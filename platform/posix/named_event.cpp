#include "platform/named_event.h"

#include "platform/posix/futex.h"

#include "platform/posix/object_files.h"
#include <sched.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

using namespace posix;

namespace {

// Bit 0 of an event word is the signalled state. The bits above count wake-ups that are not a
// Set (an abort wakes the named event a thread sleeps on by bumping them), so that a sleeper
// always sees its word change.
constexpr std::uint32_t SIGNALLED = 1;
constexpr std::uint32_t WAKE_STEP = 2;
constexpr std::uint32_t EVENT_MAGIC = 0x544E5645; // "EVNT"
constexpr std::uint32_t FLAG_MANUAL_RESET = 1;

// Layout of a named event in its shared file.
struct TSharedEvent {
  std::atomic<std::uint32_t> Word;
  std::atomic<std::uint32_t> Waiters;
  std::uint32_t Flags;
  std::uint32_t Magic;
};
constexpr std::size_t EVENT_FILE_SIZE = 64;
static_assert(sizeof(TSharedEvent) <= EVENT_FILE_SIZE);

bool TrySet(std::atomic<std::uint32_t>& word) {
  std::uint32_t v = word.load();
  while ((v & SIGNALLED) == 0) {
    if (word.compare_exchange_weak(v, v | SIGNALLED)) return true;
  }
  return false;
}

bool TryConsume(std::atomic<std::uint32_t>& word) {
  std::uint32_t v = word.load();
  while ((v & SIGNALLED) != 0) {
    if (word.compare_exchange_weak(v, v & ~SIGNALLED)) return true;
  }
  return false;
}

void ClearSignal(std::atomic<std::uint32_t>& word) {
  word.fetch_and(~SIGNALLED);
}

} // namespace

struct TLocalEvent::TImpl {
  std::atomic<std::uint32_t> Word{0};
  std::atomic<std::uint32_t> Waiters{0};
  std::mutex WatchLock;
  // Words of named events that threads are sleeping on with this event as their abort event.
  std::vector<std::atomic<std::uint32_t>*> Watched;

  void Watch(std::atomic<std::uint32_t>* word) {
    std::lock_guard<std::mutex> guard(WatchLock);
    Watched.push_back(word);
  }
  void Unwatch(std::atomic<std::uint32_t>* word) {
    std::lock_guard<std::mutex> guard(WatchLock);
    auto it = std::find(Watched.begin(), Watched.end(), word);
    if (it != Watched.end()) Watched.erase(it);
  }
};

namespace {

// Gives the processor away a few times while watching the word; true when it changed. The peer
// that will set the event is usually runnable right now (it is answering): letting it run first
// saves the sleep and the wake-up, the dearest part of a round trip, and unlike spinning it never
// keeps that peer from a core when there are more busy threads than cores.
bool YieldWhileUnchanged(const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  constexpr int kYields = 50;
  for (int i = 0; i < kYields; ++i) {
    if (word.load(std::memory_order_acquire) != seen) return true;
    ::sched_yield();
  }
  return word.load(std::memory_order_acquire) != seen;
}

// The one wait loop behind every event wait. `abort` may be null.
TWaitResult WaitWord(std::atomic<std::uint32_t>& word, std::atomic<std::uint32_t>& waiters,
                     bool manualReset, bool shared, TLocalEvent::TImpl* abort,
                     std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeoutMs != WAIT_INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool watching = false;
  // A wake that a Set aimed at us must not be lost when we leave for another reason.
  auto leave = [&](TWaitResult result) {
    if (watching) abort->Unwatch(&word);
    if (result != TWaitResult::Signalled && (word.load() & SIGNALLED) != 0 && waiters.load() > 0)
      FutexWake(&word, 1, shared);
    return result;
  };
  for (;;) {
    if (abort != nullptr && TryConsume(abort->Word)) return leave(TWaitResult::Aborted);
    std::uint32_t v = word.load();
    if ((v & SIGNALLED) != 0) {
      if (manualReset) return leave(TWaitResult::Signalled);
      if (word.compare_exchange_strong(v, v & ~SIGNALLED)) return leave(TWaitResult::Signalled);
      continue;
    }
    std::uint32_t remaining = WAIT_INFINITE;
    if (bounded) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return leave(TWaitResult::Timeout);
      remaining = static_cast<std::uint32_t>(left);
    }
    if (abort != nullptr && !watching) {
      // From now on an abort bumps our word; look at the abort event once more first.
      abort->Watch(&word);
      watching = true;
      continue;
    }
    if (YieldWhileUnchanged(word, v)) continue;
    waiters.fetch_add(1);
    if (word.load() != v) {
      waiters.fetch_sub(1);
      continue;
    }
    const int rc = FutexWait(&word, v, remaining, shared);
    waiters.fetch_sub(1);
    if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) return leave(TWaitResult::Failed);
  }
}

} // namespace

TLocalEvent::TLocalEvent() : FImpl(std::make_unique<TImpl>()) {}
TLocalEvent::~TLocalEvent() = default;

void TLocalEvent::Set() {
  if (TrySet(FImpl->Word) && FImpl->Waiters.load() > 0) FutexWake(&FImpl->Word, 1, false);
  std::lock_guard<std::mutex> guard(FImpl->WatchLock);
  for (std::atomic<std::uint32_t>* word : FImpl->Watched) {
    word->fetch_add(WAKE_STEP);
    FutexWake(word, INT_MAX, true);
  }
}

void TLocalEvent::Reset() {
  ClearSignal(FImpl->Word);
}

TWaitResult TLocalEvent::Wait(std::uint32_t timeoutMs) {
  return WaitWord(FImpl->Word, FImpl->Waiters, false, false, nullptr, timeoutMs);
}

std::uintptr_t TLocalEvent::Handle() const {
  return reinterpret_cast<std::uintptr_t>(FImpl.get());
}

struct TNamedEvent::TImpl {
  TObjectPath Path;
  TFileId Id;
  TSharedEvent* State = nullptr;
  // Taken from the file once, when the event is opened: any process of the user can write the
  // file, and a kind that changed under a wait would turn an auto-reset wait that a peer keeps
  // signalled into a loop that never sleeps.
  bool Manual = false;
  bool ManualReset() const { return Manual; }
};

TNamedEvent::TNamedEvent() = default;
TNamedEvent::~TNamedEvent() {
  Close(false);
}

bool TNamedEvent::Create(std::string_view name, bool manualReset, bool initialState,
                         bool* existed) {
  Close(false);
  auto impl = std::make_unique<TImpl>();
  if (!ResolveObjectPath(name, TObjectKind::Event, impl->Path, FErrorText)) return false;
  auto init = [&](void* view) {
    auto* state = new (view) TSharedEvent{};
    state->Word.store(initialState ? SIGNALLED : 0);
    state->Waiters.store(0);
    state->Flags = manualReset ? FLAG_MANUAL_RESET : 0;
    state->Magic = EVENT_MAGIC;
  };
  bool created = false;
  int fd =
      CreateObjectFile(impl->Path, EVENT_FILE_SIZE, init, created, impl->Id, FErrorText, FNotFound);
  if (fd < 0) return false;
  bool ok = ObjectFileSize(fd) >= static_cast<long long>(EVENT_FILE_SIZE);
  void* view = ok ? MapShared(fd, EVENT_FILE_SIZE, FErrorText) : nullptr;
  ::close(fd);
  if (view == nullptr) {
    if (ok == false) FErrorText = "not an event";
    return false;
  }
  impl->State = static_cast<TSharedEvent*>(view);
  impl->Manual = (impl->State->Flags & FLAG_MANUAL_RESET) != 0;
  if (impl->State->Magic != EVENT_MAGIC) {
    UnmapShared(view, EVENT_FILE_SIZE);
    FErrorText = "not an event";
    return false;
  }
  if (existed != nullptr) *existed = !created;
  FImpl = std::move(impl);
  return true;
}

bool TNamedEvent::Open(std::string_view name) {
  Close(false);
  auto impl = std::make_unique<TImpl>();
  if (!ResolveObjectPath(name, TObjectKind::Event, impl->Path, FErrorText)) return false;
  int fd = OpenObjectFile(impl->Path, impl->Id, FErrorText, FNotFound);
  if (fd < 0) return false;
  bool ok = ObjectFileSize(fd) >= static_cast<long long>(EVENT_FILE_SIZE);
  void* view = ok ? MapShared(fd, EVENT_FILE_SIZE, FErrorText) : nullptr;
  ::close(fd);
  if (view == nullptr || static_cast<TSharedEvent*>(view)->Magic != EVENT_MAGIC) {
    if (view != nullptr) UnmapShared(view, EVENT_FILE_SIZE);
    FErrorText = "not an event";
    return false;
  }
  impl->State = static_cast<TSharedEvent*>(view);
  impl->Manual = (impl->State->Flags & FLAG_MANUAL_RESET) != 0;
  FImpl = std::move(impl);
  return true;
}

void TNamedEvent::Close(bool removeName) {
  if (!FImpl) return;
  UnmapShared(FImpl->State, EVENT_FILE_SIZE);
  if (removeName)
    RemoveObjectFile(FImpl->Path, FImpl->Id);
  else
    ForgetObject(FImpl->Path, FImpl->Id);
  FImpl.reset();
}

bool TNamedEvent::IsOpen() const {
  return FImpl != nullptr;
}

bool TNamedEvent::Set() {
  if (!FImpl) return false;
  TSharedEvent& s = *FImpl->State;
  // No waiter, no system call: the hot path of every block handed over.
  if (TrySet(s.Word) && s.Waiters.load() > 0)
    FutexWake(&s.Word, FImpl->ManualReset() ? INT_MAX : 1, true);
  return true;
}

bool TNamedEvent::Reset() {
  if (!FImpl) return false;
  ClearSignal(FImpl->State->Word);
  return true;
}

TWaitResult TNamedEvent::Wait(std::uint32_t timeoutMs) {
  if (!FImpl) return TWaitResult::Failed;
  TSharedEvent& s = *FImpl->State;
  return WaitWord(s.Word, s.Waiters, FImpl->ManualReset(), true, nullptr, timeoutMs);
}

TWaitResult TNamedEvent::WaitOrAbort(TLocalEvent& abort, std::uint32_t timeoutMs) {
  if (!FImpl) return TWaitResult::Failed;
  TSharedEvent& s = *FImpl->State;
  return WaitWord(s.Word, s.Waiters, FImpl->ManualReset(), true, abort.FImpl.get(), timeoutMs);
}

std::uintptr_t TNamedEvent::Handle() const {
  return FImpl ? reinterpret_cast<std::uintptr_t>(FImpl->State) : 0;
}

} // namespace platform
