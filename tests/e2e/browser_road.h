// Shared by the road tests through the reference gateway and headless Chromium: a folder of the
// test's own with the Agent laid out as installed, the gateway, the Agent and the relay page as
// processes, and the gateway connector of the session found by its command line.
#pragma once

#include "support/child_process.h"
#include "support/process_output.h"
#include "support/relay_session.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace browser_road {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ProcessesWithCommandLine;
using testing_support::ReadFile;
using testing_support::WaitForNumberAfter;
using testing_support::WaitUntil;

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "e2e_browser_road_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

inline int FreePort() {
  QTcpServer probe;
  return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The whole answer (head and body) to a GET of the gateway on loopback; empty when it did not
// answer. With the admin token the status page shows the full view.
inline std::string HttpGet(int port, const std::string& target, const std::string& adminToken = {}) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  if (!socket.waitForConnected(5000)) return {};
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!adminToken.empty()) head += "Authorization: Bearer " + adminToken + "\r\n";
  socket.write(QByteArray::fromStdString(head + "\r\n"));
  QByteArray answer;
  while (socket.state() != QAbstractSocket::UnconnectedState && socket.waitForReadyRead(5000))
    answer += socket.readAll();
  answer += socket.readAll();
  return answer.toStdString();
}

using testing_support::LineValue;

// The value of a JavaScript expression evaluated in the relay page through Chromium's DevTools
// protocol on 127.0.0.1:devtoolsPort (returned by value, so it must be JSON-like); undefined while
// the page cannot be reached.
inline QJsonValue EvaluateInPage(int devtoolsPort, const QString& expression) {
  const std::string list = HttpGet(devtoolsPort, "/json/list");
  const std::size_t body = list.find("\r\n\r\n");
  if (body == std::string::npos) return QJsonValue(QJsonValue::Undefined);
  QString target;
  for (const QJsonValue& entry :
       QJsonDocument::fromJson(QByteArray::fromStdString(list.substr(body + 4))).array()) {
    const QJsonObject page = entry.toObject();
    if (page.value("type").toString() == "page" && page.value("url").toString().contains("/relay"))
      target = page.value("webSocketDebuggerUrl").toString();
  }
  if (target.isEmpty()) return QJsonValue(QJsonValue::Undefined);
  QWebSocket socket;
  QJsonValue value(QJsonValue::Undefined);
  bool answered = false;
  QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
    const QJsonObject reply = QJsonDocument::fromJson(text.toUtf8()).object();
    if (reply.value("id").toInt() != 1) return;
    answered = true;
    value = reply.value("result").toObject().value("result").toObject().value("value");
  });
  QObject::connect(&socket, &QWebSocket::connected, [&] {
    socket.sendTextMessage(QString::fromUtf8(
        QJsonDocument(QJsonObject{{"id", 1},
                                  {"method", "Runtime.evaluate"},
                                  {"params", QJsonObject{{"expression", expression},
                                                         {"returnByValue", true}}}})
            .toJson(QJsonDocument::Compact)));
  });
  socket.open(QUrl(target));
  WaitUntil([&] { QCoreApplication::processEvents(); return answered; }, 5000);
  return value;
}

// What the relay page shows (its links' states, its explanation, its notes on ports, whether it
// is a secure context), read from the page itself through Chromium's DevTools protocol on
// 127.0.0.1:devtoolsPort; an empty object while it cannot be read.
inline QJsonObject PageState(int devtoolsPort) {
  const QJsonValue text = EvaluateInPage(
      devtoolsPort,
      "JSON.stringify({secure: window.isSecureContext, "
      "gateway: document.getElementById('gateway-state').textContent, "
      "agent: document.getElementById('agent-state').textContent, "
      "explanation: document.getElementById('explanation').textContent, "
      "notes: document.getElementById('agent-notes').textContent})");
  return QJsonDocument::fromJson(text.toString().toUtf8()).object();
}

