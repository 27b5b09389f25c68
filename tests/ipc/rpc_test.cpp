// RPC over the transport: calls, posts, time-outs and late replies, concurrent callers, channel
// life (close, inactivity, dead clients), and servers and clients in separate processes,
// including a server killed under its clients.
#include "ipc/rpc.h"
#include "os_probe.h"
#include "platform/guid.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "runtime/dispatcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <set>

using namespace ostrel;
using namespace std::chrono_literals;
using testsupport::TLogCapture;
using testsupport::TPeer;
using testsupport::UniqueName;

namespace {

void Echo(TRpcFunction& func) {
  for (const auto& p : func.Params()) {
    if (p->Stream)
      func.AddResult(p->Name, TRpcVariant(p->AsRawByteString()));
    else
      func.AddResult(p->Name, p->Value());
  }
}

// A server of a fresh name with "echo", "sleep" and "fail" registered.
struct TServerFixture {
  std::string Name = UniqueName("rpc");
  TRpcServer Server{Name, false, true};
  std::atomic<int> Slept{0};
  TServerFixture() {
    Server.RegisterFunction("echo", Echo);
    Server.RegisterFunction("sleep", [this](TRpcFunction& func) {
      std::this_thread::sleep_for(std::chrono::milliseconds(func.GetParams("ms")->AsInteger()));
      func.AddResult("slept", TRpcVariant(true));
      ++Slept;
    });
    Server.RegisterFunction("fail", [](TRpcFunction& func) {
      func.AddResult("before", TRpcVariant(1));
      throw std::runtime_error("handler failure");
    });
  }
  bool WaitForChannels(int count, std::chrono::milliseconds bound = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Server.ChannelCount() == count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return Server.ChannelCount() == count;
  }
};

TRpcFunction EchoCall(int value) {
  TRpcFunction func("echo");
  func.AddParam("value", TRpcVariant(value));
  return func;
}

} // namespace

TEST(RpcCall, EchoUnknownNamesCaseAndFailingHandlers) {
  TServerFixture f;
  TRpcClient client(f.Name, false);
  TRpcFunction call("ECHO"); // names match without regard to case
  call.AddParam("a", TRpcVariant(42));
  call.AddParam("s", TRpcVariant("text"));
  call.AddBinaryParam("bin", std::string("\0\1\2", 3));
  ASSERT_TRUE(client.RpcCall(call, 5000));
  EXPECT_TRUE(client.Active());
  // The reply has no parameters, and the results the handler added.
  EXPECT_EQ(call.ParamCount(), 0);
  ASSERT_EQ(call.ResultCount(), 3);
  EXPECT_EQ(call.GetResult("A")->AsInteger(), 42);
  EXPECT_EQ(call.GetResult("s")->AsString(), "text");
  EXPECT_EQ(call.GetResult("bin")->AsString(), std::string("\0\1\2", 3));

  TRpcFunction unknown("nobody");
  unknown.AddParam("x", TRpcVariant(1));
  EXPECT_TRUE(client.RpcCall(unknown, 5000));
  EXPECT_EQ(unknown.ResultCount(), 0);

  TRpcFunction failing("fail");
  EXPECT_TRUE(client.RpcCall(failing, 5000));
  ASSERT_EQ(failing.ResultCount(), 1);
  EXPECT_EQ(failing.GetResult("before")->AsInteger(), 1);

  f.Server.UnregisterFunction("Echo");
  TRpcFunction gone = EchoCall(5);
  EXPECT_TRUE(client.RpcCall(gone, 5000));
  EXPECT_EQ(gone.ResultCount(), 0);
}

