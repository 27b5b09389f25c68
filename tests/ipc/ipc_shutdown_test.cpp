// Closing a reading server whose packet handler does not return: the pool's shutdown waits for the
// handler at most 10 seconds, then the server closes anyway. Slow by nature, so it has its own
// label.
#include "ipc/ipc.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace ostrel;
using namespace std::chrono_literals;
using testsupport::TLogCapture;
using testsupport::UniqueName;

TEST(IPCShutdown, AHandlerThatDoesNotReturnDoesNotHoldCloseForEver) {
  TLogCapture log;
  const std::string name = UniqueName("stuck");
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};

  TIPCServer server(name, false, 1);
  server.SetAutoRead(true);
  server.SetOnPacketAvailable([&](TIPCBase*, const IPacketDataPtr&) {
    entered = true;
    std::unique_lock guard(lock);
    // Bounded all the same, so that a broken shutdown fails the test instead of hanging it.
    released.wait_for(guard, 60s, [&] { return release; });
    left = true;
  });
  server.SetActive(true);
  TIPCClient client(name, false, 1);
  client.SetActive(true);
  ASSERT_NE(client.Write("x", 1, 1000), 0u);
  for (int i = 0; i < 1000 && !entered.load(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered.load());

  server.SetActive(false);
  // Close came back while the handler was still inside.
  EXPECT_FALSE(left.load());
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(log.Contains("a packet handler is still running after 10000 ms"));

  {
    std::lock_guard guard(lock);
    release = true;
  }
  released.notify_all();
  for (int i = 0; i < 500 && !left.load(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(left.load());
}
