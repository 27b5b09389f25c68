// Subscriber lists whose subscribers are notified on a thread of their own.
#pragma once

#include "runtime/classes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvik {

// A notify method: a code pointer and the object it runs on.
struct TNotifyEvent {
  using TCode = void (*)(void* object, void* sender);
  TCode Code = nullptr;
  void* Object = nullptr;

  bool operator==(const TNotifyEvent& other) const {
    return Code == other.Code && Object == other.Object;
  }
  bool Assigned() const { return reinterpret_cast<std::uintptr_t>(Code) >= 0x10000; }
};

// Makes a TNotifyEvent that calls object->*Method(sender).
template <typename T, void (T::*Method)(void*)> TNotifyEvent MakeNotifyEvent(T* object) {
  return TNotifyEvent{[](void* self, void* sender) { (static_cast<T*>(self)->*Method)(sender); },
                      object};
}

struct TSuscriptor {
  TNotifyEvent FEvent;
};

// What a list and its notification threads share. A thread keeps it alive, so a list that stopped
// waiting for a stuck thread can go without the thread touching freed memory afterwards.
struct TSuscriptorsData {
  TMyCriticalSection Locker;
  std::vector<std::unique_ptr<TSuscriptor>> Items;
  std::mutex RunningLock;
  std::condition_variable RunningDone;
  int Running = 0;
  // Set when the list went while a delivery still ran: that delivery calls no further subscriber.
  std::atomic<bool> Abandoned{false};
};

// How long destroying a list waits for its notification threads.
constexpr std::uint32_t SUSCRIPTORS_DESTROY_WAIT_MS = 5000;

class TSuscriptors {
public:
  TSuscriptors() = default;
  // Waits for running notification threads, at most DestroyWaitMs: a notification that cannot end
  // (it waits for something the destroying thread holds) must not hang the destruction. A
  // delivery still running then finishes its current subscriber and calls no other.
  ~TSuscriptors();
  TSuscriptors(const TSuscriptors&) = delete;
  TSuscriptors& operator=(const TSuscriptors&) = delete;

  // An unassigned method is ignored; an equal subscription moves to the end.
  void Add(TNotifyEvent event);
  void Remove(TNotifyEvent event);
  // Starts a notification thread and returns at once.
  void Notify(void* sender, bool synchronized);

  void Lock();
  void Unlock();
  int Count();
  TNotifyEvent GetItems(int index);

  // Calls every subscriber in order with sender, under the lock; a subscriber that raises is
  // logged as "TNotifyThread.DoNotify" and ends this delivery.
  void Deliver(void* sender);

  // Waits until no notification thread of this list is running (used before destroying it).
  void WaitIdle();
  // The same, at most timeoutMs; false when a thread still runs.
  bool WaitIdle(std::uint32_t timeoutMs);

  std::uint32_t DestroyWaitMs() const { return FDestroyWaitMs; }
  void SetDestroyWaitMs(std::uint32_t value) { FDestroyWaitMs = value; }

private:
  friend class TNotifyThread;
  static void Deliver(TSuscriptorsData& data, void* sender);

  std::shared_ptr<TSuscriptorsData> FData = std::make_shared<TSuscriptorsData>();
  std::uint32_t FDestroyWaitMs = SUSCRIPTORS_DESTROY_WAIT_MS;
};

class TNotifyThread : public TMyThread {
public:
  // Frees itself when it ends and starts at once.
  static void Create(void* sender, TSuscriptors* suscriptors, bool synchronized);

protected:
  void Execute() override;

private:
  TNotifyThread(void* sender, TSuscriptors* suscriptors, bool synchronized);
  void* FSender;
  bool FSynchronized;
  std::shared_ptr<TSuscriptorsData> FData;
};

} // namespace tolvik
