// The gateway connector program as a real process. The test plays the applications' side with
// the RPC layer, as the channel library does ("connect"/"write" out, "read"/"notify" in), and
// ws_agent_peer plays the Agent, hosting the real channel library behind a WebSocket server.
#include "channels/common.h"
#include "ipc/rpc.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ostrel::TRpcClient;
using ostrel::TRpcFunction;
using ostrel::TRpcServer;
using ostrel::TRpcVariant;
using pylox::TFSChannelData;
using testing_support::ChildProcess;
using testing_support::WaitUntil;

constexpr int kWait = 20000; // bound of every wait for something that should happen

std::string Scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / "gw_connector_test";
  std::filesystem::create_directories(dir);
  return (dir / (name + "-" + std::to_string(::getpid()))).string();
}

std::string UniqueSession() {
  static std::atomic<int> counter{0};
  return "gwtest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break; // a line is complete only with its line break
    if (text.compare(start, end - start, line) == 0 ||
        text.compare(start, line.size() + 1, line + " ") == 0)
      ++count;
    start = end + 1;
  }
  return count;
}

// The Agent's stand-in, with its lines on standard output.
class TAgentPeer {
public:
  TAgentPeer() = default;
  TAgentPeer(const TAgentPeer&) = delete;
  TAgentPeer& operator=(const TAgentPeer&) = delete;
  ~TAgentPeer() {
    FProcess.reset();
    for (const std::string& file : FFiles)
      std::filesystem::remove(file);
  }

  void Start(int port = 0, const std::string& channels = "print") {
    FOut = Scratch("peer" + std::to_string(++FStarts)) + ".out";
    FFiles.insert(FFiles.end(), {FOut, FOut + ".err"});
    FProcess = std::make_unique<ChildProcess>();
    FProcess->Start(WS_AGENT_PEER, {"--port", std::to_string(port), "--channels", channels}, {},
                    FOut, FOut + ".err");
    ASSERT_TRUE(WaitUntil([&] { return CountLines(Output(), "PORT") == 1; }))
        << testing_support::ReadFile(FOut + ".err");
    const std::string out = Output();
    FPort = std::stoi(out.substr(out.find("PORT ") + 5));
  }
  void Kill() { FProcess.reset(); }
  std::string Output() const { return testing_support::ReadFile(FOut); }
  // Waits until the line (or a line starting with it and a blank) has appeared count times.
  bool WaitFor(const std::string& line, int count = 1) {
    return WaitUntil([&] { return CountLines(Output(), line) >= count; });
  }
  int Count(const std::string& line) const { return CountLines(Output(), line); }
  int Port() const { return FPort; }

private:
  std::unique_ptr<ChildProcess> FProcess;
  std::string FOut;
  std::vector<std::string> FFiles;
  int FPort = 0;
  int FStarts = 0;
};

class TGateway {
public:
  TGateway() = default;
  TGateway(const TGateway&) = delete;
  TGateway& operator=(const TGateway&) = delete;
  ~TGateway() {
    if (FOut.empty()) return;
    std::filesystem::remove(FOut + ".out");
    std::filesystem::remove(FOut + ".err");
  }

  void Start(const std::string& session, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"/sid:" + session};
    args.insert(args.end(), extra.begin(), extra.end());
    FOut = Scratch("gw-" + session);
    FProcess.Start(GW_CONNECTOR, args, {}, FOut + ".out", FOut + ".err");
  }
  int Wait(int timeoutMs) { return FProcess.Wait(timeoutMs); }
  std::string Errors() const { return testing_support::ReadFile(FOut + ".err"); }

private:
  ChildProcess FProcess;
  std::string FOut;
};

// One application as the gateway connector sees it: its RPC server "Pylox_RPCClient_<id>" and
// its RPC client to "Pylox_RPCServer_<session>".
class TApp {
public:
  struct TRead {
    std::uint32_t Mgr = 0;
    std::string Name;
    std::string Src;
    TFSChannelData Packet;
  };

