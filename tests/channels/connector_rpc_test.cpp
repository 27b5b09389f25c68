// The RPC connector against a stand-in for the gateway connector program (outside the library):
// an RPC server of the session's name in the test process that answers "connect", "write" and
// "keepalive" and calls the library's server with "read" and "notify".
#include "channels/channels.h"
#include "channels/common.h"
#include "channels/connector_registry.h"
#include "channels/connector_rpc.h"
#include "ipc/rpc.h"
#include "platform/alive_marker.h"
#include "platform/guid.h"
#include "platform/platform.h"
#include "solvanta/channels.h"
#include "support/capture_sink.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace pylox;
using namespace std::chrono_literals;
using ostrel::TRpcClient;
using ostrel::TRpcFunction;
using ostrel::TRpcServer;
using ostrel::TRpcVariant;
using testing_support::LogCapture;

namespace {

std::string UniqueSession() {
  std::string guid = platform::NewGuidString();
  return "t" + guid.substr(1, 8);
}

// A folder without the gateway connector program, or with a stand-in script.
struct TProgramFolder {
  std::filesystem::path Dir;
  TProgramFolder() {
    Dir = std::filesystem::temp_directory_path() / ("solvanta-gw-" + UniqueSession());
    std::filesystem::create_directories(Dir);
    TChannelsConnectorRpc::SetProgramFolder(Dir.string() + PLATFORM_PATH_DELIMITER);
  }
  ~TProgramFolder() {
    TChannelsConnectorRpc::SetProgramFolder({});
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  // A program that writes its arguments into "started" beside it.
  void InstallRecorder() {
    std::filesystem::copy_file(GW_RECORDER, Dir / PLATFORM_GW_CONNECTOR_PROGRAM);
  }
  bool Started(std::string* args = nullptr, std::chrono::milliseconds bound = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(Dir / "started");
      std::string line;
      if (in && std::getline(in, line)) {
        if (args) *args = line;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

struct TFakeGateway {
  std::string Sid = UniqueSession();
  std::atomic<int> Connects{0};
  std::atomic<int> KeepAlives{0};
  std::atomic<int> Writes{0};
  std::atomic<int> ConnectRc{0};
  std::mutex Lock;
  std::vector<TFSChannelData> Written;
  std::string LastSrcId;
  // Every call in the order it came: the connection it came on and its name.
  std::vector<std::pair<std::string, std::string>> Calls;
  // Last, so that it is destroyed first: its handlers fill the members above until it stops.
  TRpcServer Server{RpcServerName(Sid), false, true};

  TFakeGateway() {
    Server.RegisterFunction("connect", [this](TRpcFunction& f) {
      ++Connects;
      {
        std::lock_guard guard(Lock);
        LastSrcId = f.GetParams("srcId")->AsString();
        Calls.emplace_back(f.CallerId(), "connect");
      }
      f.AddResult("rc", TRpcVariant(ConnectRc.load()));
    });
    Server.RegisterFunction("keepalive", [this](TRpcFunction& f) {
      ++KeepAlives;
      std::lock_guard guard(Lock);
      Calls.emplace_back(f.CallerId(), "keepalive");
    });
    Server.RegisterFunction("write", [this](TRpcFunction& f) {
      ++Writes;
      {
        std::lock_guard guard(Lock);
        Calls.emplace_back(f.CallerId(), "write");
      }
      const std::string bytes = f.GetParams("buffer")->AsRawByteString();
      try {
        TFSChannelData packet = DecodePacket(bytes.data(), bytes.size());
        std::lock_guard guard(Lock);
        Written.push_back(std::move(packet));
      } catch (...) {
        ADD_FAILURE() << "the library wrote a packet that does not decode";
      }
      f.AddResult("rc", TRpcVariant(0));
    });
  }
  std::string SessionData() const { return "{\"sessionId\":\"" + Sid + "\"}"; }

  // Calls the library's server as the gateway connector does.
  bool Call(TRpcFunction& f) {
    TRpcClient client(RpcClientServerName(), false);
    return client.RpcCall(f, 3000);
  }
  bool Notify(int event) {
    TRpcFunction f("notify");
    f.AddParam("event", TRpcVariant(event));
    return Call(f) && f.GetResult("rc") && f.GetResult("rc")->AsInteger() == 0;
  }
  bool Read(const TFSChannelData& packet, int extraLength = 0) {
    const std::vector<std::uint8_t> bytes = EncodePacket(packet);
    TRpcFunction f("read");
    f.AddParam("mgr", TRpcVariant(packet.MgrHandle));
    f.AddBinaryParam("buffer", bytes.data(), bytes.size());
    f.AddParam("buflen", TRpcVariant(static_cast<int>(bytes.size()) + extraLength));
    f.AddParam("name", TRpcVariant(packet.Name));
    f.AddParam("src", TRpcVariant(packet.SourceId));
    return Call(f);
  }
  int WrittenWithCmd(int cmd) {
    std::lock_guard guard(Lock);
    return static_cast<int>(
        std::count_if(Written.begin(), Written.end(), [&](const TFSChannelData& p) {
          return p.Cmd == static_cast<std::uint32_t>(cmd);
        }));
  }
};

// Entries whose text ends with `text` ("Retry #1" is not "Retry #10").
int Lines(testing_support::CaptureSink& sink, const std::string& text) {
  int count = 0;
  for (const std::string& line : sink.Texts())
    if (line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0)
      ++count;
  return count;
}

template <typename Predicate> bool WaitFor(Predicate predicate, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

std::mutex gEventsLock;
std::vector<std::pair<VC_HANDLE, std::int32_t>> gEvents;
std::int32_t SOLVANTA_STDCALL OnEvent(VC_HANDLE mgr, std::int32_t, std::int32_t event, const void*,
                                      std::int32_t) {
  std::lock_guard guard(gEventsLock);
  gEvents.emplace_back(mgr, event);
  return 0;
}
int EventCount(VC_HANDLE mgr, std::int32_t event) {
  std::lock_guard guard(gEventsLock);
  return static_cast<int>(std::count(gEvents.begin(), gEvents.end(), std::make_pair(mgr, event)));
}

VC_HANDLE InitClient(const std::string& sessionData, const char16_t* source = u"app") {
  const std::u16string data(sessionData.begin(), sessionData.end());
  VC_HANDLE handle = 0;
  EXPECT_EQ(VirtualChannelInit(&handle, 1, OnEvent, source, data.c_str()), 0);
  return handle;
}

TFSChannelData PacketFor(VC_HANDLE mgr, const std::string& source, const std::string& name, int cmd,
                         std::string data = {}) {
  TFSChannelData packet;
  packet.SourceId = source;
  packet.Name = name;
  packet.MgrHandle = mgr;
  packet.Origin = oriServer;
  packet.Cmd = cmd;
  packet.Data.assign(data.begin(), data.end());
  return packet;
}

} // namespace

// No gateway connector installed: two rounds of attempts at the first registration of a source,
// one more round for every packet after it, and writes that report an unlinked channel.
TEST(ConnectorRpc, WithoutAGatewayConnectorEveryRoundMakesFiftyAttempts) {
  TProgramFolder folder;
  LogCapture log;
  const std::string sid = UniqueSession();
  VC_HANDLE mgr = InitClient("{\"sessionId\":\"" + sid + "\"}");
  ASSERT_NE(mgr, 0u);
  EXPECT_EQ(log.Main->Count("ShellExecute open " + folder.Dir.string() + PLATFORM_PATH_DELIMITER),
            2);
  for (int attempt : {1, 25, 50})
    EXPECT_EQ(Lines(*log.Main, "Retry #" + std::to_string(attempt)), 2) << attempt;
  EXPECT_EQ(Lines(*log.Main, "Retry #51"), 0);
  EXPECT_EQ(EventCount(mgr, VC_EVENT_CONNECTED), 0);

  log.Main->Clear();
  const std::int32_t channel = VirtualChannelOpen(mgr, u"print", nullptr);
  EXPECT_GT(channel, 0);
  EXPECT_EQ(Lines(*log.Main, "Retry #50"), 1);
  EXPECT_EQ(Lines(*log.Main, "Retry #51"), 0);
  EXPECT_EQ(VirtualChannelWrite(mgr, channel, "x", 1), VC_RESULT_NOT_LINKED);
  EXPECT_EQ(VirtualChannelFinish(mgr), 0);
}

// The marker of a running gateway connector keeps the library from starting another; without
// it the program is started from the library's folder with the session id.
TEST(ConnectorRpc, StartsTheProgramOnlyWhenItsMarkerIsNotHeld) {
  TProgramFolder folder;
  folder.InstallRecorder();
  {
    const std::string sid = UniqueSession();
    platform::TAliveMarker marker;
    ASSERT_TRUE(marker.Hold(ConnectorMarkerName(sid)));
    LogCapture log;
    auto connector = std::make_shared<TChannelsConnectorRpc>();
    connector->SetSessionId(sid);
    connector->Start();
    EXPECT_EQ(log.Main->Count("ShellExecute open"), 0);
    EXPECT_EQ(log.Main->Count("Retry #50"), 1);
    EXPECT_FALSE(folder.Started(nullptr, 300ms));
  }
  const std::string sid = UniqueSession();
  auto connector = std::make_shared<TChannelsConnectorRpc>();
  connector->SetSessionId(sid);
  connector->Start();
  std::string args;
  ASSERT_TRUE(folder.Started(&args));
  EXPECT_EQ(args, "/sid:" + sid);
}

// Connection states: connected after "connect" rc 0 (not before), in use after notify 1, idle
// after notify 3 (GetActive false at once), and the next GetActive connects anew.
TEST(ConnectorRpc, ConnectNotifyAndReconnect) {
  TProgramFolder folder;
  TFakeGateway gateway;
  VC_HANDLE mgr = InitClient(gateway.SessionData());
  ASSERT_NE(mgr, 0u);
  std::shared_ptr<TChannelsConnector> base =
      GetChannelsConnectorMgr().GetConnector(*TChannelMgr::Find(mgr));
  auto* connector = dynamic_cast<TChannelsConnectorRpc*>(base.get());
  ASSERT_NE(connector, nullptr);
  EXPECT_TRUE(connector->Initialized());
  EXPECT_GE(gateway.Connects.load(), 1); // more when an attempt timed out on a loaded machine
  {
    std::lock_guard guard(gateway.Lock);
    EXPECT_EQ(gateway.LastSrcId, GetProcessIdString());
  }
  EXPECT_FALSE(connector->GetActive());

  ASSERT_TRUE(gateway.Notify(VC_EVENT_CONNECTED));
  EXPECT_TRUE(connector->GetActive());
  EXPECT_EQ(EventCount(mgr, VC_EVENT_CONNECTED), 1);

  // Packets go out as "write" calls once active.
  const std::int32_t channel = VirtualChannelOpen(mgr, u"print", nullptr);
  ASSERT_GT(channel, 0);
  EXPECT_TRUE(WaitFor([&] { return gateway.WrittenWithCmd(VC_CMD_OPEN) == 1; }, 2000ms));

  ASSERT_TRUE(gateway.Read(PacketFor(mgr, "app", "print", VC_CMD_LINK)));
  EXPECT_EQ(VirtualChannelWrite(mgr, channel, "x", 1), 0);

  // The connection goes: the channel is unlinked with it and writes say so.
  ASSERT_TRUE(gateway.Notify(VC_EVENT_DISCONNECTED));
  EXPECT_EQ(EventCount(mgr, VC_EVENT_DISCONNECTED), 1);
  EXPECT_EQ(EventCount(mgr, VC_EVENT_UNLINKED), 1);
  EXPECT_EQ(VirtualChannelWrite(mgr, channel, "x", 1), VC_RESULT_NOT_LINKED);
  const int connectsBefore = gateway.Connects.load();
  EXPECT_FALSE(connector->GetActive()); // reconnects (a new "connect") but is not in use
  EXPECT_GT(gateway.Connects.load(), connectsBefore);
  EXPECT_TRUE(connector->Initialized());
  // It comes back: the open channel is announced again so that the relay can pair it.
  ASSERT_TRUE(gateway.Notify(VC_EVENT_CONNECTED));
  EXPECT_TRUE(WaitFor([&] { return gateway.WrittenWithCmd(VC_CMD_OPEN) == 2; }, 2000ms));

  // "connect" refused: not connected, the attempts run out.
  gateway.ConnectRc = 5;
  ASSERT_TRUE(gateway.Notify(VC_EVENT_DISCONNECTED));
  gateway.Server.SetActive(false);
  gateway.Server.SetActive(true);
  EXPECT_FALSE(connector->GetActive());
  EXPECT_FALSE(connector->Initialized());
  base.reset();
  EXPECT_EQ(VirtualChannelFinish(mgr), 0);
}

// The gateway connector learns whom a connection belongs to from its "connect". After a "notify"
// 3 the library's client is deactivated, and whatever connects it again — a "write" of a manager
// operation that asked GetActive before the notify came, a keep-alive post, a reconnection at the
// next "notify" 1 — says "connect" first on the new connection.
TEST(ConnectorRpc, EveryConnectionSaysConnectBeforeAnythingElse) {
  TProgramFolder folder;
  TFakeGateway gateway;
  VC_HANDLE mgr = InitClient(gateway.SessionData());
  ASSERT_NE(mgr, 0u);
  std::shared_ptr<TChannelsConnector> base =
      GetChannelsConnectorMgr().GetConnector(*TChannelMgr::Find(mgr));
  auto* connector = dynamic_cast<TChannelsConnectorRpc*>(base.get());
  ASSERT_NE(connector, nullptr);

  ASSERT_TRUE(gateway.Notify(VC_EVENT_CONNECTED));
  const std::int32_t channel = VirtualChannelOpen(mgr, u"print", nullptr);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(WaitFor([&] { return gateway.WrittenWithCmd(VC_CMD_OPEN) == 1; }, 2000ms));

  ASSERT_TRUE(gateway.Notify(VC_EVENT_DISCONNECTED));
  // A packet already on its way when the link went down.
  const std::vector<std::uint8_t> late = EncodePacket(PacketFor(mgr, "app", "print", VC_CMD_DATA));
  EXPECT_EQ(connector->Write(mgr, late.data(), static_cast<std::int32_t>(late.size())), 0);
  // A keep-alive post (about every 5 s) on the connection.
  const int keepAlives = gateway.KeepAlives.load();
  EXPECT_TRUE(WaitFor([&] { return gateway.KeepAlives.load() > keepAlives; }, 7000ms));

  ASSERT_TRUE(gateway.Notify(VC_EVENT_DISCONNECTED));
  ASSERT_TRUE(gateway.Notify(VC_EVENT_CONNECTED));
  // The open channel is announced again.
  EXPECT_TRUE(WaitFor([&] { return gateway.WrittenWithCmd(VC_CMD_OPEN) == 2; }, 3000ms));
  EXPECT_TRUE(connector->GetActive());

  std::vector<std::pair<std::string, std::string>> calls;
  {
    std::lock_guard guard(gateway.Lock);
    calls = gateway.Calls;
  }
  std::map<std::string, std::string> first;
  for (const auto& [connection, name] : calls)
    first.emplace(connection, name);
  // The first connection, the one the late write made, and at least one more.
  EXPECT_GE(first.size(), 3u);
  for (const auto& [connection, name] : first)
    EXPECT_EQ(name, "connect") << "first call on connection " << connection;
  EXPECT_GE(gateway.WrittenWithCmd(VC_CMD_DATA), 1);
  base.reset();
  EXPECT_EQ(VirtualChannelFinish(mgr), 0);
}

// "read" delivers the bytes present even when "buflen" says more, and a call without "buffer" is
// logged and still answered with rc 0.
TEST(ConnectorRpc, ReadDeliversWhatIsThereAndAnswersZeroWhatever) {
  TProgramFolder folder;
  TFakeGateway gateway;
  VC_HANDLE mgr = InitClient(gateway.SessionData());
  ASSERT_TRUE(gateway.Notify(VC_EVENT_CONNECTED));
  const std::int32_t channel = VirtualChannelOpen(mgr, u"print", nullptr);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(gateway.Read(PacketFor(mgr, "app", "print", VC_CMD_LINK)));
  ASSERT_TRUE(gateway.Read(PacketFor(mgr, "app", "print", VC_CMD_DATA, "hello"), 1000));
  char buffer[16] = {};
  EXPECT_EQ(VirtualChannelRead(mgr, channel, 2000, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  LogCapture log;
  TRpcFunction missing("read");
  missing.AddParam("mgr", TRpcVariant(static_cast<std::uint32_t>(mgr)));
  missing.AddParam("buflen", TRpcVariant(10));
  missing.AddParam("name", TRpcVariant("print"));
  missing.AddParam("src", TRpcVariant("app"));
  ASSERT_TRUE(gateway.Call(missing));
  ASSERT_NE(missing.GetResult("rc"), nullptr);
  EXPECT_EQ(missing.GetResult("rc")->AsInteger(), 0);
  EXPECT_TRUE(log.Main->Has("rpcRead") || log.Error->Has("rpcRead"));
  EXPECT_EQ(VirtualChannelFinish(mgr), 0);
}

// A successful "connect" starts one keep-alive, posting every five seconds; a second successful
// "connect" replaces it rather than adding a second one.
TEST(ConnectorRpc, OneKeepAlivePerConnection) {
  TProgramFolder folder;
  TFakeGateway gateway;
  auto connector = std::make_shared<TChannelsConnectorRpc>();
  connector->SetSessionId(gateway.Sid);
  connector->Start();
  ASSERT_TRUE(connector->Initialized());
  // Connects again (on a loaded machine an attempt may time out and be made again).
  const int connectsBefore = gateway.Connects.load();
  connector->Start();
  ASSERT_TRUE(connector->Initialized());
  EXPECT_GT(gateway.Connects.load(), connectsBefore);
  // Two loops started a moment apart would post a moment apart; one posts every five seconds.
  ASSERT_TRUE(WaitFor([&] { return gateway.KeepAlives.load() >= 1; }, 15000ms));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return gateway.KeepAlives.load() >= 2; }, 15000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4000ms);
  // The gateway connector gone: the next post fails and the connector is no longer connected.
  gateway.Server.SetActive(false);
  EXPECT_TRUE(WaitFor([&] { return !connector->Initialized(); }, 7000ms));
}

// A reply the client cannot read is a failed write, not an exception out of the library.
TEST(ConnectorRpc, UnreadableReplyIsAFailedWrite) {
  TProgramFolder folder;
  TFakeGateway gateway;
  gateway.Server.RegisterFunction("write", [](TRpcFunction& f) {
    f.AddResult("rc", TRpcVariant(std::int64_t{1} << 40)); // wider than the reader accepts
  });
  auto connector = std::make_shared<TChannelsConnectorRpc>();
  connector->SetSessionId(gateway.Sid);
  connector->Start();
  ASSERT_TRUE(connector->Initialized());
  EXPECT_EQ(connector->Write(1, "abc", 3), -1);
}

// The answer of "write" decides the result: "rc" 0 or none (an older gateway connector) is a
// write done; any other "rc" is a refused packet and a failed write.
TEST(ConnectorRpc, ARefusedWriteFails) {
  TProgramFolder folder;
  struct TCase {
    const char* What;
    std::optional<int> Rc; // none: the answer carries no "rc"
    std::int32_t Result;
  };
  const TCase cases[] = {
      {"taken", 0, 0},    {"no rc", std::nullopt, 0}, {"unreadable packet", 1, -1},
      {"no room: busy, try again", 2, VC_RESULT_BUSY}, {"negative", -7, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    testing_support::LogCapture log;
    TFakeGateway gateway;
    gateway.Server.RegisterFunction("write", [&c](TRpcFunction& f) {
      if (c.Rc) f.AddResult("rc", TRpcVariant(*c.Rc));
    });
    auto connector = std::make_shared<TChannelsConnectorRpc>();
    connector->SetSessionId(gateway.Sid);
    connector->Start();
    ASSERT_TRUE(connector->Initialized());
    EXPECT_EQ(connector->Write(1, "abc", 3), c.Result);
    EXPECT_EQ(log.Error->Has("refused by the gateway connector") ||
                  log.Main->Has("refused by the gateway connector"),
              c.Result != 0);
  }
}

// An application that finishes its manager from inside its data callback, while the library's
// server is delivering "read", destroys the connector and the server on that very thread.
TEST(ConnectorRpc, FinishingFromTheDataCallbackDuringReadIsSafe) {
  TProgramFolder folder;
  TFakeGateway gateway;
  static std::atomic<int> finished{0};
  VC_HANDLE mgr = InitClient(gateway.SessionData(), u"finisher");
  ASSERT_TRUE(gateway.Notify(VC_EVENT_CONNECTED));
  auto onData = [](VC_HANDLE m, std::int32_t, std::int32_t event, const void*, std::int32_t,
                   std::int32_t, std::int32_t) -> std::int32_t {
    if (event == VC_EVENT_DATA && VirtualChannelFinish(m) == 0) ++finished;
    return 0;
  };
  const std::int32_t channel = VirtualChannelOpen(mgr, u"print", onData);
  ASSERT_GT(channel, 0);
  ASSERT_TRUE(gateway.Read(PacketFor(mgr, "finisher", "print", VC_CMD_LINK)));
  ASSERT_TRUE(gateway.Read(PacketFor(mgr, "finisher", "print", VC_CMD_DATA, "bye")));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(VirtualChannelFinish(mgr), VC_RESULT_NO_MANAGER);

  // The process's server comes back for the next application manager.
  WaitForRetiredRpcServers();
  VC_HANDLE next = InitClient(gateway.SessionData(), u"next");
  ASSERT_TRUE(gateway.Notify(VC_EVENT_CONNECTED));
  EXPECT_EQ(EventCount(next, VC_EVENT_CONNECTED), 1);
  EXPECT_EQ(VirtualChannelFinish(next), 0);
}

// Two sources of one process share the process's server: a notify reaches both connectors, and
// a "read" reaches the manager it names whichever source it belongs to.
TEST(ConnectorRpc, TwoSourcesShareTheProcesssServer) {
  TProgramFolder folder;
  TFakeGateway gateway;
  VC_HANDLE first = InitClient(gateway.SessionData(), u"one");
  VC_HANDLE second = InitClient(gateway.SessionData(), u"two");
  ASSERT_TRUE(gateway.Notify(VC_EVENT_CONNECTED));
  EXPECT_EQ(EventCount(first, VC_EVENT_CONNECTED), 1);
  EXPECT_EQ(EventCount(second, VC_EVENT_CONNECTED), 1);
  const std::int32_t channel = VirtualChannelOpen(second, u"print", nullptr);
  ASSERT_TRUE(gateway.Read(PacketFor(second, "two", "print", VC_CMD_LINK)));
  ASSERT_TRUE(gateway.Read(PacketFor(second, "two", "print", VC_CMD_DATA, "2")));
  char byte = 0;
  EXPECT_EQ(VirtualChannelRead(second, channel, 2000, &byte, 1), 1);
  EXPECT_EQ(byte, '2');
  // The first source going does not take the server from the second.
  EXPECT_EQ(VirtualChannelFinish(first), 0);
  ASSERT_TRUE(gateway.Read(PacketFor(second, "two", "print", VC_CMD_DATA, "3")));
  EXPECT_EQ(VirtualChannelRead(second, channel, 2000, &byte, 1), 1);
  EXPECT_EQ(byte, '3');
  EXPECT_EQ(VirtualChannelFinish(second), 0);
}

// A program that loads the library, uses it and returns from main without unloading it exits
// promptly and cleanly, with or without finishing its manager first.
TEST(LibraryExit, ProgramsThatNeverUnloadTheLibraryExitCleanly) {
  TProgramFolder folder; // a library folder without a gateway connector
  const std::string library = (folder.Dir / PLATFORM_CHANNEL_LIBRARY).string();
  std::filesystem::copy_file(CHANNEL_LIBRARY, library);
  for (const char* mode : {"finish", "leave"}) {
    const auto result = testing_support::RunProgram(EXIT_PROBE, {library, mode}, {},
                                                    (folder.Dir / mode).string(), 60000);
    EXPECT_EQ(result.ExitCode, 0) << mode << "\n" << result.Err.substr(0, 4000);
  }
}
