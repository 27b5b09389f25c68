// Applications of a session reach a peer at the other end through the real road inside the
// session: channel library in client mode -> RPC -> the gateway connector program it starts ->
// WebSocket -> a peer standing for the Agent (hosting the channel library behind its tunnel,
// echoing every data packet).
#include "platform/guid.h"
#include "road_processes.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::WaitUntil;
using e2e_test::GatewayConnectorOf;

namespace {

std::string Scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / "connector_e2e_test";
  std::filesystem::create_directories(dir);
  return (dir / (name + "-" + std::to_string(::getpid()))).string();
}

std::string UniqueSession() {
  return "e2e" + platform::NewGuidString().substr(1, 8);
}

int Lines(const std::string& text, const std::string& prefix) {
  int count = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (text.compare(start, prefix.size(), prefix) == 0) ++count;
  return count;
}

// A process with its standard output in a file.
struct TProcess {
  explicit TProcess(const std::string& name) : Out(Scratch(name) + ".out") {}
  void Start(const std::string& program, const std::vector<std::string>& args) {
    Child.Start(program, args, {}, Out, Out + ".err");
  }
  std::string Output() const { return ReadFile(Out); }
  bool WaitForLine(const std::string& prefix, int count = 1) {
    return WaitUntil([&] { return Lines(Output(), prefix) >= count; });
  }
  std::string Out;
  ChildProcess Child;
};

struct TRoad {
  std::string Session = UniqueSession();
  TProcess Peer{"peer-" + Session};
  std::string Url;
  TRoad() {
    Peer.Start(WS_AGENT_PEER, {"--port", "0"});
    EXPECT_TRUE(Peer.WaitForLine("PORT ")) << ReadFile(Peer.Out + ".err");
    const std::string out = Peer.Output();
    Url = "http://127.0.0.1:" + out.substr(out.find("PORT ") + 5, out.find('\n') - 5);
    while (!Url.empty() && !std::isdigit(static_cast<unsigned char>(Url.back())))
      Url.pop_back();
  }
  std::unique_ptr<TProcess> App(const std::string& name, std::vector<std::string> args) {
    auto app = std::make_unique<TProcess>(name + "-" + Session);
    args.insert(args.begin(), {Session, Url});
    app->Start(CHANNEL_APP, args);
    return app;
  }
};

} // namespace

TEST(ConnectorRoad, DataBothWaysThenCloseUnlinksThePeer) {
  TRoad road;
  auto app = road.App("echo", {"echo", "1", "65536", "4194304"});
  EXPECT_EQ(app->Child.Wait(120000), 0) << app->Output() << ReadFile(app->Out + ".err");
  EXPECT_EQ(Lines(app->Output(), "ECHO "), 3) << app->Output();
  EXPECT_TRUE(road.Peer.WaitForLine("LINKED print"));
  EXPECT_EQ(Lines(road.Peer.Output(), "DATA print 4194304"), 1);
  // The application closed its channel: the relay unlinks the peer's.
  EXPECT_TRUE(road.Peer.WaitForLine("UNLINKED print")) << road.Peer.Output();
}

TEST(ConnectorRoad, ThreeApplicationsAtOnceEachGetTheirOwnPeer) {
  TRoad road;
  // Three applications linked at the same time: the peer's one channel and two further
  // instances the relay asked for.
  std::vector<std::unique_ptr<TProcess>> holders;
  for (int i = 0; i < 3; ++i)
    holders.push_back(road.App("hold" + std::to_string(i), {"hold"}));
  for (auto& app : holders)
    EXPECT_TRUE(app->WaitForLine("ECHO 4")) << app->Output() << ReadFile(app->Out + ".err");
  EXPECT_EQ(Lines(road.Peer.Output(), "INSTANCE print"), 2) << road.Peer.Output();
  EXPECT_EQ(Lines(road.Peer.Output(), "LINKED print"), 3) << road.Peer.Output();
  holders.clear();

  // Three at once with data of their own: nothing mixes.
  std::vector<std::unique_ptr<TProcess>> apps;
  for (int i = 0; i < 3; ++i)
    apps.push_back(road.App("three" + std::to_string(i), {"echo", "1000", "65536"}));
  for (auto& app : apps)
    EXPECT_EQ(app->Child.Wait(120000), 0) << app->Output() << ReadFile(app->Out + ".err");
}

TEST(ConnectorRoad, AKilledApplicationsPeerIsUnlinked) {
  TRoad road;
  auto app = road.App("killed", {"hold"});
  ASSERT_TRUE(app->WaitForLine("LINKED")) << app->Output() << ReadFile(app->Out + ".err");
  ASSERT_TRUE(road.Peer.WaitForLine("LINKED print"));
  app.reset(); // SIGKILL
  EXPECT_TRUE(road.Peer.WaitForLine("UNLINKED print")) << road.Peer.Output();
}

// The gateway connector killed under a linked application: the application hears of it, its
// writes fail cleanly, and the library starts a new gateway connector and links the channel again.
TEST(ConnectorRoad, AKilledGatewayConnectorIsStartedAgainAndTheChannelLinksAgain) {
  TRoad road;
  auto app = road.App("gwkilled", {"hold"});
  ASSERT_TRUE(app->WaitForLine("ECHO 4")) << app->Output() << ReadFile(app->Out + ".err");
  const pid_t gateway = GatewayConnectorOf(road.Session);
  ASSERT_GT(gateway, 0);
  ASSERT_EQ(::kill(gateway, SIGKILL), 0);
  EXPECT_TRUE(app->WaitForLine("DISCONNECTED")) << app->Output();
  EXPECT_TRUE(app->WaitForLine("WRITE -6")) << app->Output();
  EXPECT_TRUE(app->WaitForLine("ECHO 4", 2)) << app->Output();
  EXPECT_TRUE(WaitUntil([&] {
    const pid_t again = GatewayConnectorOf(road.Session);
    return again > 0 && again != gateway;
  }));
}
