// Solvanta.Channels.Gateway as a process: its command line, its session commands and state
// folder, a port it cannot have, and a stop request that closes its links before it ends.
#include "gateway_test_support.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#include <QNetworkRequest>
#include <QTcpServer>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using gateway_test::Pump;
using testing_support::ReadFile;

// Runs the gateway program as a real child process and checks exit codes, both output streams,
// files left on disk and, for a running server, its sockets. The short commands go through Run,
// which returns once the program has ended; the tests that need a serving gateway start a
// ChildProcess instead, wait for its listening line and then signal it. Separate runs share
// nothing but the folder under FDir, so a session made by one run is seen by a later one through
// the state folder. Tests therefore depend on the order of their runs, and each starts from an
// empty folder.
class GatewayProgram : public ::testing::Test {
protected:
  void SetUp() override {
    gateway_test::App();
    // The process id keeps test programs running side by side apart. Ids are reused, so a folder
    // left by an earlier run that never reached TearDown is cleared first.
    FDir = fs::temp_directory_path() / ("solvanta-gwprog-" + std::to_string(::getpid()));
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  testing_support::RunResult Run(const std::vector<std::string>& args) {
    return testing_support::RunProgram(GATEWAY_PROGRAM, args, Env(), (FDir / "run").string(),
                                       20000);
  }
  // Both paths lie inside FDir, so a run without --state creates its default folder where TearDown
  // removes it and not in the home of whoever runs the tests. The registry path names a file that
  // the fixture does not create.
  std::map<std::string, std::string> Env() const {
    return {{"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()},
            {"XDG_STATE_HOME", (FDir / "xdg-state").string()}};
  }
  std::string State() const { return (FDir / "state").string(); }
  // "key=value" lines of a session command's output.
  static std::map<std::string, std::string> Lines(const std::string& out) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < out.size()) {
      // On a last line without a newline end is npos; substr cuts the then far too large length
      // down to what is left, and the loop stops after storing that line.
      const std::size_t end = out.find('\n', start);
      const std::string line = out.substr(start, end - start);
      values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return values;
  }
  // The mask drops the file type bits, so a folder with mode 040700 gives 0700. A path that cannot
  // be examined gives 0xFFFF, which no masked mode can equal since 07777 is 0xFFF; a missing file
  // thus fails the comparison.
  static unsigned Mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
  }

  fs::path FDir;
};

TEST_F(GatewayProgram, RefusesBadCommandLines) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  };
  // Says need only occur somewhere in the error text, so some cases give just its beginning. 65536
  // is one above the highest TCP port. The last three cases use options known to another command,
  // which shows that options are checked per command.
  const TCase cases[] = {
      {{"--port", "http"}, "bad port: http"},
      {{"--port", "65536"}, "bad port: 65536"},
      {{"--port", "-1"}, "bad port: -1"},
      {{"--port"}, "--port needs a value"},
      {{"--bind", "localhost.example"}, "bad bind address: localhost.example"},
      {{"--verbose"}, "unknown option: --verbose"},
      {{"--cert", "a.pem"}, "--cert and --key go together"},
      {{"session"}, "session needs new, delete or list"},
      {{"session", "make"}, "session needs new, delete or list"},
      {{"session", "new"}, "session new needs --id ID"},
      {{"session", "new", "--id", "a/b"}, "bad session id: a/b"},
      {{"session", "new", "--id", std::string(65, 'a')}, "bad session id"},
      {{"session", "new", "--id", "a", "--public-url", "ftp://x/"}, "bad public url: ftp://x/"},
      {{"session", "new", "--id", "a", "--public-url", "https://x/?q=1"}, "bad public url"},
      {{"session", "new", "--id", "a", "--port", "1"}, "unknown option: --port"},
      {{"session", "list", "--id", "a"}, "unknown option: --id"},
      {{"session", "delete", "--id", "a", "--replace"}, "unknown option: --replace"},
  };
  for (const TCase& c : cases) {
    const auto result = Run(c.Args);
    // 2 stands for a command line that is wrong in itself; a well-formed command that fails ends
    // with 1, as the tests below expect.
    EXPECT_EQ(result.ExitCode, 2) << c.Says;
    EXPECT_NE(result.Err.find(c.Says), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("Usage: "), std::string::npos);
    EXPECT_EQ(result.Out, "");
  }
}