  TApp(std::string srcId, const std::string& session, std::string sourceId = "app-source")
      : FSrcId(std::move(srcId)), FSession(session), FSourceId(std::move(sourceId)),
        FServer(std::make_unique<TRpcServer>("Pylox_RPCClient_" + FSrcId, false, false)),
        FClient(std::make_unique<TRpcClient>("Pylox_RPCServer_" + session, false)) {
    FServer->RegisterFunction("read", [this](TRpcFunction& f) { OnRead(f); });
    FServer->RegisterFunction("notify", [this](TRpcFunction& f) { OnNotify(f); });
    FServer->SetActive(true);
  }

  // "connect" as the library makes it: four strings, a 200 ms reply budget.
  bool Connect(const std::string& url) {
    TRpcFunction call("connect");
    call.AddParam("srcId", TRpcVariant(FSrcId));
    call.AddParam("netId", TRpcVariant("net"));
    call.AddParam("brkId", TRpcVariant("broker"));
    call.AddParam("url", TRpcVariant(url));
    if (!FClient->RpcCall(call, 200)) return false;
    ostrel::TRpcParam* rc = call.GetResult("rc");
    return rc != nullptr && rc->AsInteger() == 0;
  }
  // Retries until the gateway connector's server answers (it may still be starting).
  bool ConnectWhenUp(const std::string& url) {
    return WaitUntil([&] { return Connect(url); });
  }

  bool Write(std::uint32_t mgr, const std::string& name, std::uint32_t cmd,
             const std::string& data = {}) {
    TFSChannelData packet;
    packet.SessionId = FSession;
    packet.SourceId = FSourceId;
    packet.Name = name;
    packet.MgrHandle = mgr;
    packet.PacketNumber = ++FPacketNumber;
    packet.Origin = pylox::oriClient;
    packet.Cmd = cmd;
    packet.Data.assign(data.begin(), data.end());
    const std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
    TRpcFunction call("write");
    call.AddParam("mgr", TRpcVariant(mgr));
    call.AddBinaryParam("buffer", bytes.data(), bytes.size());
    call.AddParam("buflen", TRpcVariant(static_cast<int>(bytes.size())));
    return FClient->RpcCall(call, 15000);
  }

  // Waits for a "read" whose packet has this command and name; takes it and the reads before.
  bool WaitRead(std::uint32_t cmd, const std::string& name, TRead* got = nullptr) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(kWait), [&] {
      while (!FReads.empty()) {
        TRead read = std::move(FReads.front());
        FReads.pop_front();
        if (read.Packet.Cmd == cmd && read.Packet.Name == name) {
          if (got != nullptr) *got = std::move(read);
          return true;
        }
      }
      return false;
    });
  }
  bool WaitNotify(int event) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(kWait), [&] {
      while (!FNotifies.empty()) {
        const int next = FNotifies.front();
        FNotifies.pop_front();
        if (next == event) return true;
      }
      return false;
    });
  }
  // A new connection to the gateway connector that does not call "connect", as the library's
  // client renewed after a "notify" 3.
  void Renew() { FClient = std::make_unique<TRpcClient>("Pylox_RPCServer_" + FSession, false); }
  // The application's process goes: its RPC server stops listening.
  void Vanish() {
    FClient.reset();
    FServer.reset();
  }

private:
  void OnRead(TRpcFunction& f) {
    TRead read;
    read.Mgr = static_cast<std::uint32_t>(f.GetParams("mgr")->AsInteger());
    read.Name = f.GetParams("name")->AsString();
    read.Src = f.GetParams("src")->AsString();
    const std::string bytes = f.GetParams("buffer")->AsRawByteString();
    const std::size_t len = static_cast<std::size_t>(f.GetParams("buflen")->AsInteger());
    read.Packet = pylox::DecodePacket(bytes.data(), std::min(len, bytes.size()));
    {
      std::lock_guard guard(FLock);
      FReads.push_back(std::move(read));
    }
    FChanged.notify_all();
    f.AddResult("rc", TRpcVariant(0));
  }
  void OnNotify(TRpcFunction& f) {
    {
      std::lock_guard guard(FLock);
      FNotifies.push_back(f.GetParams("event")->AsInteger());
    }
    FChanged.notify_all();
    f.AddResult("rc", TRpcVariant(0));
  }

  const std::string FSrcId;
  const std::string FSession;
  const std::string FSourceId;
  std::uint32_t FPacketNumber = 0;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TRead> FReads;
  std::deque<int> FNotifies;
  std::unique_ptr<TRpcServer> FServer;
  std::unique_ptr<TRpcClient> FClient;
};

