// The gateway connector program as a real process. The test plays the applications' side with
// the RPC layer, as the channel library does ("connect"/"write" out, "read"/"notify" in), and
// ws_agent_peer plays the Agent, hosting the real channel library behind a WebSocket server.
#include "gw_test_app.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using gateway_test::kWait;
using gateway_test::TApp;
using testing_support::ChildProcess;
using testing_support::WaitUntil;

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
  // Stops the process without ending it, and lets it go on: an Agent that reads nothing.
  void Stop() { ::kill(FProcess->Pid(), SIGSTOP); }
  void Continue() { ::kill(FProcess->Pid(), SIGCONT); }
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
  void Signal(int signal) { ::kill(FProcess.Pid(), signal); }
  std::string Errors() const { return testing_support::ReadFile(FOut + ".err"); }
  // Threads of the process now.
  int Threads() const {
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(FProcess.Pid()) + "/task",
                                                error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
      ++count;
    return count;
  }

private:
  ChildProcess FProcess;
  std::string FOut;
};

// An application in a process of its own (gw_app_peer), killed when the object goes.
class TAppProcess {
public:
  explicit TAppProcess(const std::vector<std::string>& args) {
    static std::atomic<int> counter{0};
    FOut = Scratch("app" + std::to_string(++counter));
    FProcess.Start(GW_APP_PEER, args, {}, FOut + ".out", FOut + ".err");
  }
  TAppProcess(const TAppProcess&) = delete;
  TAppProcess& operator=(const TAppProcess&) = delete;
  ~TAppProcess() {
    FProcess.Kill();
    std::filesystem::remove(FOut + ".out");
    std::filesystem::remove(FOut + ".err");
  }
  bool Said(const std::string& line) const {
    return CountLines(testing_support::ReadFile(FOut + ".out"), line) > 0;
  }
  bool WaitFor(const std::string& line) {
    return WaitUntil([&] { return Said(line); });
  }
  // SIGKILL, as a crash ends it; Kill() also waits for it to be gone.
  void Signal() { ::kill(FProcess.Pid(), SIGKILL); }
  void Kill() { FProcess.Kill(); }

private:
  ChildProcess FProcess;
  std::string FOut;
};

// Milliseconds since start.
long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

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

// An application whose "read" hangs holds one call of its link; when its process dies, that call
// ends at once and its channel is unlinked, instead of after the call's 15 seconds. One that is
// alive but does not answer is given up once the call's time-out has passed. Another application
// is served all along.
TEST(GwConnector, ADeadOrHangingApplicationIsGivenUpWhileOthersAreServed) {
  TAgentPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start());
  const std::string session = UniqueSession();
  TGateway gateway;
  gateway.Start(session);
  const std::string pid = std::to_string(::getpid());
  TApp served(pid + "s", session);
  ASSERT_TRUE(served.ConnectWhenUp(Url(peer.Port())));
  ASSERT_TRUE(served.WaitNotify(1));
  ASSERT_TRUE(served.Write(1, "print", VC_CMD_OPEN));
  ASSERT_TRUE(served.WaitRead(VC_CMD_LINK, "print"));

  // Two applications whose first echo hangs in their "read", two more echoes queued behind it.
  TAppProcess dying({"hang", session, pid + "d", Url(peer.Port())});
  TAppProcess hanging({"hang", session, pid + "h", Url(peer.Port())});
  ASSERT_TRUE(dying.WaitFor("HELD"));
  ASSERT_TRUE(hanging.WaitFor("HELD"));
  const auto hangingSince = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.WaitFor("LINKED print", 3));
  ASSERT_TRUE(served.Write(1, "print", VC_CMD_DATA, "meanwhile"));
  ASSERT_TRUE(served.WaitRead(VC_CMD_DATA, "print"));

  const auto killed = std::chrono::steady_clock::now();
  dying.Kill();
  ASSERT_TRUE(WaitUntil([&] { return peer.Count("UNLINKED print") >= 1; }, 5000))
      << "not unlinked " << MsSince(killed) << " ms after the kill";
  EXPECT_EQ(peer.Count("UNLINKED print"), 1);
  ASSERT_TRUE(served.Write(1, "print", VC_CMD_DATA, "after the death"));
  ASSERT_TRUE(served.WaitRead(VC_CMD_DATA, "print"));

  // The hanging one goes once its call has waited out the call time-out.
  ASSERT_TRUE(WaitUntil([&] { return peer.Count("UNLINKED print") >= 2; }, 30000))
      << "not unlinked " << MsSince(hangingSince) << " ms after its read began to hang";
  EXPECT_GE(MsSince(hangingSince), 14000);
  ASSERT_TRUE(served.Write(1, "print", VC_CMD_DATA, "after the hang"));
  ASSERT_TRUE(served.WaitRead(VC_CMD_DATA, "print"));
  EXPECT_EQ(peer.Count("UNLINKED print"), 2);
}

