#include "runtime/suscriptors.h"

#include "runtime/dispatcher.h"
#include "runtime/log.h"

#include <algorithm>

namespace tolvik {

TSuscriptors::~TSuscriptors() {
  WaitIdle();
  FLocker.Enter();
  FSuscriptors.clear();
  FLocker.Leave();
}

void TSuscriptors::Add(TNotifyEvent event) {
  if (!event.Assigned()) return;
  TLockGuard lock(FLocker, "subscriber list lock");
  Remove(event);
  FSuscriptors.push_back(std::make_unique<TSuscriptor>(TSuscriptor{event}));
}

void TSuscriptors::Remove(TNotifyEvent event) {
  TLockGuard lock(FLocker, "subscriber list lock");
  auto it = std::find_if(FSuscriptors.begin(), FSuscriptors.end(),
                         [&](const auto& s) { return s->FEvent == event; });
  if (it != FSuscriptors.end()) FSuscriptors.erase(it);
}

void TSuscriptors::Notify(void* sender, bool synchronized) {
  TNotifyThread::Create(sender, this, synchronized);
}

void TSuscriptors::Lock() {
  if (!FLocker.Enter()) throw ELockTimeout("Timed out waiting for the subscriber list lock");
}
void TSuscriptors::Unlock() {
  FLocker.Leave();
}

int TSuscriptors::Count() {
  TLockGuard lock(FLocker, "subscriber list lock");
  return static_cast<int>(FSuscriptors.size());
}

TNotifyEvent TSuscriptors::GetItems(int index) {
  TLockGuard lock(FLocker, "subscriber list lock");
  return FSuscriptors.at(static_cast<size_t>(index))->FEvent;
}

void TSuscriptors::Deliver(void* sender) {
  TLockGuard lock(FLocker, "subscriber list lock");
  try {
    // Count is read each turn: a subscriber may add or remove subscriptions on this thread.
    for (int i = 0; i < Count(); ++i) {
      TNotifyEvent event = GetItems(i);
      event.Code(event.Object, sender);
    }
  } catch (...) {
    LogException("TNotifyThread.DoNotify");
  }
}

void TSuscriptors::WaitIdle() {
  std::unique_lock lock(FRunningLock);
  FRunningDone.wait(lock, [this] { return FRunning == 0; });
}

TNotifyThread::TNotifyThread(void* sender, TSuscriptors* suscriptors, bool synchronized)
    : FSender(sender), FSynchronized(synchronized), FSuscriptors(suscriptors) {}

void TNotifyThread::Create(void* sender, TSuscriptors* suscriptors, bool synchronized) {
  {
    std::lock_guard lock(suscriptors->FRunningLock);
    ++suscriptors->FRunning;
  }
  auto* thread = new TNotifyThread(sender, suscriptors, synchronized);
  thread->SetFreeOnTerminate(true);
  thread->Start();
}

void TNotifyThread::Execute() {
  TSuscriptors* list = FSuscriptors;
  {
    auto scope = LogThreadScope(this);
    try {
      if (FSynchronized && HasMainThreadDispatcher()) {
        RunOnMainThread([&] { list->Deliver(FSender); });
      } else {
        list->Deliver(FSender);
      }
    } catch (...) {
      LogException("TNotifyThread.DoNotify");
    }
  }
  std::lock_guard lock(list->FRunningLock);
  if (--list->FRunning == 0) list->FRunningDone.notify_all();
}

} // namespace tolvik