TEST(RpcCall, PostsTimeoutsAndLateReplies) {
  TServerFixture f;
  TRpcClient client(f.Name, false);
  ASSERT_TRUE([&] {
    auto c = EchoCall(1);
    return client.RpcCall(c, 5000);
  }());

  // A post returns once handed over; the handler runs; no reply comes back for it.
  TRpcFunction post("sleep");
  post.AddParam("ms", TRpcVariant(1));
  EXPECT_TRUE(client.RpcPost(post));
  for (int i = 0; i < 200 && f.Slept.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.Slept.load(), 1);

  // A call whose handler outlasts its time-out fails; the server sends nothing back.
  TRpcFunction slow("sleep");
  slow.AddParam("ms", TRpcVariant(500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.RpcCall(slow, 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // A reply that arrives after its caller gave up sits in the reply mapping with the number of
  // that earlier call; the next call drops it and waits for its own. Such a reply is put there
  // directly, since the server itself sends none once the due time has passed.
  TIPCClient stale(client.ChannelId(), false, client.BlockCount());
  stale.SetActive(true);
  ASSERT_TRUE(stale.Active());
  TRpcFunction old("sleep");
  old.AddResult("slept", TRpcVariant(true));
  TMemoryStream oldReply;
  old.SaveToStream(oldReply);
  TPacketData earlier;
  earlier.FPacketNumber = 9999;
  ASSERT_EQ(stale.Write(oldReply.Memory(), oldReply.Size(), 1000, &earlier), 9999u);
  TRpcFunction next = EchoCall(77);
  ASSERT_TRUE(client.RpcCall(next, 5000));
  EXPECT_EQ(next.GetResult("value")->AsInteger(), 77);
  EXPECT_EQ(next.GetResult("slept"), nullptr);
}

TEST(RpcCall, ThreadsSharingOneClientGetTheirOwnReplies) {
  TServerFixture f;
  TRpcClient client(f.Name, false);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        TRpcFunction call = EchoCall(t * 1000 + i);
        if (!client.RpcCall(call, 10000) || call.GetResult("value") == nullptr ||
            call.GetResult("value")->AsInteger() != t * 1000 + i)
          ++wrong;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(f.Server.ChannelCount(), 1);
}

TEST(RpcCall, ResultsBeyond32BitsFailOnTheClientAndParametersOnTheServer) {
  TServerFixture f;
  f.Server.RegisterFunction(
      "wide", [](TRpcFunction& func) { func.AddResult("v", TRpcVariant(std::int64_t{1} << 32)); });
  TRpcClient client(f.Name, false);
  TRpcFunction wide("wide");
  EXPECT_THROW(client.RpcCall(wide, 5000), ERpcReadError);

  TLogCapture log;
  TRpcFunction param("echo");
  param.AddParam("v", TRpcVariant(std::int64_t{1} << 32));
  EXPECT_FALSE(client.RpcCall(param, 300));
  EXPECT_TRUE(log.Contains("TIPCReadThread.Execute QueueWork"));
  // The channel goes on serving.
  TRpcFunction fine = EchoCall(3);
  EXPECT_TRUE(client.RpcCall(fine, 5000));
}

// Connections set up by several control workers at once: every client gets its own channel and
// its own replies.
TEST(RpcServer, SeveralControlWorkersSetUpConnectionsAtOnce) {
  const std::string name = UniqueName("workers");
  TRpcServer server(name, false, false);
  server.SetThreadPoolSize(4);
  server.RegisterFunction("echo", Echo);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<TRpcClient>> clients;
  for (int t = 0; t < 16; ++t)
    clients.push_back(std::make_unique<TRpcClient>(name, false));
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        TRpcFunction call = EchoCall(t * 100 + i);
        if (!clients[t]->RpcCall(call, 10000) || call.GetResult("value") == nullptr ||
            call.GetResult("value")->AsInteger() != t * 100 + i)
          ++wrong;
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.ChannelCount(), 16);
}

TEST(RpcClient, NoServerMeansNoConnectionAndFalse) {
  TRpcClient client(UniqueName("absent"), false);
  TRpcFunction call = EchoCall(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.RpcCall(call, 1000));
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.ServerIsListening());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(RpcClient, DeactivationClosesTheChannelOnTheServer) {
  TServerFixture f;
  {
    TRpcClient a(f.Name, false);
    TRpcClient b(f.Name, false);
    a.SetActive(true);
    b.SetActive(true);
    ASSERT_TRUE(a.Active() && b.Active());
    EXPECT_NE(a.ChannelId(), b.ChannelId());
    EXPECT_EQ(a.ChannelId().size(), 38u);
    EXPECT_TRUE(f.WaitForChannels(2));
    a.SetActive(false);
    EXPECT_TRUE(f.WaitForChannels(1));
  }
  EXPECT_TRUE(f.WaitForChannels(0));
}

TEST(RpcClient, IdleClientReconnectsWithANewChannel) {
  TServerFixture f;
  TRpcClient client(f.Name, false);
  client.SetInactivityTimeout(1);
  TRpcFunction first = EchoCall(1);
  ASSERT_TRUE(client.RpcCall(first, 5000));
  const std::string oldId = client.ChannelId();
  // More than one whole second idle: the server drops the channel about a second later. The
  // waits are bounded, not fixed, so a slow machine (sanitizers, parallel tests) still passes.
  EXPECT_TRUE(f.WaitForChannels(0, 10000ms));
  const auto deadline = std::chrono::steady_clock::now() + 5000ms;
  while (!client.Timedout() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(client.Timedout());
  TRpcFunction second = EchoCall(2);
  ASSERT_TRUE(client.RpcCall(second, 5000));
  EXPECT_NE(client.ChannelId(), oldId);
  EXPECT_EQ(second.GetResult("value")->AsInteger(), 2);
}

TEST(RpcServer, ClosingTheServerClearsChannelsAndCallsFail) {
  TServerFixture f;
  TRpcClient client(f.Name, false);
  TRpcFunction call = EchoCall(1);
  ASSERT_TRUE(client.RpcCall(call, 5000));
  f.Server.SetActive(false);
  EXPECT_EQ(f.Server.ChannelCount(), 0);
  TRpcFunction again = EchoCall(2);
  EXPECT_FALSE(client.RpcCall(again, 500));
  f.Server.SetActive(true);
  TRpcFunction back = EchoCall(3);
  EXPECT_TRUE(client.RpcCall(back, 5000));
  EXPECT_EQ(back.GetResult("value")->AsInteger(), 3);
}

// --- across processes ---------------------------------------------------------------------------

TEST(RpcProcesses, SixteenClientProcessesGetTheirOwnReplies) {
  TServerFixture f;
  std::vector<std::unique_ptr<TPeer>> clients;
  for (int c = 1; c <= 16; ++c)
    clients.push_back(std::make_unique<TPeer>(
        IPC_TEST_PEER, std::vector<std::string>{"rpc-client", f.Name, std::to_string(c), "30"}));
  for (auto& client : clients)
    EXPECT_EQ(client->Join(60000), 0);
  // Every client closed its channel on the way out.
  EXPECT_TRUE(f.WaitForChannels(0));
}

TEST(RpcProcesses, ChannelOfAKilledClientIsCollected) {
  TServerFixture f;
  // The client connects and calls on and on until it is killed.
  TPeer client(IPC_TEST_PEER, {"rpc-client", f.Name, "1", "100000"});
  ASSERT_TRUE(f.WaitForChannels(1, 20000ms));
  client.Kill();
  // Collected after a control read of at most a second finds the client's marker gone.
  EXPECT_TRUE(f.WaitForChannels(0, 10000ms));
}

TEST(RpcFaults, ServerProcessKilledCallsFailThenRecoverWithANewServer) {
  const std::string name = UniqueName("killedserver");
  auto server =
      std::make_unique<TPeer>(IPC_TEST_PEER, std::vector<std::string>{"rpc-server", name, "60"});
  TRpcClient client(name, false);
  TRpcFunction call = EchoCall(1);
  bool connected = false;
  for (int i = 0; i < 300 && !connected; ++i) {
    connected = client.RpcCall(call, 2000);
    if (!connected) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(connected);
  const int firstPid = call.GetResult("pid")->AsInteger();
  EXPECT_EQ(firstPid, server->Pid());

  // A call in flight when the server dies ends when it dies, not at its time-out.
  std::atomic<bool> inFlightResult{true};
  TRpcClient other(name, false);
  other.SetActive(true);
  ASSERT_TRUE(other.Active());
  std::chrono::steady_clock::time_point inFlightEnd;
  std::thread inFlight([&] {
    TRpcFunction slow("sleep");
    slow.AddParam("ms", TRpcVariant(30000));
    inFlightResult = other.RpcCall(slow, 15000);
    inFlightEnd = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(300ms);
  const auto killed = std::chrono::steady_clock::now();
  server->Kill();
  for (int i = 0; i < 3; ++i) {
    TRpcFunction dead = EchoCall(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.RpcCall(dead, 800));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  }
  inFlight.join();
  EXPECT_FALSE(inFlightResult.load());
  EXPECT_LT(inFlightEnd - killed, 5000ms);

  // A new server of the same name: the same client object works again.
  server =
      std::make_unique<TPeer>(IPC_TEST_PEER, std::vector<std::string>{"rpc-server", name, "60"});
  bool recovered = false;
  TRpcFunction again = EchoCall(3);
  for (int i = 0; i < 300 && !recovered; ++i) {
    again = EchoCall(3);
    recovered = client.RpcCall(again, 2000);
    if (!recovered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(recovered);
  EXPECT_EQ(again.GetResult("value")->AsInteger(), 3);
  EXPECT_EQ(again.GetResult("pid")->AsInteger(), server->Pid());
  server->Kill();
}

// Clients killed while their calls run: their channels are found gone within a second or so and
// taken away without waiting for those calls, so a new client is served at once; a handler that
// asks is told that its caller has gone.
TEST(RpcProcesses, CallsOfKilledClientsHoldNeitherTheServerNorTheirHandlers) {
  TServerFixture f;
  std::atomic<int> holding{0};
  std::atomic<int> toldGone{0};
  f.Server.RegisterFunction("hold", [&](TRpcFunction& func) {
    ++holding;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!func.CallerGone() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    if (func.CallerGone()) ++toldGone;
  });
  std::atomic<int> sleeping{0};
  std::atomic<int> woken{0};
  f.Server.RegisterFunction("nap", [&](TRpcFunction& func) {
    ++sleeping;
    std::this_thread::sleep_for(std::chrono::milliseconds(func.GetParams("ms")->AsInteger()));
    ++woken;
  });
  std::vector<std::unique_ptr<TPeer>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TPeer>(
        IPC_TEST_PEER, std::vector<std::string>{"rpc-call", f.Name, "hold", "30000"}));
    clients.push_back(std::make_unique<TPeer>(
        IPC_TEST_PEER, std::vector<std::string>{"rpc-call", f.Name, "nap", "9000"}));
  }
  const auto started = std::chrono::steady_clock::now();
  while ((holding.load() < 3 || sleeping.load() < 3) &&
         std::chrono::steady_clock::now() - started < 20s)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(holding.load(), 3);
  ASSERT_EQ(sleeping.load(), 3);
  for (auto& client : clients)
    client->Kill();
  const auto killed = std::chrono::steady_clock::now();

  // The server looks for dead clients at least once a second and takes their channels away; a
  // new client is then served while the three naps of the dead ones still sleep.
  std::this_thread::sleep_for(1500ms);
  TRpcClient fresh(f.Name, false);
  bool answered = false;
  while (!answered && woken.load() == 0) {
    TRpcFunction call = EchoCall(5);
    answered = fresh.RpcCall(call, 1000) && woken.load() == 0;
  }
  EXPECT_TRUE(answered) << "no answer before the naps ended, "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - killed)
                               .count()
                        << " ms after the kill";
  while (toldGone.load() < 3 && std::chrono::steady_clock::now() - killed < 8s)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(toldGone.load(), 3);
  EXPECT_TRUE(f.WaitForChannels(1, 10000ms));
}

// A server bounded to two clients refuses a third at once, with a line in the log, and takes it
// once one of the two has gone.
TEST(RpcServer, ClientsBeyondTheBoundAreRefusedAtOnce) {
  TLogCapture log;
  TServerFixture f;
  f.Server.SetMaxChannels(2);
  auto a = std::make_unique<TRpcClient>(f.Name, false);
  TRpcClient b(f.Name, false);
  TRpcClient c(f.Name, false);
  TRpcFunction call = EchoCall(1);
  ASSERT_TRUE(a->RpcCall(call, 5000));
  call = EchoCall(2);
  ASSERT_TRUE(b.RpcCall(call, 5000));
  call = EchoCall(3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.RpcCall(call, 5000));
  // Refused, not left to wait out its time-out for a channel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
  EXPECT_FALSE(c.Active());
  EXPECT_TRUE(log.Contains("2 clients are connected; the connection"));
  EXPECT_TRUE(log.Contains("gave no channel: the connection was refused"));
  EXPECT_EQ(f.Server.ChannelCount(), 2);

  a.reset();
  ASSERT_TRUE(f.WaitForChannels(1));
  call = EchoCall(4);
  ASSERT_TRUE(c.RpcCall(call, 5000));
  EXPECT_EQ(call.GetResult("value")->AsInteger(), 4);
}

// A client asking for a deep request queue gets the server's bound: while its handler is busy, its
// further requests wait in its mapping (a ring of four blocks) and then are not taken at all.
TEST(RpcServer, AClientsWaitingRequestsAreBoundedByTheServer) {
  for (const int bound : {0, 2}) {
    SCOPED_TRACE(bound);
    TServerFixture f;
    f.Server.SetMaxClientQueueSize(bound);
    std::atomic<bool> release{false};
    std::atomic<int> handled{0};
    f.Server.RegisterFunction("stall", [&](TRpcFunction&) {
      while (!release.load())
        std::this_thread::sleep_for(5ms);
      ++handled;
    });
    TRpcClient client(f.Name, false);
    client.SetQueueSize(1000);
    client.SetWriteTimeout(300);
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
      TRpcFunction post("stall");
      if (client.RpcPost(post)) ++accepted;
    }
    // Without a bound all twenty are taken; with it, the one running, the two queued, one the
    // reader holds and what fits in the ring.
    if (bound == 0)
      EXPECT_EQ(accepted, 20);
    else
      EXPECT_LE(accepted, 1 + bound + 1 + 4);
    release = true;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (handled.load() < accepted && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(handled.load(), accepted);
  }
}

// With SynchronizeEvents the handlers run where the program's main-thread dispatcher runs them.
TEST(RpcServer, SynchronizedCallsRunOnTheMainThread) {
  // A stand-in main thread with a queue of calls, and its dispatcher.
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  bool stop = false;
  std::thread mainThread([&] {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      auto call = std::move(queue.front());
      queue.pop_front();
      guard.unlock();
      call();
      guard.lock();
    }
  });
  tolvik::SetMainThreadDispatcher([&](const tolvik::TMainThreadCall& call) {
    std::promise<void> done;
    {
      std::lock_guard guard(lock);
      queue.push_back([&] {
        call();
        done.set_value();
      });
    }
    changed.notify_all();
    done.get_future().wait();
  });

  {
    TServerFixture f;
    std::atomic<bool> onMain{false};
    const std::thread::id mainId = mainThread.get_id();
    f.Server.RegisterFunction("where", [&](TRpcFunction& func) {
      onMain = std::this_thread::get_id() == mainId;
      func.AddResult("ok", TRpcVariant(true));
    });
    f.Server.SetSynchronizeEvents(true);
    TRpcClient client(f.Name, false);
    TRpcFunction call("where");
    ASSERT_TRUE(client.RpcCall(call, 5000));
    EXPECT_TRUE(onMain.load());
    EXPECT_TRUE(call.GetResult("ok")->AsBoolean());

    f.Server.SetSynchronizeEvents(false);
    TRpcFunction again("where");
    ASSERT_TRUE(client.RpcCall(again, 5000));
    EXPECT_FALSE(onMain.load());
  }

  tolvik::SetMainThreadDispatcher(nullptr);
  {
    std::lock_guard guard(lock);
    stop = true;
  }
  changed.notify_all();
  mainThread.join();
}

// An open request of format version 1 carries no queue size; the server still opens the channel.
namespace {

// A channel opened by hand with a version 1 open request, as an old client opens one.
struct THandMadeChannel {
  std::string Id = platform::NewGuidString();
  platform::TNamedEvent Ready;
  TIPCServer Replies{Id, false, 4};
  TIPCClient Control;
  explicit THandMadeChannel(const std::string& server) : Control(server, false, 1) {
    Replies.SetCreateServer(false);
    EXPECT_TRUE(Ready.Create("ce_" + Id, false, false));
    Control.SetActive(true);
  }
  ~THandMadeChannel() { Ready.Close(true); }
  // Sends the open request and reads the open reply into `reply`.
  bool Open(IPacketDataPtr& reply) {
    TMemoryStream request;
    TRpcWriter out(request);
    out.WriteInteger(1);
    out.WriteInteger(RPC_CMD_OPEN);
    out.WriteString(Id);
    out.WriteInteger(4);
    out.WriteInteger(0);
    if (!Control.Active() || Control.Write(request.Memory(), request.Size(), 1000) == 0)
      return false;
    if (Ready.Wait(10000) != platform::TWaitResult::Signalled) return false;
    Replies.SetActive(true);
    if (!Replies.Active()) return false;
    reply = Replies.Read(1000);
    return reply != nullptr;
  }
};

} // namespace

TEST(RpcServer, AcceptsAVersionOneOpenRequest) {
  TServerFixture f;
  THandMadeChannel channel(f.Name);
  const std::string& id = channel.Id;
  TIPCServer& replies = channel.Replies;
  TIPCClient& control = channel.Control;
  IPacketDataPtr reply;
  ASSERT_TRUE(channel.Open(reply));
  reply->Stream().SetPosition(0);
  TRpcReader in(reply->Stream());
  EXPECT_EQ(in.ReadInteger(), 1);
  EXPECT_EQ(in.ReadString(), id + "S");
  EXPECT_EQ(in.ReadInteger(), 4);
  // The server files the channel right after it has written the reply.
  EXPECT_TRUE(f.WaitForChannels(1, 5000ms));

  // A call through the channel made by hand.
  TIPCClient requests(id + "S", false, 4);
  requests.SetActive(true);
  ASSERT_TRUE(requests.Active());
  TRpcFunction call = EchoCall(12);
  TMemoryStream bytes;
  call.SaveToStream(bytes);
  const std::uint32_t number = requests.Write(bytes.Memory(), bytes.Size(), 5000);
  ASSERT_NE(number, 0u);
  IPacketDataPtr answer = replies.Read(5000);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->PacketNumber(), number);
  answer->Stream().SetPosition(0);
  TRpcFunction result;
  result.LoadFromStream(answer->Stream());
  EXPECT_EQ(result.GetResult("value")->AsInteger(), 12);

  // The close request removes it.
  TMemoryStream close;
  TRpcWriter closeOut(close);
  closeOut.WriteInteger(1);
  closeOut.WriteInteger(RPC_CMD_CLOSE);
  closeOut.WriteString(id);
  ASSERT_NE(control.Write(close.Memory(), close.Size(), 1000), 0u);
  EXPECT_TRUE(f.WaitForChannels(0));
}

// A request whose due time, read from the mapping, is no usable date: one far ahead is answered
// within the longest due time a reader accepts, one that is not a number counts as passed (no
// reply). The channel serves the next sound call either way.
TEST(RpcServer, RequestDueTimesFromTheMappingAreBounded) {
  TServerFixture f;
  THandMadeChannel channel(f.Name);
  IPacketDataPtr reply;
  ASSERT_TRUE(channel.Open(reply));
  platform::TNamedMapping requests;
  ASSERT_TRUE(requests.Open(channel.Id + "S", IPCMappingSize(4))) << requests.ErrorText();
  platform::TNamedEvent readSignal;
  ASSERT_TRUE(readSignal.Open(channel.Id + "S_evt_read"));
  auto* ring = static_cast<TMemBuff*>(requests.Data());

  struct TCase {
    const char* Name;
    double DueTime;
    bool Answered;
  };
  const TCase cases[] = {
      {"1e300", 1e300, true},
      {"plus infinity", std::numeric_limits<double>::infinity(), true},
      {"largest double", std::numeric_limits<double>::max(), true},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), false},
      {"-1e300", -1e300, false},
  };
  std::uint32_t number = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream bytes;
    TRpcFunction call = EchoCall(static_cast<int>(number));
    call.SaveToStream(bytes);
    // The request as a writer would publish it, with the due time poked in.
    const std::uint32_t index = ring->NextWriteBlock;
    ASSERT_LT(index, 4u);
    TMemBlock* block = MemBlock(ring, index);
    std::memcpy(block->Data, bytes.Memory(), bytes.Size());
    block->Size = static_cast<std::uint32_t>(bytes.Size());
    block->ChainPos = IPC_CHAIN_FIRST | IPC_CHAIN_LAST;
    block->DueTime = c.DueTime;
    block->PacketNumber = ++number;
    ring->NextWriteBlock = (index + 1) % 4;
    std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(block) + 4))
        .store(IPC_STATE_FOR_READING);
    readSignal.Set();
    IPacketDataPtr answer = channel.Replies.Read(c.Answered ? 5000 : 300);
    if (c.Answered) {
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->PacketNumber(), number);
    } else {
      EXPECT_EQ(answer, nullptr);
    }
  }
  TIPCClient sound(channel.Id + "S", false, 4);
  sound.SetActive(true);
  TMemoryStream bytes;
  TRpcFunction call = EchoCall(7);
  call.SaveToStream(bytes);
  const std::uint32_t sent = sound.Write(bytes.Memory(), bytes.Size(), 5000);
  ASSERT_NE(sent, 0u);
  IPacketDataPtr answer = channel.Replies.Read(5000);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->PacketNumber(), sent);
}

