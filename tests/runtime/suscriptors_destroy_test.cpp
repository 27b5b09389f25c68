// Destroying a subscriber list while one of its notifications cannot finish, because it waits
// for something the destroying thread holds (as a module's unload holds the loader's lock).
#include "runtime/suscriptors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace tolvik;

namespace {

struct TStuckSubscriber {
  std::mutex Held; // what the destroying thread holds
  std::mutex StateLock;
  std::condition_variable Changed;
  bool Entered = false;
  bool Left = false;
  int LaterCalls = 0;

  void Stuck(void*) {
    {
      std::lock_guard lock(StateLock);
      Entered = true;
    }
    Changed.notify_all();
    std::lock_guard wait(Held);
    std::lock_guard lock(StateLock);
    Left = true;
    Changed.notify_all();
  }
  void Later(void*) {
    std::lock_guard lock(StateLock);
    ++LaterCalls;
  }
  template <typename Pred> bool WaitFor(Pred pred) {
    std::unique_lock lock(StateLock);
    return Changed.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

} // namespace

TEST(SuscriptorsDestroy, GivesUpOnAStuckNotificationAndLeavesItHarmless) {
  auto subscriber = std::make_shared<TStuckSubscriber>();
  auto list = std::make_unique<TSuscriptors>();
  list->SetDestroyWaitMs(200);
  list->Add(MakeNotifyEvent<TStuckSubscriber, &TStuckSubscriber::Stuck>(subscriber.get()));
  list->Add(MakeNotifyEvent<TStuckSubscriber, &TStuckSubscriber::Later>(subscriber.get()));

  std::unique_lock held(subscriber->Held);
  list->Notify(nullptr, false);
  ASSERT_TRUE(subscriber->WaitFor([&] { return subscriber->Entered; }));

  const auto start = std::chrono::steady_clock::now();
  list.reset(); // used to wait here for ever
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // Released, the notification finishes without the list and calls no further subscriber.
  held.unlock();
  ASSERT_TRUE(subscriber->WaitFor([&] { return subscriber->Left; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(subscriber->StateLock);
  EXPECT_EQ(subscriber->LaterCalls, 0);
}

TEST(SuscriptorsDestroy, WaitsForANotificationThatFinishes) {
  auto subscriber = std::make_shared<TStuckSubscriber>();
  auto list = std::make_unique<TSuscriptors>();
  list->Add(MakeNotifyEvent<TStuckSubscriber, &TStuckSubscriber::Stuck>(subscriber.get()));
  list->Add(MakeNotifyEvent<TStuckSubscriber, &TStuckSubscriber::Later>(subscriber.get()));
  std::unique_lock held(subscriber->Held);
  list->Notify(nullptr, false);
  ASSERT_TRUE(subscriber->WaitFor([&] { return subscriber->Entered; }));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.unlock();
  });
  list.reset(); // within the default bound the delivery ends normally
  release.join();
  std::lock_guard lock(subscriber->StateLock);
  EXPECT_TRUE(subscriber->Left);
  EXPECT_EQ(subscriber->LaterCalls, 1);
}