// Asked for its usage, wherever on the line, the program shows it on standard output, touches no
// state folder and ends with 0; an unknown option beside it does not turn it into an error.
TEST_F(GatewayProgram, AnswersHelpWithItsUsage) {
  const std::vector<std::vector<std::string>> cases{
      {"--help"}, {"-h"}, {"session", "new", "--help"}, {"--port", "1", "--help"},
      {"--verbose", "--help"}};
  for (const auto& args : cases) {
    const auto result = Run(args);
    EXPECT_EQ(result.ExitCode, 0) << ::testing::PrintToString(args) << result.Err;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(result.Out.rfind("Usage: Solvanta.Channels.Gateway [--port N]", 0), 0u) << result.Out;
    EXPECT_NE(result.Out.find("session new --id ID"), std::string::npos) << result.Out;
    EXPECT_NE(result.Out.find("Exit codes:"), std::string::npos) << result.Out;
    EXPECT_EQ(result.Err, "");
  }
  // No case names a state folder, so a run that opened one would have left the default folder
  // here.
  EXPECT_FALSE(fs::exists(FDir / "xdg-state"));
}

TEST_F(GatewayProgram, CreatesListsAndDeletesSessions) {
  const auto created = Run({"session", "new", "--id", "s-1.x_Y", "--state", State()});
  ASSERT_EQ(created.ExitCode, 0) << created.Err;
  EXPECT_EQ(created.Err, "");
  // Without --public-url both links name port 7880 on loopback. The page's secret stands behind
  // "#", a part of the url that browsers keep to themselves and do not send in the request.
  const std::regex format("sessionid=s-1\\.x_Y\n"
                          "connector=http://127\\.0\\.0\\.1:7880/\\?secret=([0-9a-f]{64})\n"
                          "page=http://127\\.0\\.0\\.1:7880/relay\\?sessionid=s-1\\.x_Y"
                          "#secret=([0-9a-f]{64})\n");
  // The matches point into created.Out and do not copy it, so created has to live as long as parts
  // is used, down to the --replace check.
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(created.Out, parts, format)) << created.Out;
  EXPECT_NE(parts[1].str(), parts[2].str());

  // The state folder and everything in it is the user's alone; no secret is stored as it is.
  EXPECT_EQ(Mode(State()), 0700u);
  EXPECT_EQ(Mode(fs::path(State()) / "sessions"), 0700u);
  EXPECT_EQ(Mode(fs::path(State()) / "admin.token"), 0600u);
  EXPECT_TRUE(std::regex_match(ReadFile((fs::path(State()) / "admin.token").string()),
                               std::regex("[0-9a-f]{64}\n")));
  // Gathers the content of every regular file, the token included, so that one search per secret
  // covers the whole folder.
  std::string stored;
  for (const auto& entry : fs::recursive_directory_iterator(State())) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().parent_path().filename() == "sessions") {
      EXPECT_EQ(Mode(entry.path()), 0600u);
    }
    stored += ReadFile(entry.path().string());
  }
  EXPECT_EQ(stored.find(parts[1].str()), std::string::npos);
  EXPECT_EQ(stored.find(parts[2].str()), std::string::npos);

  // The public url is kept as given, with exactly one "/" before what is added.
  struct TUrlCase {
    const char* Given;
    const char* Base;
  };
  const TUrlCase urls[] = {
      {"https://gw.example.org", "https://gw.example.org/"},
      {"https://gw.example.org/channels//", "https://gw.example.org/channels/"},
      {"http://127.0.0.1:9000/a/b", "http://127.0.0.1:9000/a/b/"},
  };
  int n = 0;
  for (const TUrlCase& c : urls) {
    // These ids, u0 to u2, stay in the state folder and turn up in the listings below.
    const std::string id = "u" + std::to_string(n++);
    const auto result =
        Run({"session", "new", "--id", id, "--state", State(), "--public-url", c.Given});
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    const auto values = Lines(result.Out);
    // The text after the base is matched too, which pins the number of slashes: "channels//" has
    // to come out as "channels/?secret=", with neither two slashes nor none.
    EXPECT_EQ(values.at("connector").rfind(std::string(c.Base) + "?secret=", 0), 0u) << result.Out;
    EXPECT_EQ(values.at("page").rfind(std::string(c.Base) + "relay?sessionid=" + id + "#secret=", 0),
              0u)
        << result.Out;
  }

  // An existing id is refused, and keeps its secrets, unless --replace is given.
  const auto again = Run({"session", "new", "--id", "s-1.x_Y", "--state", State()});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_EQ(again.Out, "");
  EXPECT_NE(again.Err.find("exists already"), std::string::npos) << again.Err;
  const auto replaced = Run({"session", "new", "--id", "s-1.x_Y", "--state", State(), "--replace"});
  ASSERT_EQ(replaced.ExitCode, 0) << replaced.Err;
  EXPECT_EQ(Lines(replaced.Out).at("connector").find(parts[1].str()), std::string::npos);

  // "." and ".." are session ids like others, not folders.
  EXPECT_EQ(Run({"session", "new", "--id", "..", "--state", State()}).ExitCode, 0);
  const auto listed = Run({"session", "list", "--state", State()});
  EXPECT_EQ(listed.ExitCode, 0);
  // The listing is sorted: "." comes before the letters in ASCII. The replaced session appears
  // once, and the refused second creation added nothing.
  EXPECT_EQ(listed.Out, "..\ns-1.x_Y\nu0\nu1\nu2\n");
  EXPECT_EQ(Run({"session", "delete", "--id", "u1", "--state", State()}).ExitCode, 0);
  const auto missing = Run({"session", "delete", "--id", "u1", "--state", State()});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_NE(missing.Err.find("no session u1"), std::string::npos) << missing.Err;
  EXPECT_EQ(Run({"session", "list", "--state", State()}).Out, "..\ns-1.x_Y\nu0\nu2\n");

  // Without --state the folder is under XDG_STATE_HOME.
  ASSERT_EQ(Run({"session", "new", "--id", "d"}).ExitCode, 0);
  EXPECT_EQ(Mode(FDir / "xdg-state" / "solvanta-gateway"), 0700u);
  // Only "d" is listed, since the default folder and the one given with --state are separate
  // stores.
  EXPECT_EQ(Run({"session", "list"}).Out, "d\n");
}

