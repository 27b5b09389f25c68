// The whole road through real processes and a real browser: an application of the session
// (channel_app, in client mode, with the gateway connector its library starts) talks on the
// channel "print" through the gateway, the relay page running in headless Chromium and the Agent,
// to a plug-in that echoes. Then each moving part goes and comes back in turn (the page, the
// Agent, the gateway connector) and the road must work again every time.
#include "support/child_process.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::WaitUntil;

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "e2e_browser_road_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

int FreePort() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The number after prefix in the file's text, once it is there; 0 when it did not come in time.
int WaitForNumberAfter(const fs::path& file, const std::string& prefix) {
  int number = 0;
  WaitUntil(
      [&] {
        const std::string text = ReadFile(file.string());
        const std::size_t at = text.find(prefix);
        if (at == std::string::npos) return false;
        number = std::atoi(text.c_str() + at + prefix.size());
        return number > 0;
      },
      30000);
  return number;
}

// The body of a GET answered by the gateway; empty when it did not answer.
std::string HttpGet(int port, const std::string& target) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  if (!socket.waitForConnected(5000)) return {};
  socket.write(QByteArray::fromStdString(
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  QByteArray answer;
  while (socket.state() != QAbstractSocket::UnconnectedState && socket.waitForReadyRead(5000))
    answer += socket.readAll();
  answer += socket.readAll();
  return answer.toStdString();
}

// Processes whose command line is exactly these arguments.
std::vector<pid_t> ProcessesWithCommandLine(const std::vector<std::string>& args) {
  std::string wanted;
  for (const std::string& arg : args)
    wanted += arg + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile((entry.path() / "cmdline").string()) == wanted)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

class BrowserRoad : public ::testing::Test {
protected:
  void SetUp() override {
    App();
    FSession = "road" + std::to_string(::getpid());
    FDir = fs::temp_directory_path() / ("solvanta-road-" + FSession);
    fs::remove_all(FDir);
    fs::create_directories(FDir / "agent");
    fs::create_directories(FDir / "config" / "Solvanta");
    // The Agent as installed: program, channel library and a plug-in serving "print" that
    // echoes, in a folder of their own.
    for (const fs::path& file :
         {fs::path(AGENT_PROGRAM), fs::path(CHANNEL_LIBRARY), fs::path(ECHO_PRINT_PLUGIN)})
      fs::copy_file(file, FDir / "agent" / file.filename());
    std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini")
        << "[WS]\nPort=" << FreePort() << "\n";
  }

  void TearDown() override {
    if (FBrowser) StopBrowser();
    for (ChildProcess* child : {FAgent.get(), FGateway.get()}) {
      if (child == nullptr) continue;
      ::kill(child->Pid(), SIGTERM);
      child->Wait(20000);
    }
    // The gateway connector would end after its idle time; it is not left waiting for that.
    for (pid_t pid : ProcessesWithCommandLine({GW_CONNECTOR, "/sid:" + FSession}))
      ::kill(pid, SIGTERM);
    if (!HasFailure()) fs::remove_all(FDir);
  }

  std::map<std::string, std::string> Env() const {
    return {{"XDG_CONFIG_HOME", (FDir / "config").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()}};
  }
  fs::path Out(const std::string& name) const { return FDir / (name + ".out"); }

  void StartGateway() {
    FGateway = std::make_unique<ChildProcess>();
    FGateway->Start(GATEWAY_PROGRAM, {"--port", "0"}, Env(), Out("gateway").string(),
                    (FDir / "gateway.err").string());
    FGatewayPort = WaitForNumberAfter(Out("gateway"), "Gateway listening at http://127.0.0.1:");
    ASSERT_GT(FGatewayPort, 0) << ReadFile((FDir / "gateway.err").string());
  }

  void StartAgent(const std::string& name) {
    FAgent = std::make_unique<ChildProcess>();
    FAgent->Start((FDir / "agent" / "Solvanta.Channels.Agent").string(), {}, Env(),
                  Out(name).string(), (FDir / (name + ".err")).string());
    FAgentPort = WaitForNumberAfter(Out(name), "Server started at ");
    ASSERT_GT(FAgentPort, 0) << ReadFile((FDir / (name + ".err")).string());
  }

  void StopAgent() {
    ::kill(FAgent->Pid(), SIGTERM);
    ASSERT_EQ(FAgent->Wait(20000), 0);
    FAgent.reset();
  }

  void StartBrowser(const std::string& name) {
    FBrowser = std::make_unique<ChildProcess>();
    const std::string url = "http://127.0.0.1:" + std::to_string(FGatewayPort) +
                            "/relay?sessionid=" + FSession +
                            "&agentport=" + std::to_string(FAgentPort);
    FBrowser->Start(BROWSER_RELAY, {url, (FDir / ("profile-" + name)).string()}, Env(),
                    Out(name).string(), (FDir / (name + ".err")).string());
  }

  void StopBrowser() {
    ::kill(FBrowser->Pid(), SIGTERM);
    EXPECT_EQ(FBrowser->Wait(30000), 0);
    FBrowser.reset();
  }

  // One application run: writes each size on "print" and reads the echo back whole.
  void EchoThroughTheRoad(const std::string& name) {
    const auto result = testing_support::RunProgram(
        CHANNEL_APP,
        {FSession, "http://127.0.0.1:" + std::to_string(FGatewayPort) + "/", "echo", "1", "1000",
         "300000"},
        Env(), (FDir / name).string(), 120000);
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
    EXPECT_NE(result.Out.find("ECHO 1\nECHO 1000\nECHO 300000\n"), std::string::npos) << result.Out;
  }

  std::string FSession;
  fs::path FDir;
  std::unique_ptr<ChildProcess> FGateway;
  std::unique_ptr<ChildProcess> FAgent;
  std::unique_ptr<ChildProcess> FBrowser;
  int FGatewayPort = 0;
  int FAgentPort = 0;
};

TEST_F(BrowserRoad, CarriesAChannelBothWaysAndComesBackAfterEachPartRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartAgent("agent1"));
  StartBrowser("browser1");
  {
    SCOPED_TRACE("first road");
    EchoThroughTheRoad("app1");
  }
  // The gateway saw both links of the session and what passed.
  const std::string status = HttpGet(FGatewayPort, "/");
  EXPECT_NE(status.find("<tr><td>" + FSession + "</td><td>linked</td><td>linked</td>"),
            std::string::npos)
      << status;

  {
    SCOPED_TRACE("page closed and opened again");
    StopBrowser();
    StartBrowser("browser2");
    EchoThroughTheRoad("app2");
  }
  {
    SCOPED_TRACE("Agent restarted");
    ASSERT_NO_FATAL_FAILURE(StopAgent());
    ASSERT_NO_FATAL_FAILURE(StartAgent("agent2"));
    EchoThroughTheRoad("app3");
  }
  {
    SCOPED_TRACE("gateway connector restarted");
    const auto connectors = ProcessesWithCommandLine({GW_CONNECTOR, "/sid:" + FSession});
    ASSERT_EQ(connectors.size(), 1u);
    ::kill(connectors.front(), SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return ::kill(connectors.front(), 0) != 0; }));
    // The application's library starts a new one.
    EchoThroughTheRoad("app4");
  }
}

} // namespace
