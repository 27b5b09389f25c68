// The Agent program, laid out as installed and started as a process on the offscreen platform
// (no tray, so nobody to ask), against hostile clients: a page of an origin nobody allowed, an
// oversized message, and a program of another user holding the configured port. Its log is
// switched on in plain text beside the program, so the tests read what it says.
#include "hostile_clients.h"
#include "platform/ini.h"
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A figure of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when it cannot be read.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

class AgentAccess : public ::testing::Test {
protected:
  void SetUp() override {
    agent_test::App();
    FDir = fs::temp_directory_path() /
           ("solvanta-agentaccess-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir / "bin");
    fs::create_directories(FDir / "config" / "Solvanta");
    for (const fs::path& file :
         {fs::path(AGENT_PROGRAM), fs::path(CHANNEL_LIBRARY_DIR) / "libSolvanta.Channels.so",
          fs::path(TEST_PLUGIN_DIR) / "echo_plugin.so"})
      fs::copy_file(file, FDir / "bin" / file.filename());
    // The log in plain text, beside the program (no machine settings name another folder).
    std::ofstream(FDir / "bin" / "Pylox.ini")
        << "[DEBUG]\nEnabled=True\nConnections=file(filename=\"%s.sil\")\nFlush=True\n";
  }
  void TearDown() override {
    if (FAgent) {
      ::kill(FAgent->Pid(), SIGTERM);
      FAgent->Wait(20000);
    }
    if (!HasFailure()) fs::remove_all(FDir);
  }

  fs::path Ini() const { return FDir / "config" / "Solvanta" / "LocalServer.ini"; }

  // Starts the Agent with this configuration file; the port it reports (0: none in time).
  int StartAgent(const std::string& ini) {
    std::ofstream(Ini()) << ini;
    FAgent = std::make_unique<testing_support::ChildProcess>();
    FAgent->Start((FDir / "bin" / "Solvanta.Channels.Agent").string(), {},
                  {{"XDG_CONFIG_HOME", (FDir / "config").string()},
                   {"QT_QPA_PLATFORM", "offscreen"},
                   {"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()},
                   {"SOLVANTA_TEST_PLUGIN_LOG", (FDir / "plugins.log").string()}},
                  (FDir / "agent.out").string(), (FDir / "agent.err").string());
    int port = 0;
    agent_test::WaitUntil(
        [&] {
          const std::string out = ReadFile(FDir / "agent.out");
          const std::size_t at = out.find("Server started at ");
          if (at == std::string::npos) return false;
          port = std::atoi(out.c_str() + at + 18);
          return true;
        },
        20000);
    return port;
  }

  // Everything the Agent has logged so far (its main log).
  std::string Log() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(FDir / "bin")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("Solvanta.Channels.Agent_", 0) == 0 &&
          name.find("_error") == std::string::npos)
        text += ReadFile(entry.path());
    }
    return text;
  }

  std::string Secret() const { return agent_test::AgentSecret((FDir / "config").string()); }

  fs::path FDir;
  std::unique_ptr<testing_support::ChildProcess> FAgent;
};