TEST_F(GatewayProgram, RefusesAStateFolderOpenToOthers) {
  // Listing creates the state folder and its token file, which the permission changes below need
  // to exist.
  ASSERT_EQ(Run({"session", "list", "--state", State()}).ExitCode, 0);
  for (const fs::perms open : {fs::perms::group_read | fs::perms::group_exec,
                               fs::perms::others_exec, fs::perms::others_write}) {
    // Adds to 0700 and is undone at the end of each round, so every round tests its own bits
    // alone: 0750, 0701 and 0702.
    fs::permissions(State(), open, fs::perm_options::add);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"session", "list", "--state", State()},
          std::vector<std::string>{"session", "new", "--id", "x", "--state", State()},
          std::vector<std::string>{"--port", "0", "--state", State()}}) {
      const auto result = Run(args);
      EXPECT_EQ(result.ExitCode, 1) << args[0];
      EXPECT_NE(result.Err.find("is open to group or others"), std::string::npos) << result.Err;
      EXPECT_EQ(result.Out, "");
    }
    fs::permissions(State(), fs::perms::owner_all, fs::perm_options::replace);
  }
  // A token file others may read is refused too.
  fs::permissions(fs::path(State()) / "admin.token", fs::perms::others_read, fs::perm_options::add);
  const auto token = Run({"session", "list", "--state", State()});
  EXPECT_EQ(token.ExitCode, 1);
  EXPECT_NE(token.Err.find("admin.token"), std::string::npos) << token.Err;
  // Back to 0600, or the ownership check below could be refused because of the token file instead.
  fs::permissions(fs::path(State()) / "admin.token", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  // One that belongs to another user: only root can make one here.
  if (::geteuid() == 0) {
    // The mode is still 0700 here, so only the owner can be the reason for the refusal.
    ASSERT_EQ(::chown(State().c_str(), 12345, 12345), 0);
    const auto foreign = Run({"session", "list", "--state", State()});
    EXPECT_EQ(foreign.ExitCode, 1);
    EXPECT_NE(foreign.Err.find("belongs to another user"), std::string::npos) << foreign.Err;
  }
}