std::string Url(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string Bytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<char>((i * 131 + size) & 0xFF);
  return data;
}

TEST(GwConnector, LinksAChannelCarriesDataBothWaysAndFollowsTheAgent) {
  TAgentPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start());
  const std::string session = UniqueSession();
  TGateway gateway;
  gateway.Start(session);
  TApp app(std::to_string(::getpid()), session);
  ASSERT_TRUE(app.ConnectWhenUp(Url(peer.Port()))) << gateway.Errors();
  ASSERT_TRUE(app.WaitNotify(1));
  ASSERT_TRUE(peer.WaitFor("CONNECTED"));

  // The application's channel is linked to the Agent's.
  ASSERT_TRUE(app.Write(7, "print", VC_CMD_OPEN));
  TApp::TRead link;
  ASSERT_TRUE(app.WaitRead(VC_CMD_LINK, "print", &link));
  EXPECT_EQ(link.Mgr, 7u);
  EXPECT_EQ(link.Packet.MgrHandle, 7u);
  EXPECT_EQ(link.Packet.SourceId, "app-source");
  EXPECT_EQ(link.Src, "app-source");
  EXPECT_EQ(link.Name, "print");
  ASSERT_TRUE(peer.WaitFor("LINKED print"));

  // Data both ways: the peer echoes each packet.
  for (std::size_t size : {std::size_t{1}, std::size_t{64 * 1024}, std::size_t{4 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string data = Bytes(size);
    ASSERT_TRUE(app.Write(7, "print", VC_CMD_DATA, data));
    TApp::TRead echo;
    ASSERT_TRUE(app.WaitRead(VC_CMD_DATA, "print", &echo));
    EXPECT_EQ(echo.Mgr, 7u);
    EXPECT_EQ(echo.Packet.SourceId, "app-source");
    EXPECT_TRUE(std::string(echo.Packet.Data.begin(), echo.Packet.Data.end()) == data);
    EXPECT_TRUE(peer.WaitFor("DATA print " + std::to_string(size)));
  }

  // Closing unlinks the Agent's end, which then serves the next open.
  ASSERT_TRUE(app.Write(7, "print", VC_CMD_CLOSE));
  ASSERT_TRUE(peer.WaitFor("UNLINKED print"));
  ASSERT_TRUE(app.Write(8, "print", VC_CMD_OPEN));
  ASSERT_TRUE(app.WaitRead(VC_CMD_LINK, "print"));
  ASSERT_TRUE(peer.WaitFor("LINKED print", 2));

  // The Agent goes: the channel is unlinked and the application told; a new Agent on the same
  // port is found again and linked.
  const int port = peer.Port();
  peer.Kill();
  ASSERT_TRUE(app.WaitRead(VC_CMD_UNLINK, "print"));
  ASSERT_TRUE(app.WaitNotify(3));
  TAgentPeer second;
  ASSERT_NO_FATAL_FAILURE(second.Start(port));
  ASSERT_TRUE(app.WaitNotify(1));
  ASSERT_TRUE(app.WaitRead(VC_CMD_LINK, "print", &link));
  EXPECT_EQ(link.Mgr, 8u);
  ASSERT_TRUE(second.WaitFor("LINKED print"));
  ASSERT_TRUE(app.Write(8, "print", VC_CMD_DATA, "again"));
  ASSERT_TRUE(app.WaitRead(VC_CMD_DATA, "print"));

  // A renewed connection is recognised by the manager that writes through it.
  app.Renew();
  ASSERT_TRUE(app.Write(8, "print", VC_CMD_DATA, "renewed"));
  TApp::TRead echo;
  ASSERT_TRUE(app.WaitRead(VC_CMD_DATA, "print", &echo));
  EXPECT_EQ(std::string(echo.Packet.Data.begin(), echo.Packet.Data.end()), "renewed");
}

TEST(GwConnector, EachApplicationGetsItsOwnAgentChannelAndAGoneOneIsUnlinked) {
  TAgentPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start());
  const std::string session = UniqueSession();
  TGateway gateway;
  gateway.Start(session);
  // Three applications with the same manager handle; the first two also with the same source
  // id, as separate processes may well have.
  const std::string pid = std::to_string(::getpid());
  std::vector<std::unique_ptr<TApp>> apps;
  apps.push_back(std::make_unique<TApp>(pid + "a", session));
  apps.push_back(std::make_unique<TApp>(pid + "b", session));
  apps.push_back(std::make_unique<TApp>(pid + "c", session, "other-source"));
  for (auto& app : apps) {
    ASSERT_TRUE(app->ConnectWhenUp(Url(peer.Port())));
    ASSERT_TRUE(app->WaitNotify(1));
  }
  for (auto& app : apps)
    ASSERT_TRUE(app->Write(1, "print", VC_CMD_OPEN));
  for (auto& app : apps)
    ASSERT_TRUE(app->WaitRead(VC_CMD_LINK, "print"));
  EXPECT_EQ(peer.Count("INSTANCE print"), 2);
  EXPECT_TRUE(peer.WaitFor("LINKED print", 3));

  // Each one's data comes back to it alone.
  for (std::size_t i = 0; i < apps.size(); ++i)
    ASSERT_TRUE(apps[i]->Write(1, "print", VC_CMD_DATA, "app" + std::to_string(i)));
  for (std::size_t i = 0; i < apps.size(); ++i) {
    TApp::TRead echo;
    ASSERT_TRUE(apps[i]->WaitRead(VC_CMD_DATA, "print", &echo));
    EXPECT_EQ(std::string(echo.Packet.Data.begin(), echo.Packet.Data.end()),
              "app" + std::to_string(i));
  }

  // The second application's process goes: the Agent's channel it used is unlinked.
  EXPECT_EQ(peer.Count("UNLINKED"), 0);
  apps[1]->Vanish();
  EXPECT_TRUE(peer.WaitFor("UNLINKED print"));
  ASSERT_TRUE(apps[0]->Write(1, "print", VC_CMD_DATA, "still"));
  EXPECT_TRUE(apps[0]->WaitRead(VC_CMD_DATA, "print"));

  // A renewed connection (no "connect") is recognised by the one application whose manager
  // writes through it.
  apps[2]->Renew();
  ASSERT_TRUE(apps[2]->Write(1, "print", VC_CMD_DATA, "renewed"));
  TApp::TRead echo;
  ASSERT_TRUE(apps[2]->WaitRead(VC_CMD_DATA, "print", &echo));
  EXPECT_EQ(std::string(echo.Packet.Data.begin(), echo.Packet.Data.end()), "renewed");
}

