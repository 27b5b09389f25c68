/*
 * Keeps a list of subscribers and calls them from a thread started for each notification. Notify
 * counts the thread in Running and starts it; Execute delivers, on the main thread if asked and
 * possible, then lowers the count and wakes WaitIdle. List and threads share one TSuscriptorsData,
 * whose Locker guards the items and whose RunningLock guards the count.
 */
#include "runtime/suscriptors.h"

#include "runtime/dispatcher.h"
#include "runtime/log.h"

#include <algorithm>
#include <chrono>

namespace tolvik {

TSuscriptors::~TSuscriptors() {
  try {
    // The items are cleared only once no thread is counted; otherwise they stay with the shared
    // data, which the running thread still owns.
    if (!WaitIdle(FDestroyWaitMs)) {
      // The running delivery keeps the shared data; it stops after its current subscriber.
      FData->Abandoned = true;
      LogWarning("A subscriber notification is still running; its list is destroyed without it");
      return;
    }
    if (FData->Locker.Enter()) {
      FData->Items.clear();
      FData->Locker.Leave();
    }
  } catch (...) {
    // Nothing leaves a destructor.
  }
}

void TSuscriptors::Add(TNotifyEvent event) {
  if (!event.Assigned()) return;
  TLockGuard lock(FData->Locker, "subscriber list lock");
  // Takes Locker a second time on the same thread, so that lock must stay re-entrant.
  Remove(event);
  FData->Items.push_back(std::make_unique<TSuscriptor>(TSuscriptor{event}));
}

void TSuscriptors::Remove(TNotifyEvent event) {
  TLockGuard lock(FData->Locker, "subscriber list lock");
  auto& items = FData->Items;
  auto it =
      std::find_if(items.begin(), items.end(), [&](const auto& s) { return s->FEvent == event; });
  if (it != items.end()) items.erase(it);
}

void TSuscriptors::Notify(void* sender, bool synchronized) {
  TNotifyThread::Create(sender, this, synchronized);
}

void TSuscriptors::Lock() {
  if (!FData->Locker.Enter()) throw ELockTimeout("Timed out waiting for the subscriber list lock");
}
void TSuscriptors::Unlock() {
  FData->Locker.Leave();
}

int TSuscriptors::Count() {
  TLockGuard lock(FData->Locker, "subscriber list lock");
  return static_cast<int>(FData->Items.size());
}

TNotifyEvent TSuscriptors::GetItems(int index) {
  TLockGuard lock(FData->Locker, "subscriber list lock");
  // at() throws std::out_of_range for a bad index; a negative one becomes a huge size_t and throws
  // too.
  return FData->Items.at(static_cast<size_t>(index))->FEvent;
}

void TSuscriptors::Deliver(void* sender) {
  Deliver(*FData, sender);
}

void TSuscriptors::Deliver(TSuscriptorsData& data, void* sender) {
  // Held across all the calls, so other threads' Add, Remove and Count wait until the delivery
  // ends.
  TLockGuard lock(data.Locker, "subscriber list lock");
  try {
    // The size is read each turn: a subscriber may add or remove subscriptions on this thread.
    for (size_t i = 0; i < data.Items.size() && !data.Abandoned; ++i) {
      // Copied first, because the subscriber may remove itself and so destroy the stored item.
      TNotifyEvent event = data.Items[i]->FEvent;
      event.Code(event.Object, sender);
    }
  } catch (...) {
    LogException("TNotifyThread.DoNotify");
  }
}

void TSuscriptors::WaitIdle() {
  std::unique_lock lock(FData->RunningLock);
  FData->RunningDone.wait(lock, [this] { return FData->Running == 0; });
}

bool TSuscriptors::WaitIdle(std::uint32_t timeoutMs) {
  std::unique_lock lock(FData->RunningLock);
  return FData->RunningDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return FData->Running == 0; });
}

TNotifyThread::TNotifyThread(void* sender, TSuscriptors* suscriptors, bool synchronized)
    : FSender(sender), FSynchronized(synchronized), FData(suscriptors->FData) {}

void TNotifyThread::Create(void* sender, TSuscriptors* suscriptors, bool synchronized) {
  {
    // Counted before the thread starts, so a WaitIdle right after Notify already waits for it.
    std::lock_guard lock(suscriptors->FData->RunningLock);
    ++suscriptors->FData->Running;
  }
  auto* thread = new TNotifyThread(sender, suscriptors, synchronized);
  thread->SetFreeOnTerminate(true);
  thread->Start();
}

void TNotifyThread::Execute() {
  std::shared_ptr<TSuscriptorsData> data = FData;
  {
    auto scope = LogThreadScope(this);
    try {
      // Without a dispatcher, a synchronized notification is delivered on this thread.
      if (FSynchronized && HasMainThreadDispatcher()) {
        RunOnMainThread([&] { TSuscriptors::Deliver(*data, FSender); });
      } else {
        TSuscriptors::Deliver(*data, FSender);
      }
    } catch (...) {
      LogException("TNotifyThread.DoNotify");
    }
  }
  // Comes after the inner block, so the log scope has closed before WaitIdle can see zero.
  std::lock_guard lock(data->RunningLock);
  if (--data->Running == 0) data->RunningDone.notify_all();
}

} // namespace tolvik