TEST_F(GatewayProgram, ServesHttpsWithACertificateAndRefusesABadOne) {
  ASSERT_TRUE(gateway_test::MakeTestCertificates(FDir.string()));
  const std::string cert = (FDir / "server.pem").string();
  const std::string key = (FDir / "server.key").string();
  struct TCase {
    std::string Cert, Key;
    const char* Says;
  };
  // Each case spoils one thing: a certificate file that does not exist, a key that belongs to
  // another certificate, and a key file given in place of the certificate.
  const TCase cases[] = {
      {(FDir / "none.pem").string(), key, "cannot read the certificate"},
      {cert, (FDir / "other.key").string(), "is not the key of the certificate"},
      {key, key, "is no PEM certificate"},
  };
  for (const TCase& c : cases) {
    const auto result = Run({"--port", "0", "--state", State(), "--cert", c.Cert, "--key", c.Key});
    EXPECT_EQ(result.ExitCode, 1) << c.Says;
    EXPECT_NE(result.Err.find(c.Says), std::string::npos) << result.Err;
    EXPECT_EQ(result.Out, "");
  }
  testing_support::ChildProcess gateway;
  const std::string out = (FDir / "tls.out").string();
  gateway.Start(GATEWAY_PROGRAM, {"--port", "0", "--state", State(), "--cert", cert, "--key", key},
                Env(), out, (FDir / "tls.err").string());
  // The newline shows that the line is complete; an earlier read could see half of it. If the wait
  // fails, the gateway's error output is shown.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return ReadFile(out).find('\n') != std::string::npos; }))
      << ReadFile((FDir / "tls.err").string());
  EXPECT_EQ(ReadFile(out).rfind("Gateway listening at https://127.0.0.1:", 0), 0u) << ReadFile(out);
  ::kill(gateway.Pid(), SIGTERM);
  EXPECT_EQ(gateway.Wait(20000), 0);
}

TEST_F(GatewayProgram, SaysSoWhenThePortIsTaken) {
  // Stays in scope, and so keeps listening, while the gateway tries the same port.
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  const auto result = Run({"--port", std::to_string(taken.serverPort())});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Err.find("cannot listen at 127.0.0.1:" + std::to_string(taken.serverPort())),
            std::string::npos)
      << result.Err;
  EXPECT_EQ(result.Out, "");
}

TEST_F(GatewayProgram, ListensOnLoopbackAndStopsOnRequestClosingItsLinks) {
  const auto created = Run({"session", "new", "--id", "P", "--state", State()});
  ASSERT_EQ(created.ExitCode, 0) << created.Err;
  const std::string connectorUrl = Lines(created.Out).at("connector");
  // 7 is the length of "secret=", so what remains is the bare secret that the Bearer header needs.
  const std::string secret = connectorUrl.substr(connectorUrl.find("secret=") + 7);
  // Each signal gets a gateway of its own. Both read the same state folder, so the one session and
  // its secret serve both rounds.
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    testing_support::ChildProcess gateway;
    const std::string out = (FDir / "gw.out").string();
    gateway.Start(GATEWAY_PROGRAM, {"--port", "0", "--state", State()}, Env(), out,
                  (FDir / "gw.err").string());
    const std::string prefix = "Gateway listening at http://127.0.0.1:";
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      const std::string text = ReadFile(out);
      return text.find('\n') != std::string::npos;
    })) << ReadFile((FDir / "gw.err").string());
    const std::string line = ReadFile(out);
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // Port 0 lets the system choose, so the real port is read from the line. stoi stops at the
    // "/": "40123/\n" gives 40123. Rebuilding the line from that number then proves that nothing
    // else was printed.
    const int port = std::stoi(line.substr(prefix.size()));
    EXPECT_EQ(line, prefix + std::to_string(port) + "/\n");

    QWebSocket link;
    bool connected = false;
    bool disconnected = false;
    QObject::connect(&link, &QWebSocket::connected, [&] { connected = true; });
    QObject::connect(&link, &QWebSocket::disconnected, [&] { disconnected = true; });
    // A session created before the gateway started is known to it.
    QNetworkRequest request(QUrl(QString("ws://127.0.0.1:%1/?sessionid=P").arg(port)));
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + secret));
    link.open(request);
    // Waiting for either signal ends the wait early when the handshake is refused; the second
    // condition then tells the two outcomes apart.
    ASSERT_TRUE(Pump([&] { return connected || disconnected; }) && connected);

    ::kill(gateway.Pid(), stopSignal);
    EXPECT_TRUE(Pump([&] { return disconnected; }));
    // Going away is close code 1001, which the gateway has to send itself; a connection that
    // merely broke off would not carry it.
    EXPECT_EQ(link.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    // An exit code of 0 shows that the signal was handled and the program ended in its own way.
    EXPECT_EQ(gateway.Wait(20000), 0);
  }
}

} // namespace
