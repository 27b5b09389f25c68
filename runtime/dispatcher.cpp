/*
 * Keeps the process's one dispatcher behind a mutex and hands a call to it or, when none is set,
 * runs it directly on the calling thread.
 */
#include "runtime/dispatcher.h"

#include <memory>
#include <mutex>

namespace tolvik {

namespace {
// Never destroyed: threads may still dispatch while a process ends.
std::mutex GDispatcherLock;
std::shared_ptr<TMainThreadDispatcher>& DispatcherSlot() {
  static auto* value = new std::shared_ptr<TMainThreadDispatcher>();
  return *value;
}

// Returns a counted copy, so RunOnMainThread calls the dispatcher with the lock released and a
// concurrent replacement cannot destroy it mid-call.
std::shared_ptr<TMainThreadDispatcher> Current() {
  std::lock_guard lock(GDispatcherLock);
  return DispatcherSlot();
}
} // namespace

void SetMainThreadDispatcher(TMainThreadDispatcher dispatcher) {
  std::lock_guard lock(GDispatcherLock);
  DispatcherSlot() =
      dispatcher ? std::make_shared<TMainThreadDispatcher>(std::move(dispatcher)) : nullptr;
}

bool HasMainThreadDispatcher() {
  return Current() != nullptr;
}

void RunOnMainThread(const TMainThreadCall& call) {
  if (auto dispatcher = Current()) {
    (*dispatcher)(call);
  } else {
    call();
  }
}

} // namespace tolvik
