// Solvanta.Channels.Gateway as a process: its command line, a port it cannot have, and a stop
// request that closes its links before it ends.
#include "gateway_test_support.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#include <QTcpServer>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using gateway_test::Pump;
using testing_support::ReadFile;

// Runs the gateway program as a child process and judges it from outside, by its exit code, its
// two output streams and one real WebSocket link. Runs that should fail go through Run, which
// returns once the program has ended. The run that should listen uses ChildProcess, so that the
// test can read the printed port, connect and send a signal while the program lives. SetUp makes
// the scratch directory that output files and environment point into, so it must come before
// either is used.
class GatewayProgram : public ::testing::Test {
protected:
  void SetUp() override {
    // The Qt sockets in these tests need an application object; App creates it on the first call
    // and returns the same one afterwards.
    gateway_test::App();
    FDir = fs::temp_directory_path() / ("solvanta-gwprog-" + std::to_string(::getpid()));
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  testing_support::RunResult Run(const std::vector<std::string>& args) {
    return testing_support::RunProgram(GATEWAY_PROGRAM, args, Env(), (FDir / "run").string(),
                                       20000);
  }
  std::map<std::string, std::string> Env() const {
    // Names a file that no test creates, in a directory that SetUp has just emptied.
    return {{"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()}};
  }

  fs::path FDir;
};

TEST_F(GatewayProgram, RefusesBadCommandLines) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  };
  // 65536 is one above the highest port, and the lone --port ends the command line where its value
  // should stand.
  const TCase cases[] = {
      {{"--port", "http"}, "bad port: http"},
      {{"--port", "65536"}, "bad port: 65536"},
      {{"--port", "-1"}, "bad port: -1"},
      {{"--port"}, "--port needs a value"},
      {{"--bind", "localhost.example"}, "bad bind address: localhost.example"},
      {{"--verbose"}, "unknown option: --verbose"},
  };
  for (const TCase& c : cases) {
    const auto result = Run(c.Args);
    // Code 2 marks a bad command line; a port that is taken gives 1.
    EXPECT_EQ(result.ExitCode, 2) << c.Says;
    EXPECT_NE(result.Err.find(c.Says), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("Usage: "), std::string::npos);
    EXPECT_EQ(result.Out, "");
  }
}

TEST_F(GatewayProgram, SaysSoWhenThePortIsTaken) {
  QTcpServer taken;
  // Port 0 lets the system pick a free port, and taken holds it until the test ends.
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  const auto result = Run({"--port", std::to_string(taken.serverPort())});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Err.find("cannot listen at 127.0.0.1:" + std::to_string(taken.serverPort())),
            std::string::npos)
      << result.Err;
  EXPECT_EQ(result.Out, "");
}

TEST_F(GatewayProgram, ListensOnLoopbackAndStopsOnRequestClosingItsLinks) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    testing_support::ChildProcess gateway;
    const std::string out = (FDir / "gw.out").string();
    gateway.Start(GATEWAY_PROGRAM, {"--port", "0"}, Env(), out, (FDir / "gw.err").string());
    const std::string prefix = "Gateway listening at http://127.0.0.1:";
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      const std::string text = ReadFile(out);
      // Waits for the whole line, as a read in the middle of a write could cut the port number
      // short.
      return text.find('\n') != std::string::npos;
    })) << ReadFile((FDir / "gw.err").string());
    const std::string line = ReadFile(out);
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // stoi stops at the slash, so "40123/" gives 40123; rebuilding the line from that number then
    // shows that nothing else was printed.
    const int port = std::stoi(line.substr(prefix.size()));
    EXPECT_EQ(line, prefix + std::to_string(port) + "/\n");

    QWebSocket link;
    bool connected = false;
    bool disconnected = false;
    QObject::connect(&link, &QWebSocket::connected, [&] { connected = true; });
    QObject::connect(&link, &QWebSocket::disconnected, [&] { disconnected = true; });
    link.open(QUrl(QString("ws://127.0.0.1:%1/?sessionid=P").arg(port)));
    // Waiting for either outcome makes a refused link fail at once instead of using up Pump's
    // time.
    ASSERT_TRUE(Pump([&] { return connected || disconnected; }) && connected);

    ::kill(gateway.Pid(), stopSignal);
    EXPECT_TRUE(Pump([&] { return disconnected; }));
    // This code comes from a close frame, so the gateway said goodbye and did not just drop the
    // connection.
    EXPECT_EQ(link.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(gateway.Wait(20000), 0);
  }
}

} // namespace
