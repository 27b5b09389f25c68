#include "runtime/dispatcher.h"
#include "runtime/suscriptors.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace tolvik;
using testing_support::LogCapture;

namespace {

// Set on the thread that stands for the main thread while it runs a dispatched call.
thread_local bool tInDispatcher = false;

struct TRecorder {
  std::mutex Lock;
  std::vector<std::string> Calls;
  std::thread::id LastThread;
  bool LastInDispatcher = false;
  bool Raise = false;
  std::string Name;

  void OnNotify(void* sender) {
    std::lock_guard guard(Lock);
    Calls.push_back(Name + ":" + static_cast<const char*>(sender));
    LastThread = std::this_thread::get_id();
    LastInDispatcher = tInDispatcher;
    if (Raise) throw Exception("subscriber failed");
  }
};

// All recorders share one call list so that the order across subscribers shows.
struct TShared {
  std::mutex Lock;
  std::vector<std::string> Calls;
};

struct TSharedRecorder {
  TShared* Shared;
  std::string Name;
  bool Raise = false;
  void OnNotify(void* sender) {
    {
      std::lock_guard guard(Shared->Lock);
      Shared->Calls.push_back(Name + ":" + static_cast<const char*>(sender));
    }
    if (Raise) throw Exception("subscriber failed");
  }
};

TNotifyEvent EventOf(TSharedRecorder& r) {
  return MakeNotifyEvent<TSharedRecorder, &TSharedRecorder::OnNotify>(&r);
}

} // namespace

TEST(Suscriptors, AddingTwiceKeepsOneSubscriptionAtTheEnd) {
  TShared shared;
  TSharedRecorder a{&shared, "a"}, b{&shared, "b"};
  TSuscriptors list;
  list.Add(EventOf(a));
  list.Add(EventOf(b));
  list.Add(EventOf(a));
  list.Add(TNotifyEvent{}); // no handler: ignored
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItems(0), EventOf(b));
  EXPECT_EQ(list.GetItems(1), EventOf(a));
  list.Remove(EventOf(b));
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItems(0), EventOf(a));
}

TEST(Suscriptors, FailingSubscriberStopsOnlyThatDelivery) {
  LogCapture log;
  TShared shared;
  TSharedRecorder a{&shared, "a"}, b{&shared, "b"}, c{&shared, "c"};
  b.Raise = true;
  TSuscriptors list;
  list.Add(EventOf(a));
  list.Add(EventOf(b));
  list.Add(EventOf(c));

  static char first[] = "1";
  static char second[] = "2";
  list.Notify(first, false);
  list.WaitIdle();
  b.Raise = false;
  list.Notify(second, false);
  list.WaitIdle();

  EXPECT_EQ(shared.Calls, (std::vector<std::string>{"a:1", "b:1", "a:2", "b:2", "c:2"}));
  EXPECT_EQ(log.Error->Count("TNotifyThread.DoNotify Exception: subscriber failed"), 1);
}

TEST(Suscriptors, DeliveryRunsOnItsOwnThreadOrThroughTheDispatcher) {
  TRecorder r;
  r.Name = "r";
  TSuscriptors list;
  list.Add(MakeNotifyEvent<TRecorder, &TRecorder::OnNotify>(&r));
  static char sender[] = "s";

  list.Notify(sender, true); // no dispatcher installed: delivered on the notification thread
  list.WaitIdle();
  EXPECT_NE(r.LastThread, std::this_thread::get_id());

  // A dispatcher that runs calls on a "main" thread of its own and waits for them.
  SetMainThreadDispatcher([](const TMainThreadCall& call) {
    std::thread main([&] {
      tInDispatcher = true;
      call();
    });
    main.join();
  });
  list.Notify(sender, true);
  list.WaitIdle();
  EXPECT_TRUE(r.LastInDispatcher);

  list.Notify(sender, false); // not synchronised: the dispatcher is not used
  list.WaitIdle();
  EXPECT_FALSE(r.LastInDispatcher);
  EXPECT_NE(r.LastThread, std::this_thread::get_id());
  SetMainThreadDispatcher(nullptr);
  EXPECT_EQ(r.Calls.size(), 3u);
}