// A due time is an instant both ends read alike: a server twelve hours east of its client still
// answers within the call's time-out.
TEST(RpcProcesses, ServerAndClientInDifferentTimeZonesAgreeOnDueTimes) {
  const std::string name = UniqueName("tz");
  TPeer server(IPC_TEST_PEER, {"rpc-server", name, "30"}, {{"TZ", "EAST-12"}});
  testsupport::SetTimeZone("WEST+12");
  TRpcClient client(name, false);
  bool answered = false;
  TRpcFunction call = EchoCall(7);
  for (int i = 0; i < 300 && !answered; ++i) {
    call = EchoCall(7);
    answered = client.RpcCall(call, 2000);
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answered);
  EXPECT_EQ(call.GetResult("value")->AsInteger(), 7);
  server.Kill();
}

// A server that is alive but does not answer (here: stopped) costs a connecting call its own
// time-out, not the sum of the transport's standard waits.
TEST(RpcProcesses, ConnectingToAServerThatDoesNotAnswerCostsTheCallsTimeOut) {
  const std::string name = UniqueName("stopped");
  TPeer server(IPC_TEST_PEER, {"rpc-server", name, "30"});
  TRpcClient first(name, false);
  bool answered = false;
  for (int i = 0; i < 300 && !answered; ++i) {
    TRpcFunction call = EchoCall(1);
    answered = first.RpcCall(call, 2000);
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answered);
  testsupport::StopProcess(server.Pid());
  for (int i = 0; i < 5; ++i) {
    TRpcClient fresh(name, false);
    TRpcFunction call = EchoCall(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fresh.RpcCall(call, 200));
    // Its own time-out and some scheduling slack on a loaded machine, far from the seconds the
    // transport's standard waits would add up to.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  }
  testsupport::ContinueProcess(server.Pid());
  server.Kill();
}

// Applications get killed: the objects their connections left in the namespace must not pile up.
// (Other tests may run meanwhile, so only files naming these clients' channels count.)
TEST(RpcProcesses, KilledClientsLeaveNoFilesBehind) {
  TServerFixture f;
  std::vector<std::unique_ptr<TPeer>> clients;
  for (int i = 0; i < 50; ++i)
    clients.push_back(std::make_unique<TPeer>(
        IPC_TEST_PEER,
        std::vector<std::string>{"rpc-client", f.Name, std::to_string(i), "1000000"}));
  ASSERT_TRUE(f.WaitForChannels(50, 60000ms));
  const std::vector<std::string> ids = f.Server.ChannelIds();
  for (auto& client : clients)
    client->Kill();
  ASSERT_TRUE(f.WaitForChannels(0, 20000ms));
  std::vector<std::string> left = testsupport::ObjectsNaming(ids);
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    left = testsupport::ObjectsNaming(ids);
  }
  std::string listing;
  for (const auto& name : left)
    listing += name + "\n";
  EXPECT_TRUE(left.empty()) << left.size() << " objects left:\n" << listing.substr(0, 2000);
}