// Applications killed while their writes wait for a link that does not carry them away (the
// Agent reads nothing): the gateway connector takes a new application at once, the calls of the
// dead ones end, and their threads go.
TEST(GwConnector, ManyApplicationsKilledWhileTheirWritesWaitThenANewOneLinksAtOnce) {
  TAgentPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start());
  const std::string session = UniqueSession();
  TGateway gateway;
  gateway.Start(session);
  const std::string pid = std::to_string(::getpid());
  TApp first(pid + "first", session);
  ASSERT_TRUE(first.ConnectWhenUp(Url(peer.Port())));
  const int idleThreads = gateway.Threads();

  constexpr int kApps = 40;
  const std::string go = Scratch("go");
  std::filesystem::remove(go);
  std::vector<std::unique_ptr<TAppProcess>> apps;
  for (int i = 0; i < kApps; ++i)
    apps.push_back(std::make_unique<TAppProcess>(std::vector<std::string>{
        "flood", session, pid + "f" + std::to_string(i), Url(peer.Port()), "1048576", go}));
  // Forty processes starting at once on a busy machine take their time.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& app : apps)
          if (!app->Said("LINKED")) return false;
        return true;
      },
      90000));
  // The Agent stops reading, then they all write: the link's backlog fills and every write
  // waits for room.
  peer.Stop();
  { std::ofstream(go).put('1'); }
  std::this_thread::sleep_for(3s);
  std::filesystem::remove(go);
  for (auto& app : apps)
    app->Signal();
  const auto killed = std::chrono::steady_clock::now();
  for (auto& app : apps)
    app->Kill();

  // Once the dead ones have been found (the server looks at least once a second), a new
  // application connects as the library does (200 ms a try) and is answered at once, while the
  // dead ones' writes are still waiting for room.
  std::this_thread::sleep_for(1500ms);
  TApp late(pid + "late", session);
  ASSERT_TRUE(WaitUntil([&] { return late.Connect(Url(peer.Port())); }, 3000))
      << "no connection " << MsSince(killed) << " ms after the kill";
  peer.Continue();
  ASSERT_TRUE(late.WaitNotify(1));
  ASSERT_TRUE(late.Write(1, "print", VC_CMD_OPEN));
  ASSERT_TRUE(late.WaitRead(VC_CMD_LINK, "print"));
  ASSERT_TRUE(late.Write(1, "print", VC_CMD_DATA, "late"));
  ASSERT_TRUE(late.WaitRead(VC_CMD_DATA, "print"));

  // What the dead applications cost is released: back to about the threads of two applications.
  EXPECT_TRUE(WaitUntil([&] { return gateway.Threads() <= idleThreads + 6; }, 10000))
      << gateway.Threads() << " threads, " << idleThreads << " with one application";
}

