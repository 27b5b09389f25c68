// Subscriber lists whose subscribers are notified on a thread of their own.
#pragma once

#include "runtime/classes.h"

#include <cstdint>
#include <memory>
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

class TSuscriptors {
public:
  TSuscriptors() = default;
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

private:
  friend class TNotifyThread;
  TMyCriticalSection FLocker;
  std::vector<std::unique_ptr<TSuscriptor>> FSuscriptors;
  std::mutex FRunningLock;
  std::condition_variable FRunningDone;
  int FRunning = 0;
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
  TSuscriptors* FSuscriptors;
};

} // namespace tolvik