// A client process that shrinks its request mapping under the server: the server does not die of
// SIGBUS, and the channel, which can serve no more calls, is collected.
TEST(RpcServer, ChannelWhoseRequestMappingIsCutShortIsCollected) {
  TLogCapture log;
  TServerFixture f;
  THandMadeChannel channel(f.Name);
  IPacketDataPtr reply;
  ASSERT_TRUE(channel.Open(reply));
  ASSERT_TRUE(f.WaitForChannels(1, 5000ms));
  std::string why;
  if (!testsupport::CutMappingShort(channel.Id + "S", why)) GTEST_SKIP() << why;
  EXPECT_TRUE(f.WaitForChannels(0, 10000ms));
  EXPECT_TRUE(log.Contains("the mapping was cut short by another process"));
}

// A call whose handler outlasts its channel's shutdown (which waits for it only so long, as the
// gateway connector's "write" may wait for room longer than that) finishes on its own: it learns
// that its caller has gone, nothing it returns to has been freed (under the address sanitizer a
// freed channel is reported), and what it kept goes once it returns.
TEST(RpcServer, AHandlerThatOutlastsItsChannelFindsNothingFreed) {
  enum class TEnd { ClientCloses, ServerCloses, ServerDestroyed };
  const struct {
    TEnd End;
    const char* What;
  } cases[] = {{TEnd::ClientCloses, "the client closes its connection"},
               {TEnd::ServerCloses, "the server is closed"},
               {TEnd::ServerDestroyed, "the server is destroyed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TLogCapture log;
    const std::string name = UniqueName("late");
    auto server = std::make_unique<TRpcServer>(name, false, false);
    server->SetHandlerWaitBound(100);
    std::atomic<bool> entered{false};
    std::atomic<bool> sawGone{false};
    std::atomic<bool> left{false};
    server->RegisterFunction("wait", [&](TRpcFunction& f) {
      entered = true;
      // Waits for its caller to go, bounded, as a handler that waits for room does.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!f.CallerGone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      sawGone = f.CallerGone();
      // Still running well after its channel stopped waiting for it.
      std::this_thread::sleep_for(300ms);
      f.AddResult("late", TRpcVariant(std::string(4096, 'x')));
      left = true;
    });
    server->SetActive(true);
    auto client = std::make_unique<TRpcClient>(name, false);
    TRpcFunction call("wait");
    ASSERT_TRUE(client->RpcPost(call));
    const std::string id = client->ChannelId();
    ASSERT_FALSE(id.empty());
    for (int i = 0; i < 500 && !entered.load(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entered.load());

    const auto start = std::chrono::steady_clock::now();
    switch (c.End) {
    case TEnd::ClientCloses:
      client.reset();
      break;
    case TEnd::ServerCloses:
      server->SetActive(false);
      break;
    case TEnd::ServerDestroyed:
      server.reset();
      break;
    }
    for (int i = 0; i < 1000 && !left.load(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(left.load());
    // Told its caller had gone once the channel gave up on it, not at its own 5 s bound.
    EXPECT_TRUE(sawGone.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(log.Contains("a packet handler is still running after 100 ms"));

    client.reset();
    server.reset();
    std::vector<std::string> leftover = testsupport::ObjectsNaming({id});
    for (int i = 0; i < 200 && !leftover.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      leftover = testsupport::ObjectsNaming({id});
    }
    EXPECT_TRUE(leftover.empty()) << leftover.size() << " objects of the channel left, first "
                                  << (leftover.empty() ? std::string() : leftover.front());
  }
}
