// Re-entrant locks with a bounded wait and a deadlock report, and the base class of the system's
// threads.
#pragma once

#include "platform/process.h"
#include "runtime/exceptions.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tolvik {

constexpr std::uint32_t DEFAULT_LOCK_TIMEOUT = 30000;
constexpr std::uint32_t INFINITE_TIMEOUT = 0xFFFFFFFF;

// A re-entrant monitor: owned by one thread at a time; the owner may enter again and must leave as
// often as it entered. The owner's thread id is the lock word itself, so a free monitor is taken
// with one compare-and-swap and left with a plain store, inline: every packet takes a few of these
// locks. Only a thread that has to wait uses the wait lock and condition below.
class TMonitor {
public:
  TMonitor() = default;
  // Waits for an exit that is still waking waiters: the thread that takes a monitor next may
  // destroy it at once, while the thread that left it is still inside Exit.
  ~TMonitor() { std::lock_guard wait(FWaitLock); }
  TMonitor(const TMonitor&) = delete;
  TMonitor& operator=(const TMonitor&) = delete;

  // Whether the monitor was ever entered (the deadlock report tells the two cases apart).
  bool HasState() const { return FUsed.load(std::memory_order_relaxed); }
  std::uint32_t OwnerThread() const { return FOwner.load(std::memory_order_acquire); } // 0: free
  // Waits at most timeoutMs (INFINITE_TIMEOUT: no bound).
  bool Enter(std::uint32_t timeoutMs);
  bool TryEnter() {
    const std::uint32_t me = platform::CurrentThreadId();
    std::uint32_t owner = FOwner.load(std::memory_order_relaxed);
    if (owner == me) {
      ++FCount;
      return true;
    }
    if (owner != 0 || !FOwner.compare_exchange_strong(owner, me, std::memory_order_acquire))
      return false;
    Acquired();
    return true;
  }
  // Throws when the calling thread does not own the monitor.
  void Exit() {
    if (FOwner.load(std::memory_order_relaxed) != platform::CurrentThreadId()) NotOwned();
    if (--FCount != 0) return;
    // Once the lock word is free nothing of the monitor is touched outside the wait lock (see the
    // destructor). Looking for waiters first may miss one that is just counting itself in; that
    // waiter tries again after its next pause in Enter at the latest.
    if (FWaiters.load(std::memory_order_relaxed) != 0) {
      LeaveAndWake();
      return;
    }
    FOwner.store(0, std::memory_order_release);
  }

private:
  void Acquired() {
    FCount = 1;
    if (!FUsed.load(std::memory_order_relaxed)) FUsed.store(true, std::memory_order_relaxed);
  }
  void LeaveAndWake();
  [[noreturn]] static void NotOwned();

  std::atomic<std::uint32_t> FOwner{0}; // the owner's thread id; 0: free
  std::uint32_t FCount = 0;             // touched only by the owner
  std::atomic<bool> FUsed{false};
  std::atomic<std::uint32_t> FWaiters{0}; // threads in Enter's wait
  std::mutex FWaitLock;
  std::condition_variable FFreed;
};

class TMyCriticalSection;

// Enter a monitor waiting at most timeoutMs (30000 when 0; a TMyCriticalSection's WaitTimeout when
// set). On a time-out logs the deadlock report (unless quiet) and returns false.
bool MonitorEnter(TMonitor* monitor, std::uint32_t timeoutMs = 0, bool quiet = false);
bool MonitorEnter(TMyCriticalSection* lock, std::uint32_t timeoutMs = 0, bool quiet = false);
// Leave a monitor; a failure (not the owner) is logged unless quiet and never propagates.
void MonitorExit(TMonitor* monitor, bool quiet = false);
void MonitorExit(TMyCriticalSection* lock, bool quiet = false);

class TMyCriticalSection {
public:
  TMyCriticalSection();
  TMyCriticalSection(const TMyCriticalSection&) = delete;
  TMyCriticalSection& operator=(const TMyCriticalSection&) = delete;

  bool Enter() { return MonitorEnter(this, DEFAULT_LOCK_TIMEOUT, false); }
  void Leave() { MonitorExit(this, false); }
  bool TryEnter() { return FMonitor.TryEnter(); }

  std::uint32_t WaitTimeout() const { return FWaitTimeout; }
  void SetWaitTimeout(std::uint32_t value) { FWaitTimeout = value; }

  TMonitor& Monitor() { return FMonitor; }

private:
  TMonitor FMonitor;
  std::uint32_t FWaitTimeout = 0;
};

// Raised when a lock could not be taken within its bound: the operation that wanted the lock
// fails instead of going on without it.
class ELockTimeout : public Exception {
public:
  explicit ELockTimeout(const std::string& what) : Exception(what) {}
};

// Holds a critical section for a scope; throws ELockTimeout when the bounded wait fails.
class TLockGuard {
public:
  explicit TLockGuard(TMyCriticalSection& lock, const char* what = "lock") : FLock(lock) {
    if (!FLock.Monitor().TryEnter()) Wait(what);
  }
  ~TLockGuard() { FLock.Monitor().Exit(); } // owned since construction: cannot fail
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

private:
  void Wait(const char* what);
  TMyCriticalSection& FLock;
};

// Base class of every thread of the system. Execute runs on the new thread; an exception leaving
// it is logged, never propagated.
class TMyThread {
public:
  TMyThread() = default;
  // A derived class whose Execute uses its own members terminates and waits for the thread in
  // its own destructor; this one only joins what is left.
  virtual ~TMyThread();
  TMyThread(const TMyThread&) = delete;
  TMyThread& operator=(const TMyThread&) = delete;

  // Threads start only once the derived object is complete, so they are made suspended and
  // started here.
  void Start();
  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Waits until Execute has returned (no bound: callers terminate the thread first).
  void WaitFor();
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  // The thread deletes itself after Execute; only for threads made with new and started.
  void SetFreeOnTerminate(bool value) { FFreeOnTerminate = value; }
  std::uint32_t ThreadId() const { return FThreadId.load(std::memory_order_acquire); }

protected:
  virtual void Execute() = 0;

private:
  void Run();

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<std::uint32_t> FThreadId{0};
  bool FFreeOnTerminate = false;
  std::mutex FStartLock; // Run waits until Start has stored the thread object
};

} // namespace tolvik