class TBrowserRoad : public ::testing::Test {
protected:
  // agentFiles: the Agent program, the channel library and the plug-ins, copied into one folder
  // as installed; agentEnv: what the Agent needs beyond its configuration folder.
  void Prepare(const std::vector<fs::path>& agentFiles,
               const std::map<std::string, std::string>& agentEnv = {}) {
    App();
    FSession = "road" + std::to_string(::getpid());
    FDir = fs::temp_directory_path() /
           ("solvanta-road-" + FSession + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir / "agent");
    fs::create_directories(FDir / "config" / "Solvanta");
    for (const fs::path& file : agentFiles)
      fs::copy_file(file, FDir / "agent" / file.filename());
    std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini")
        << "[WS]\nPort=" << FreePort() << "\n";
    FAgentEnv = Env();
    for (const auto& [name, value] : agentEnv)
      FAgentEnv[name] = value;
  }

  void TearDown() override {
    if (FBrowser) StopBrowser();
    for (ChildProcess* child : {FAgent.get(), FGateway.get()}) {
      if (child == nullptr) continue;
      ::kill(child->Pid(), SIGTERM);
      child->Wait(20000);
    }
    // The gateway connector would end after its idle time; it is not left waiting for that.
    for (pid_t pid : ProcessesWithCommandLine({FConnectorProgram, "/sid:" + FSession}))
      ::kill(pid, SIGTERM);
    if (!HasFailure()) fs::remove_all(FDir);
  }

  std::map<std::string, std::string> Env() const {
    return {{"XDG_CONFIG_HOME", (FDir / "config").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()}};
  }
  fs::path Out(const std::string& name) const { return FDir / (name + ".out"); }
  // The gateway connector's address of the session, with its secret (what the session's
  // settings carry as url=).
  std::string GatewayUrl() const { return FConnectorUrl; }

