#include "runtime/thread_end.h"

#include "runtime/log.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tolvik {

struct TThreadEndAccess {
  static bool& Passed(TThreadEnd& end) { return end.FPassed; }
};

namespace {

struct THanded {
  std::thread Thread;
  std::shared_ptr<TThreadEnd> End;
};

struct TGate {
  std::mutex Lock;
  std::condition_variable Never;
  std::condition_variable PassedOrExiting; // a body passed its end, or the process exits
  bool Exiting = false;
  std::vector<THanded> Handed;
};

std::atomic<bool> gOtherThreadsGone{false};

void CloseAtExit();

// Its destructor makes it an object the C++ runtime must destroy at thread exit.
struct TExitKeyProbe {
  ~TExitKeyProbe() {}
  int Used = 0;
};
thread_local TExitKeyProbe tExitKeyProbe;

TGate& Gate() {
  static TGate* gate = [] {
    // Exit handlers run in the reverse order of their registration, and the C++ runtime
    // registers the deletion of its thread-exit key when the first thread-local object with a
    // destructor is made. Making one before registering ours lets ours run first.
    tExitKeyProbe.Used = 1;
    auto* made = new TGate(); // never freed: threads may wait at the gate until the very end
    std::atexit(CloseAtExit);
    return made;
  }();
  return *gate;
}

// Moves out the handed-over threads whose bodies are over, except the calling thread.
std::vector<std::thread> TakeEnded(TGate& gate) {
  std::vector<std::thread> ended;
  const auto self = std::this_thread::get_id();
  for (auto it = gate.Handed.begin(); it != gate.Handed.end();) {
    if (TThreadEndAccess::Passed(*it->End) && it->Thread.get_id() != self) {
      ended.push_back(std::move(it->Thread));
      it = gate.Handed.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

bool IsHanded(const TGate& gate, std::thread::id id) {
  for (const auto& handed : gate.Handed)
    if (handed.Thread.get_id() == id) return true;
  return false;
}

void CloseAtExit() {
  auto& gate = Gate();
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(gate.Lock);
    gate.Exiting = true;
    gate.PassedOrExiting.notify_all();
    // A thread whose body is over still runs its thread-local destructors: join it, unless the
    // system has already ended every other thread (then their state may be half-changed).
    if (!gOtherThreadsGone.load()) ended = TakeEnded(gate);
  }
  JoinAll(ended);
}

} // namespace

void TThreadEnd::Pass() {
  auto& gate = Gate();
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(gate.Lock);
    while (gate.Exiting)
      gate.Never.wait(lock); // nobody notifies: the thread ends with the process
    FPassed = true;
    gate.PassedOrExiting.notify_all();
    // Only a handed-over thread joins others: the exit handler joins it, and so waits for
    // those joins too.
    if (IsHanded(gate, std::this_thread::get_id())) ended = TakeEnded(gate);
  }
  JoinAll(ended);
}

bool TThreadEnd::Passed() const {
  std::lock_guard lock(Gate().Lock);
  return FPassed;
}

bool TThreadEnd::WaitPassed(std::chrono::milliseconds bound) const {
  auto& gate = Gate();
  std::unique_lock lock(gate.Lock);
  gate.PassedOrExiting.wait_for(lock, bound, [&] { return FPassed || gate.Exiting; });
  return FPassed;
}

std::shared_ptr<TThreadEnd> NewThreadEnd() {
  Gate(); // registers the exit handler before any thread depends on it
  return std::make_shared<TThreadEnd>();
}

void JoinWhenEnded(std::thread thread, std::shared_ptr<TThreadEnd> end) {
  if (!thread.joinable()) return;
  auto& gate = Gate();
  std::lock_guard lock(gate.Lock);
  gate.Handed.push_back(THanded{std::move(thread), std::move(end)});
}

void EndOwnThread(std::thread self) {
  auto end = NewThreadEnd();
  JoinWhenEnded(std::move(self), end);
  end->Pass();
}

void StartUnjoinedThread(std::function<void()> body) {
  auto end = NewThreadEnd();
  std::thread thread([body = std::move(body), end] {
    try {
      body();
    } catch (...) {
      LogException("Thread");
    }
    end->Pass();
  });
  JoinWhenEnded(std::move(thread), std::move(end));
}

bool ExitStarted() {
  auto& gate = Gate();
  std::lock_guard lock(gate.Lock);
  return gate.Exiting;
}

void OtherThreadsGone() {
  gOtherThreadsGone.store(true);
}

} // namespace tolvik
