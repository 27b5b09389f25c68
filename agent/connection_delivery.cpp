#include "agent/connection_delivery.h"

#include "runtime/log.h"

#include <thread>

namespace pylox {

TConnectionDelivery::TConnectionDelivery(std::size_t maxQueuedBytes)
    : FMaxQueuedBytes(maxQueuedBytes), FThread([this] { Run(); }) {}

TConnectionDelivery::~TConnectionDelivery() {
  Cancel();
  if (FThread.joinable()) FThread.join();
}

bool TConnectionDelivery::Post(TWork work, std::size_t bytes,
                               std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(FLock);
    const bool room = FRoom.wait_until(lock, deadline, [&] {
      return FClosed || FQueue.empty() || FQueuedBytes + bytes <= FMaxQueuedBytes;
    });
    if (!room || FClosed) return false;
    FQueue.emplace_back(std::move(work), bytes);
    FQueuedBytes += bytes;
    FPosted.store(true, std::memory_order_release);
  }
  FWake.notify_one();
  return true;
}

void TConnectionDelivery::Finish(TWork last) {
  {
    std::lock_guard lock(FLock);
    if (FClosed) return;
    if (last) FQueue.emplace_back(std::move(last), 0);
    FClosed = true;
    FPosted.store(true, std::memory_order_release);
  }
  FWake.notify_one();
}

void TConnectionDelivery::Cancel() {
  {
    std::lock_guard lock(FLock);
    FQueue.clear();
    FQueuedBytes = 0;
    FClosed = true;
    FPosted.store(true, std::memory_order_release);
  }
  FWake.notify_one();
  FRoom.notify_all();
}

bool TConnectionDelivery::WaitEnded(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(FLock);
  return FEndedSignal.wait_until(lock, deadline, [this] { return FEnded; });
}

void TConnectionDelivery::Run() {
  // How often the idle thread gives the processor away, looking for new work, before it sleeps:
  // a wake-up from sleep costs about as much as a whole small packet's way through the Agent.
  constexpr int kYieldsBeforeSleep = 64;
  std::unique_lock lock(FLock);
  for (;;) {
    if (!FClosed && FQueue.empty()) {
      FPosted.store(false, std::memory_order_relaxed);
      lock.unlock();
      for (int i = 0; i < kYieldsBeforeSleep && !FPosted.load(std::memory_order_acquire); ++i)
        std::this_thread::yield();
      lock.lock();
    }
    FWake.wait(lock, [this] { return FClosed || !FQueue.empty(); });
    if (FQueue.empty()) break; // closed and run dry
    auto [work, bytes] = std::move(FQueue.front());
    FQueue.pop_front();
    FQueuedBytes -= bytes;
    lock.unlock();
    FRoom.notify_all();
    try {
      work();
    } catch (...) {
      tolvik::LogException("TConnectionDelivery.Run");
    }
    work = nullptr; // what it holds goes before the next one runs
    lock.lock();
  }
  FEnded = true;
  FEndedSignal.notify_all();
}

} // namespace pylox
