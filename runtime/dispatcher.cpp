#include "runtime/dispatcher.h"

#include <memory>
#include <mutex>

namespace tolvik {

namespace {
std::mutex GDispatcherLock;
std::shared_ptr<TMainThreadDispatcher> GDispatcher;

std::shared_ptr<TMainThreadDispatcher> Current() {
  std::lock_guard lock(GDispatcherLock);
  return GDispatcher;
}
} // namespace

void SetMainThreadDispatcher(TMainThreadDispatcher dispatcher) {
  std::lock_guard lock(GDispatcherLock);
  GDispatcher =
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