TEST_F(AgentAccess, WithNobodyToAskAPageIsRefusedAndTheLogSaysWhichLineAllowsIt) {
  const int port = StartAgent("[WS]\nPort=" + std::to_string(agent_test::FreePort()) + "\n");
  ASSERT_GT(port, 0) << ReadFile(FDir / "agent.err");

  // The secret was made at the start: owner-only, 256 bits, and never written to the log.
  const std::string secret = Secret();
  EXPECT_EQ(secret.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((FDir / "config" / "Solvanta" / "Agent.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string page = "Origin: https://portal.example.com\r\n";
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(hostile::HandshakeStatus(port, page), "HTTP/1.1 403 Forbidden") << attempt;
  const std::string line = "put this line in section [WS] of " + Ini().string() +
                           ": AllowedOrigins=https://portal.example.com";
  ASSERT_TRUE(agent_test::WaitUntil([&] { return Log().find(line) != std::string::npos; }))
      << Log();
  // Logged once for the three attempts, not once per attempt.
  const std::string log = Log();
  EXPECT_EQ(log.find(line), log.rfind(line));
  // Nobody answered: nothing was written for the origin.
  EXPECT_EQ(ReadFile(Ini()).find("portal.example.com"), std::string::npos);

  // The user does what the log says, while the Agent runs: the page's next attempt gets in.
  platform::TIniFile ini;
  ASSERT_GE(ini.LoadFile(Ini().c_str()), 0);
  ini.SetValue("WS", "AllowedOrigins", "https://portal.example.com");
  ASSERT_GE(ini.SaveFile(Ini().c_str()), 0);
  EXPECT_TRUE(agent_test::WaitUntil(
      [&] { return hostile::HandshakeStatus(port, page) == "HTTP/1.1 101 Switching Protocols"; },
      10000));

  // A program with the secret is let in; without it, or with another one, not.
  EXPECT_EQ(hostile::HandshakeStatus(port, "Authorization: Bearer " + secret + "\r\n"),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(hostile::HandshakeStatus(port, ""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(
      hostile::HandshakeStatus(port, "Authorization: Bearer " + std::string(64, 'f') + "\r\n"),
      "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Log().find(secret), std::string::npos);
}

TEST_F(AgentAccess, AMessageOverTheBoundClosesItsConnectionAndTheAgentStaysSmall) {
  const int port = StartAgent("[WS]\nPort=" + std::to_string(agent_test::FreePort()) + "\n");
  ASSERT_GT(port, 0) << ReadFile(FDir / "agent.err");
  const std::string secret = "Authorization: Bearer " + Secret() + "\r\n";
  {
    hostile::TRawLink warm(port); // the Agent at its working size: a browser served once
    ASSERT_EQ(warm.Send(hostile::Request(port, secret)) ? warm.ReadStatus() : "",
              "HTTP/1.1 101 Switching Protocols");
  }
  agent_test::Pump(500);
  const long before = StatusKiB(FAgent->Pid(), "VmHWM");
  ASSERT_GT(before, 0);

  constexpr std::uint64_t MiB = 1024 * 1024;
  struct TCase {
    const char* Name;
    std::uint64_t Frame;   // bytes per frame
    std::uint64_t Message; // bytes in all
    long MostKiB;          // the Agent's peak may grow by at most this much
  };
  // One frame, as a browser sends a message: refused by its header, before its bytes are read.
  // Many frames, as Qt clients send one: the message is cut off at the bound, and the client
  // goes on sending until the Agent stops taking its bytes. What the Agent holds then is the
  // message up to the bound and, for a moment, a copy of part of it while Qt's buffer grows:
  // less than twice the bound, whatever the size announced or sent.
  for (const TCase& c : {TCase{"100 MiB in one frame", 100 * MiB, 100 * MiB, 16 * 1024},
                         TCase{"100 MiB in frames of 512 KiB", 512 * 1024, 100 * MiB, 128 * 1024},
                         TCase{"512 MiB in frames of 1 MiB", MiB, 512 * MiB, 128 * 1024}}) {
    SCOPED_TRACE(c.Name);
    hostile::TRawLink link(port);
    ASSERT_TRUE(link.Send(hostile::Request(port, secret)));
    ASSERT_EQ(link.ReadStatus(), "HTTP/1.1 101 Switching Protocols");
    std::uint64_t sent = 0;
    bool taking = true;
    for (bool first = true; taking && sent < c.Message; first = false) {
      const std::uint64_t size = std::min(c.Frame, c.Message - sent);
      taking = link.SendFrameHeader(first ? 2 : 0, sent + size == c.Message, size) &&
               link.SendZeros(size);
      sent += size;
    }
    EXPECT_FALSE(taking) << "the Agent took the whole message";
    EXPECT_TRUE(link.ClosedByPeer());
    const long peak = StatusKiB(FAgent->Pid(), "VmHWM");
    EXPECT_LT(peak - before, c.MostKiB) << "KiB over the peak before: " << peak - before;
  }
  EXPECT_NE(Log().find("it sent a message larger than 67107840 bytes"), std::string::npos);

  // The Agent still serves the next program.
  agent_test::TTestClient next;
  next.SetSecret(Secret());
  ASSERT_TRUE(next.Open(agent_test::LocalUrl(port)));
  EXPECT_EQ(next.WaitPacket(VC_CMD_INTERNAL).Cmd, static_cast<std::uint32_t>(VC_CMD_INTERNAL));
}

TEST_F(AgentAccess, AConfiguredPortHeldByAnotherUserIsReported) {
  if (!hostile::IsRoot()) GTEST_SKIP() << "needs root to listen as another user";
  // Another user's program listens on the port the Agent is configured to take first.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t squatter = hostile::ForkAsNobody([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size))
      return 3;
    const std::uint16_t port = ntohs(address.sin_port);
    (void)!::write(ready[1], &port, sizeof port);
    char c;
    (void)!::read(done[0], &c, 1);
    return 0;
  });
  std::uint16_t held = 0;
  ASSERT_EQ(::read(ready[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));

  const int port = StartAgent("[WS]\nPort=" + std::to_string(held) + "\n");
  EXPECT_GT(port, held);
  const std::string out = ReadFile(FDir / "agent.out");
  EXPECT_NE(out.find("Server started at " + std::to_string(port) + " (port " +
                     std::to_string(held) + " is held by another user)"),
            std::string::npos)
      << out;
  EXPECT_NE(Log().find("Port " + std::to_string(held) +
                       " is held by a program of another user (uid 65534); the Agent listens on "
                       "port " +
                       std::to_string(port) + " instead"),
            std::string::npos)
      << Log();

  (void)!::write(done[1], "x", 1);
  EXPECT_EQ(hostile::JoinChild(squatter), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]})
    ::close(fd);
}

} // namespace