TEST(GwConnector, OneGatewayConnectorPerSession) {
  const std::string session = UniqueSession();
  TGateway first;
  first.Start(session);
  TApp app(std::to_string(::getpid()), session);
  ASSERT_TRUE(app.ConnectWhenUp(""));

  TGateway second;
  second.Start(session);
  EXPECT_EQ(second.Wait(kWait), 3) << second.Errors();
  EXPECT_NE(second.Errors().find("already runs"), std::string::npos);
  EXPECT_TRUE(app.Connect(""));
}

TEST(GwConnector, EndsAfterTheIdleTimeWithoutClients) {
  const std::string session = UniqueSession();
  TGateway gateway;
  gateway.Start(session, {"/idle:2"});
  EXPECT_EQ(gateway.Wait(kWait), 0) << gateway.Errors();

  // While an application is connected it stays; once the application has gone, it ends.
  const std::string busy = UniqueSession();
  TGateway served;
  served.Start(busy, {"/idle:1"});
  TApp app(std::to_string(::getpid()), busy);
  ASSERT_TRUE(app.ConnectWhenUp(""));
  EXPECT_EQ(served.Wait(3000), -1);
  app.Vanish();
  EXPECT_EQ(served.Wait(kWait), 0) << served.Errors();
}

TEST(GwConnector, RefusesABadCommandLine) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {{}, "session id is missing"},
      {{"/sid:"}, "session id is missing"},
      {{"/sid:x", "/idle:soon"}, "bad idle time"},
      {{"/sid:x", "--verbose"}, "unknown option"},
  };
  for (const TCase& c : cases) {
    const std::string scratch = Scratch("usage");
    const auto result = testing_support::RunProgram(GW_CONNECTOR, c.Args, {}, scratch);
    std::filesystem::remove(scratch + ".out");
    std::filesystem::remove(scratch + ".err");
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_NE(result.Err.find(c.Message), std::string::npos) << result.Err;
  }
}

} // namespace