  // The gateway on a port of its own with its state in the test's folder, and the session made
  // there as the session host makes it: the page's and the connector's addresses come from
  // "session new". extraArgs: --bind, --cert/--key; host: the address the gateway is reached
  // by (in its listening line and its public address).
  void StartGateway(const std::vector<std::string>& extraArgs = {},
                    const std::string& host = "127.0.0.1") {
    const bool secure =
        std::find(extraArgs.begin(), extraArgs.end(), "--cert") != extraArgs.end();
    const std::string scheme = secure ? "https" : "http";
    std::vector<std::string> args = {"--port", "0", "--state", (FDir / "state").string()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    FGateway = std::make_unique<ChildProcess>();
    StartWith(*FGateway, FGatewayLauncher, GATEWAY_PROGRAM, args, Env(), "gateway");
    FGatewayPort =
        WaitForNumberAfter(Out("gateway"), "Gateway listening at " + scheme + "://" + host + ":");
    ASSERT_GT(FGatewayPort, 0) << ReadFile((FDir / "gateway.err").string());
    const std::string origin = scheme + "://" + host + ":" + std::to_string(FGatewayPort);
    const auto made = testing_support::RunProgram(
        GATEWAY_PROGRAM,
        {"session", "new", "--id", FSession, "--state", (FDir / "state").string(), "--public-url",
         origin + "/"},
        Env(), (FDir / "session-new").string(), 30000);
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    FConnectorUrl = LineValue(made.Out, "connector");
    FPageUrl = LineValue(made.Out, "page");
    ASSERT_EQ(FConnectorUrl.rfind(origin + "/?secret=", 0), 0u);
    ASSERT_EQ(FPageUrl.rfind(origin + "/relay?sessionid=" + FSession + "#secret=", 0), 0u);
    FAdminToken = ReadFile((FDir / "state" / "admin.token").string());
    while (!FAdminToken.empty() && (FAdminToken.back() == '\n' || FAdminToken.back() == '\r'))
      FAdminToken.pop_back();
    // The user allowed the relay page's origin (the gateway's address) before the Agent starts.
    std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini", std::ios::app)
        << "AllowedOrigins=" << origin << "\n";
  }

  // Starts program under the launcher (a program and its first arguments, e.g. "ip netns exec
  // NAME", that ends by executing the rest), else directly; output in the test's folder.
  void StartWith(ChildProcess& child, const std::vector<std::string>& launcher,
                 const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& name) {
    if (launcher.empty()) {
      child.Start(program, args, env, Out(name).string(), (FDir / (name + ".err")).string());
      return;
    }
    std::vector<std::string> all(launcher.begin() + 1, launcher.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    child.Start(launcher.front(), all, env, Out(name).string(), (FDir / (name + ".err")).string());
  }

  // The full status page of the gateway (on loopback).
  std::string GatewayStatus() const { return HttpGet(FGatewayPort, "/", FAdminToken); }

  // The page's address with the Agent's port added to its query; the secret stays in the
  // fragment, after it.
  std::string PageUrlWithAgentPort() const {
    return testing_support::PageUrlWithAgentPort(FPageUrl,
                                                 FPageAgentPort != 0 ? FPageAgentPort : FAgentPort);
  }

  void StartAgent(const std::string& name) {
    FAgent = std::make_unique<ChildProcess>();
    FAgent->Start((FDir / "agent" / "Solvanta.Channels.Agent").string(), {}, FAgentEnv,
                  Out(name).string(), (FDir / (name + ".err")).string());
    FAgentPort = WaitForNumberAfter(Out(name), "Server started at ");
    ASSERT_GT(FAgentPort, 0) << ReadFile((FDir / (name + ".err")).string());
  }

  void StopAgent() {
    ::kill(FAgent->Pid(), SIGTERM);
    ASSERT_EQ(FAgent->Wait(20000), 0);
    FAgent.reset();
  }

  // The relay page of the session in headless Chromium, told where the Agent listens (or the
  // port FPageAgentPort names), in a profile of its own unless FProfile names one to share.
  void StartBrowser(const std::string& name, const std::vector<std::string>& chromiumFlags = {}) {
    FBrowser = std::make_unique<ChildProcess>();
    const fs::path profile = FDir / (FProfile.empty() ? "profile-" + name : FProfile);
    std::vector<std::string> args = {PageUrlWithAgentPort(), profile.string()};
    args.insert(args.end(), chromiumFlags.begin(), chromiumFlags.end());
    StartWith(*FBrowser, FBrowserLauncher, BROWSER_RELAY, args, Env(), name);
  }

  // The page of StartBrowser, once the gateway counts it as the session's page (its hello held).
  void StartBrowserAndWaitForPage(const std::string& name,
                                  const std::vector<std::string>& chromiumFlags = {}) {
    StartBrowser(name, chromiumFlags);
    // Chromium may take a while to start on a busy machine; the applications' waits for their
    // link start only once the page is there.
    const std::string row = "<tr><td>" + FSession + "</td><td>";
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string status = GatewayStatus();
          return status.find(row + "-</td><td>linked</td>") != std::string::npos ||
                 status.find(row + "linked</td><td>linked</td>") != std::string::npos;
        },
        60000))
        << "the page did not link to the gateway: " << ReadFile((FDir / (name + ".err")).string());
  }

  void StopBrowser() {
    ::kill(FBrowser->Pid(), SIGTERM);
    EXPECT_EQ(FBrowser->Wait(30000), 0);
    FBrowser.reset();
  }

  std::string FSession;
  fs::path FDir;
  std::map<std::string, std::string> FAgentEnv;
  std::unique_ptr<ChildProcess> FGateway;
  std::unique_ptr<ChildProcess> FAgent;
  std::unique_ptr<ChildProcess> FBrowser;
  int FGatewayPort = 0;
  int FAgentPort = 0;
  int FPageAgentPort = 0; // the Agent port the page's address names; 0: FAgentPort
  std::string FProfile;   // the Chromium profile folder (in FDir) every browser shares; empty: one each
  std::vector<std::string> FGatewayLauncher;
  std::vector<std::string> FBrowserLauncher;
  std::string FConnectorProgram = GW_CONNECTOR; // the one the session's library starts
  std::string FConnectorUrl;
  std::string FPageUrl;
  std::string FAdminToken;
};

} // namespace browser_road
