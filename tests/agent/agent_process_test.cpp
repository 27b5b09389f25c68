// The Agent program as a user runs it: copied with the channel library and a plug-in into a
// folder laid out as installed, started as a process on the offscreen platform with its own
// configuration folder, reached by a WebSocket client on the port it reports, and stopped with
// SIGTERM.
#include "agent/one_instance.h"
#include "agent_test_support.h"
#include "platform/local_socket.h"
#include "support/child_process.h"

#include <QLocalSocket>

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class AgentProcess : public ::testing::Test {
protected:
  void SetUp() override {
    agent_test::App();
    FDir = fs::temp_directory_path() /
           ("solvanta-agentproc-" + std::to_string(QCoreApplication::applicationPid()));
    fs::remove_all(FDir);
    fs::create_directories(FDir / "bin");
    fs::create_directories(FDir / "config" / "Solvanta");
    for (const fs::path& file :
         {fs::path(AGENT_PROGRAM), fs::path(CHANNEL_LIBRARY_DIR) / "libSolvanta.Channels.so",
          fs::path(TEST_PLUGIN_DIR) / "echo_plugin.so"})
      fs::copy_file(file, FDir / "bin" / file.filename());
    // The first port the test offers: the Agent searches on from there.
    std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini")
        << "[WS]\nPort=" << agent_test::FreePort() << "\n";
  }
  void TearDown() override { fs::remove_all(FDir); }

  std::string Program() const { return (FDir / "bin" / "Solvanta.Channels.Agent").string(); }
  std::string PluginLog() const { return ReadFile(FDir / "plugins.log"); }

  void Start(testing_support::ChildProcess& child, const std::string& name,
             const std::vector<std::string>& args = {}) {
    child.Start(Program(), args,
                {{"XDG_CONFIG_HOME", (FDir / "config").string()},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()},
                 {"SOLVANTA_TEST_PLUGIN_LOG", (FDir / "plugins.log").string()}},
                (FDir / (name + ".out")).string(), (FDir / (name + ".err")).string());
  }

  // The port from the program's status line, 0 when it did not report one in time.
  int WaitForPort(const std::string& name) {
    int port = 0;
    agent_test::WaitUntil(
        [&] {
          const std::string out = ReadFile(FDir / (name + ".out"));
          const std::size_t at = out.find("Server started at ");
          if (at == std::string::npos) return false;
          port = std::atoi(out.c_str() + at + 18);
          return true;
        },
        20000);
    return port;
  }

  fs::path FDir;
};

TEST_F(AgentProcess, ServesStopsInOrderAndRunsOncePerCommandLine) {
  testing_support::ChildProcess agent;
  Start(agent, "first");
  const int port = WaitForPort("first");
  ASSERT_GT(port, 0) << ReadFile(FDir / "first.err");

  agent_test::TTestClient client;
  client.SetSecret(agent_test::AgentSecret((FDir / "config").string()));
  ASSERT_TRUE(client.Open(agent_test::LocalUrl(port)));
  EXPECT_EQ(client.WaitPacket(0).Cmd, 0u); // the session announcement
  ASSERT_TRUE(
      agent_test::WaitUntil([&] { return PluginLog().find("echo Init") != std::string::npos; }));

  // The show-request door of the running Agent answers nothing but its own short request.
  const QString door = QString::fromStdString(
      platform::LocalSocketPath(tolvik::ShowRequestSocketName(tolvik::InstanceName(Program()))));
  for (const QByteArray& junk : {QByteArray("hello\n"), QByteArray(4096, 'x'), QByteArray("show")}) {
    QLocalSocket hostile;
    hostile.connectToServer(door);
    ASSERT_TRUE(hostile.waitForConnected(5000)) << door.toStdString();
    hostile.write(junk);
    hostile.waitForBytesWritten(2000);
    // Closed without an answer, at the latest when the request's time is up.
    EXPECT_TRUE(hostile.state() == QLocalSocket::UnconnectedState ||
                hostile.waitForDisconnected(tolvik::SHOW_REQUEST_TIMEOUT_MS + 3000));
    EXPECT_TRUE(hostile.readAll().isEmpty());
  }
  EXPECT_EQ(ReadFile(FDir / "first.out").find("Window shown"), std::string::npos);

  // Another user who reaches the door (its folder's modes loosened here to let them) is still
  // not heard: the door checks who is at the far end. Seen below: only the second start's
  // request shows the window.
  const bool asOtherUser = ::geteuid() == 0;
  if (asOtherUser) {
    const fs::path socketPath = door.toStdString();
    const fs::perms folderWas = fs::status(socketPath.parent_path()).permissions();
    fs::permissions(socketPath.parent_path(), fs::perms::all);
    fs::permissions(socketPath, fs::perms::all);
    const pid_t child = ::fork();
    if (child == 0) {
      int rc = 10;
      if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
          ::setresuid(65534, 65534, 65534) == 0) {
        rc = 11;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
          rc = ::write(fd, "show\n", 5) == 5 ? 0 : 12;
          char byte = 0;
          (void)::read(fd, &byte, 1); // until the door closes it
        }
      }
      ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    fs::permissions(socketPath.parent_path(), folderWas);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user did not get to the door";
  }

  // The same command line again: it asks the running one to show its window, then ends with
  // exit code 0 and shows nothing itself.
  testing_support::ChildProcess second;
  Start(second, "second");
  EXPECT_EQ(second.Wait(20000), 0);
  EXPECT_EQ(ReadFile(FDir / "second.out"), "");
  EXPECT_TRUE(agent_test::WaitUntil([&] {
    return ReadFile(FDir / "first.out").find("Window shown for another start of the Agent\n") !=
           std::string::npos;
  }));
  {
    const std::string out = ReadFile(FDir / "first.out");
    const std::size_t first = out.find("Window shown");
    EXPECT_EQ(out.find("Window shown", first + 1), std::string::npos)
        << "another user's request showed the window too:\n" << out;
  }

  // Another command line is another instance.
  testing_support::ChildProcess other;
  Start(other, "other", {"--other"});
  EXPECT_GT(WaitForPort("other"), 0);
  ::kill(other.Pid(), SIGTERM);
  EXPECT_EQ(other.Wait(20000), 0);

  // SIGTERM: the plug-in finishes, the browser is let go, the program ends with 0.
  ::kill(agent.Pid(), SIGTERM);
  EXPECT_TRUE(agent_test::WaitUntil([&] { return client.Disconnected; }, 20000));
  EXPECT_EQ(agent.Wait(20000), 0);
  EXPECT_NE(PluginLog().find("echo Finish"), std::string::npos);
  const std::string out = ReadFile(FDir / "first.out");
  EXPECT_NE(out.find("Stopping Server...\nServer stopped\n"), std::string::npos) << out;

  // The name is free again: the same command line starts.
  testing_support::ChildProcess again;
  Start(again, "again");
  EXPECT_GT(WaitForPort("again"), 0);
  ::kill(again.Pid(), SIGTERM);
  EXPECT_EQ(again.Wait(20000), 0);
}

} // namespace