// An Agent that reads nothing: the packets taken over fill the queue to the link, the next
// "write" waits for room and is then refused with an answer the application sees. Once the
// Agent reads again, exactly the packets taken arrive, each once and in order, and writing works
// again.
TEST(GwConnector, AWriteFindingTheQueueFullIsRefusedAndNothingTakenIsLost) {
  TAgentPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start());
  const std::string session = UniqueSession();
  TGateway gateway;
  gateway.Start(session);
  TApp app(std::to_string(::getpid()), session);
  ASSERT_TRUE(app.ConnectWhenUp(Url(peer.Port())));
  ASSERT_TRUE(app.WaitNotify(1));
  ASSERT_TRUE(app.Write(3, "print", VC_CMD_OPEN));
  ASSERT_TRUE(app.WaitRead(VC_CMD_LINK, "print"));

  constexpr std::size_t kPacket = 1 << 20;
  auto numbered = [&](int index) {
    std::string data = Bytes(kPacket);
    const std::string label = "#" + std::to_string(index) + "#";
    data.replace(0, label.size(), label);
    return data;
  };
  peer.Stop();
  int taken = 0;
  int refusal = -2;
  // The queue holds 32 MiB besides what the sockets hold: far fewer than this many packets.
  for (int i = 0; i < 400; ++i) {
    // A caller's time-out of 2.5 s: it waits 2 s for room, and the Agent, which answers no
    // ping while stopped, is not stopped long enough to lose the link meanwhile.
    const int rc = app.WriteRc(3, "print", VC_CMD_DATA, numbered(i), 2500);
    if (rc != 0) {
      refusal = rc;
      break;
    }
    ++taken;
  }
  peer.Continue();
  EXPECT_EQ(refusal, 2) << "after " << taken << " packets taken";
  EXPECT_GE(taken, 32);

  for (int i = 0; i < taken; ++i) {
    TApp::TRead echo;
    ASSERT_TRUE(app.WaitRead(VC_CMD_DATA, "print", &echo)) << "echo " << i << " of " << taken;
    const std::string data(echo.Packet.Data.begin(), echo.Packet.Data.end());
    ASSERT_TRUE(data == numbered(i)) << "echo " << i << " is " << data.substr(0, 8);
  }
  // The refused packet never went: the next echo is that of the next packet taken.
  ASSERT_TRUE(app.Write(3, "print", VC_CMD_DATA, "after"));
  TApp::TRead echo;
  ASSERT_TRUE(app.WaitRead(VC_CMD_DATA, "print", &echo));
  EXPECT_EQ(std::string(echo.Packet.Data.begin(), echo.Packet.Data.end()), "after");
  EXPECT_EQ(peer.Count("DATA print " + std::to_string(kPacket)), taken);
}

// Copies of one program share their source id and manager handles: a connection that one of them
// renewed without "connect" cannot be told apart, and its packets never go out as the other's.
TEST(GwConnector, ARenewedConnectionIsNotTakenForAnotherCopyOfTheSameProgram) {
  TAgentPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.Start());
  const std::string session = UniqueSession();
  TGateway gateway;
  gateway.Start(session);
  const std::string pid = std::to_string(::getpid());
  TApp linked(pid + "a", session);
  TApp renewed(pid + "b", session);
  for (TApp* app : {&linked, &renewed}) {
    ASSERT_TRUE(app->ConnectWhenUp(Url(peer.Port())));
    ASSERT_TRUE(app->WaitNotify(1));
  }
  ASSERT_TRUE(linked.Write(1, "print", VC_CMD_OPEN));
  ASSERT_TRUE(linked.WaitRead(VC_CMD_LINK, "print"));

  renewed.Renew();
  renewed.Write(1, "print", VC_CMD_DATA, "from b");
  ASSERT_TRUE(linked.Write(1, "print", VC_CMD_DATA, "from a"));
  TApp::TRead echo;
  ASSERT_TRUE(linked.WaitRead(VC_CMD_DATA, "print", &echo));
  EXPECT_EQ(std::string(echo.Packet.Data.begin(), echo.Packet.Data.end()), "from a");
  EXPECT_EQ(peer.Count("DATA print"), 1);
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

// A stop request ends it from its loop as the idle time does: exit code 0, and the session's
// marker released, so the next gateway connector of the session starts and serves at once.
TEST(GwConnector, AStopRequestEndsItInOrder) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const std::string session = UniqueSession();
    TGateway gateway;
    gateway.Start(session);
    TApp app(std::to_string(::getpid()), session);
    ASSERT_TRUE(app.ConnectWhenUp(""));
    gateway.Signal(signal);
    EXPECT_EQ(gateway.Wait(kWait), 0) << gateway.Errors();

    TGateway next;
    next.Start(session);
    TApp again(std::to_string(::getpid()) + "n", session);
    EXPECT_TRUE(again.ConnectWhenUp(""));
    EXPECT_EQ(next.Wait(500), -1) << next.Errors(); // serving, not "already runs"
  }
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
