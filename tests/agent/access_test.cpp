// Who may talk to the Agent: the rules on their own (origins, request heads, secrets, the secret
// file), and the WebSocket server in this process against hostile clients on real loopback
// connections: pages of unknown, denied and allowed origins, programs with no, a wrong and the
// right secret, malformed heads, and a client that runs as another user.
#include "agent/access_policy.h"
#include "agent/agent_secret.h"
#include "agent/free_port.h"
#include "agent/websocket_server.h"
#include "hostile_clients.h"
#include "runtime/translate.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using agent_test::TTestClient;
using agent_test::WaitUntil;
using hostile::HandshakeStatus;
using pylox::TAccessPolicy;

// --- the rules ---------------------------------------------------------------------------------

TEST(AccessRules, OriginsAreComparedWholeInOneForm) {
  const std::map<std::string, std::string> cases = {
      {"https://portal.example.com", "https://portal.example.com"},
      {"HTTPS://Portal.Example.COM", "https://portal.example.com"},
      {"http://127.0.0.1:7880", "http://127.0.0.1:7880"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      // Never an origin that can be allowed:
      {"null", ""},
      {"", ""},
      {"https://", ""},
      {"portal.example.com", ""},
      {"https://portal.example.com/", ""},
      {"https://portal.example.com/app", ""},
      {"https://user@portal.example.com", ""},
      {"https://portal.example.com?x", ""},
      {"https://portal.example.com:", ""},
      {"https://portal.example.com:0", ""},
      {"https://portal.example.com:080", ""},
      {"https://portal.example.com:65536", ""},
      {"https://portal example.com", ""},
      {"1https://portal.example.com", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(pylox::NormalizedOrigin(text), expected) << text;

  // Lists as a user writes them: blanks and a trailing "/" forgiven, the rest left out.
  EXPECT_EQ(pylox::SplitOriginList(" https://a.example/ ,null,HTTPS://A.EXAMPLE, http://b:1"),
            (std::vector<std::string>{"https://a.example", "http://b:1"}));
  EXPECT_EQ(pylox::OriginPromptText("https://portal.example.com"),
            "Allow https://portal.example.com to use the printers of this computer?");
  // The question is the user's, so it is asked in the user's language.
  tolvik::SetUserLanguage(tolvik::TLanguage::German);
  EXPECT_EQ(pylox::OriginPromptText("https://portal.example.com"),
            "Darf https://portal.example.com die Drucker dieses Computers verwenden?");
  tolvik::SetUserLanguage(tolvik::TLanguage::English);
}

TEST(AccessRules, RequestHeads) {
  using pylox::ParseHandshakeHead;
  const auto head =
      ParseHandshakeHead("GET / HTTP/1.1\r\nhost: x\r\nORIGIN:  https://a.example \r\n"
                         "authorization: Bearer 12\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Origin, "https://a.example");
  EXPECT_EQ(head->Authorization, "Bearer 12");
  EXPECT_FALSE(head->Ambiguous);

  const auto none = ParseHandshakeHead("GET / HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Origin);
  EXPECT_FALSE(none->Authorization);

  EXPECT_TRUE(ParseHandshakeHead("GET / HTTP/1.1\r\nOrigin: a\r\nOrigin: b\r\n")->Ambiguous);
  EXPECT_TRUE(
      ParseHandshakeHead("GET / HTTP/1.1\r\nAuthorization: a\r\nauthorization: a\r\n")->Ambiguous);
  // A folded line could smuggle a second value past the check; a line without a name is no
  // header; no request line is no request.
  EXPECT_FALSE(ParseHandshakeHead("GET / HTTP/1.1\r\nOrigin: a\r\n b\r\n"));
  EXPECT_FALSE(ParseHandshakeHead("GET / HTTP/1.1\r\n: x\r\n"));
  EXPECT_FALSE(ParseHandshakeHead("GET / HTTP/1.1\r\nno colon\r\n"));
  EXPECT_FALSE(ParseHandshakeHead(""));
}

TEST(AccessRules, SecretsAndTheirHeader) {
  using pylox::BearerToken;
  using pylox::SameSecret;
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bearer   abc  "), "abc");
  EXPECT_FALSE(BearerToken("Basic abc"));
  EXPECT_FALSE(BearerToken("Bearerabc"));
  EXPECT_FALSE(BearerToken("Bearer "));
  EXPECT_FALSE(BearerToken(""));

  const std::string secret(64, 'a');
  EXPECT_TRUE(SameSecret(secret, secret));
  EXPECT_FALSE(SameSecret(secret, std::string(63, 'a')));
  EXPECT_FALSE(SameSecret(secret, secret + "a"));
  EXPECT_FALSE(SameSecret(secret, std::string(63, 'a') + "b"));
  EXPECT_FALSE(SameSecret(secret, ""));
  EXPECT_FALSE(SameSecret("", "")); // no secret: nothing matches
}

class SecretFile : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() /
           ("solvanta-secret-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }
  fs::path FDir;
};

TEST_F(SecretFile, MadeOnceOwnerOnlyAndNotTakenFromAFileThatIsNotPrivate) {
  const std::string path = (FDir / "Agent.secret").string();
  const std::string secret = pylox::LoadOrCreateAgentSecret(path);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pylox::LoadOrCreateAgentSecret(path), secret); // the next start reads the same one
  EXPECT_NE(pylox::LoadOrCreateAgentSecret((FDir / "other").string()), secret);

  // Readable by others: refused, not believed.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_ANY_THROW(pylox::LoadOrCreateAgentSecret(path));
  // A link at the name, even to a good secret file: refused, not followed.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string link = (FDir / "link.secret").string();
  fs::create_symlink(path, link);
  EXPECT_ANY_THROW(pylox::LoadOrCreateAgentSecret(link));
  // A file that holds no secret.
  const std::string junk = (FDir / "junk.secret").string();
  { std::ofstream(junk) << "not a secret\n"; }
  fs::permissions(junk, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_ANY_THROW(pylox::LoadOrCreateAgentSecret(junk));
  // Another user's file, private to them.
  if (hostile::IsRoot()) {
    const std::string theirs = (FDir / "theirs.secret").string();
    { std::ofstream(theirs) << std::string(64, 'b') << "\n"; }
    ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_ANY_THROW(pylox::LoadOrCreateAgentSecret(theirs));
  }
}

// --- the server against hostile clients ---------------------------------------------------------

// Keeps the answers in memory and counts what is written.
class TMemoryStore : public pylox::IOriginStore {
public:
  pylox::TOriginLists Lists;
  std::vector<std::string> Written;
  pylox::TOriginLists Load() override { return Lists; }
  void Remember(const std::string& origin, bool allowed) override {
    auto drop = [&](std::vector<std::string>& list) {
      list.erase(std::remove(list.begin(), list.end(), origin), list.end());
    };
    drop(Lists.Allowed);
    drop(Lists.Denied);
    (allowed ? Lists.Allowed : Lists.Denied).push_back(origin);
    Written.push_back((allowed ? "allow " : "deny ") + origin);
  }
  void Forget(const std::string& origin) override {
    Lists.Allowed.erase(std::remove(Lists.Allowed.begin(), Lists.Allowed.end(), origin),
                        Lists.Allowed.end());
    Written.push_back("forget " + origin);
  }
  std::string HowToAllow(const std::string& origin) override { return "allow " + origin; }
};

class AccessServer : public ::testing::Test {
protected:
  void SetUp() override {
    agent_test::App();
    FSecretFile = fs::temp_directory_path() /
                  ("solvanta-access-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".secret");
    fs::remove(FSecretFile);
    FStore = std::make_shared<TMemoryStore>();
    FStore->Lists.Allowed = {"https://ok.example"};
    FPolicy = std::make_shared<TAccessPolicy>();
    FPolicy->SetSecretFile(FSecretFile.string());
    FPolicy->SetStore(FStore);
    FPolicy->SetAsker([this](const std::string& origin, std::function<void(bool)> answer) {
      FAsked.push_back(origin);
      FAnswers[origin] = std::move(answer);
    });
    FServer.SetAccessPolicy(FPolicy);
    FServer.SetOnClientConnect([this](const std::string&, const std::string&) { ++FConnects; });
    FServer.Start("127.0.0.1", 0, false);
    ASSERT_TRUE(FServer.Active());
    std::ifstream(FSecretFile) >> FSecret; // made when the server started
    ASSERT_EQ(FSecret.size(), 64u);
  }
  void TearDown() override {
    FServer.Stop();
    fs::remove(FSecretFile);
  }

  std::string Status(const std::string& headers, const std::string& after = {}) {
    return HandshakeStatus(FServer.Port(), headers, after);
  }
  static std::string Page(const std::string& origin) { return "Origin: " + origin + "\r\n"; }
  std::string Program(const std::string& secret) const {
    return "Authorization: Bearer " + secret + "\r\n";
  }

  fs::path FSecretFile;
  std::string FSecret;
  std::shared_ptr<TMemoryStore> FStore;
  std::shared_ptr<TAccessPolicy> FPolicy;
  std::vector<std::string> FAsked;
  std::map<std::string, std::function<void(bool)>> FAnswers;
  solvanta::TsgWebSocketServer FServer;
  int FConnects = 0;
};

constexpr const char* OK = "HTTP/1.1 101 Switching Protocols";

TEST_F(AccessServer, EachClientIsJudgedBeforeItsHandshakeIsAnswered) {
  struct TCase {
    const char* Name;
    std::string Headers;
    std::string Status; // the answer's status line
  };
  const std::string zeros(64, '0');
  const std::vector<TCase> cases = {
      {"program without the secret", "", "HTTP/1.1 401 Unauthorized"},
      {"program with a wrong secret", Program(zeros), "HTTP/1.1 403 Forbidden"},
      {"program with a part of the secret", Program(FSecret.substr(0, 32)),
       "HTTP/1.1 403 Forbidden"},
      {"program with the secret in another scheme", "Authorization: Basic " + FSecret + "\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"program with the secret", Program(FSecret), OK},
      {"page of an allowed origin", Page("https://ok.example"), OK},
      {"the same origin in capitals", Page("HTTPS://OK.EXAMPLE"), OK},
      {"a longer name ending like it", Page("https://ok.example.evil.example"),
       "HTTP/1.1 403 Forbidden"},
      {"another port of it", Page("https://ok.example:444"), "HTTP/1.1 403 Forbidden"},
      {"the opaque origin", Page("null"), "HTTP/1.1 403 Forbidden"},
      {"a page with the secret is still a page", Page("https://evil.example") + Program(FSecret),
       "HTTP/1.1 403 Forbidden"},
      {"two origins", Page("https://ok.example") + Page("https://evil.example"),
       "HTTP/1.1 400 Bad Request"},
      {"a head too large", "X-Fill: " + std::string(20000, 'x') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  int accepted = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Status(c.Headers), c.Status);
    accepted += c.Status == OK;
  }
  // Data sent before the answer (frames riding on the handshake) is refused too.
  EXPECT_EQ(Status(Program(FSecret), std::string("\x82\x80\0\0\0\0", 6)),
            "HTTP/1.1 400 Bad Request");
  agent_test::Pump(100);
  EXPECT_EQ(FConnects, accepted); // only the accepted ones became connections
  // Each unknown origin was asked about, once; what is no origin never.
  EXPECT_EQ(FAsked, (std::vector<std::string>{"https://ok.example.evil.example",
                                              "https://ok.example:444", "https://evil.example"}));
}

TEST_F(AccessServer, AnUnknownOriginIsAskedAboutOnceAndItsAnswerKept) {
  const std::string portal = "https://portal.example.com";
  // A page that keeps retrying while the question is open: refused, and asked once only.
  for (int attempt = 0; attempt < 5; ++attempt)
    EXPECT_EQ(Status(Page(portal)), "HTTP/1.1 403 Forbidden") << attempt;
  EXPECT_EQ(FAsked, (std::vector<std::string>{portal}));
  EXPECT_EQ(FPolicy->OpenPrompts(), (std::vector<std::string>{portal}));

  // Allowed: the next attempt gets in; the answer is kept.
  FAnswers[portal](true);
  EXPECT_EQ(Status(Page(portal)), OK);
  EXPECT_EQ(FStore->Written, (std::vector<std::string>{"allow " + portal}));

  // Denied: refused from then on without a question, however often it comes back.
  const std::string evil = "https://evil.example";
  EXPECT_EQ(Status(Page(evil)), "HTTP/1.1 403 Forbidden");
  FAnswers[evil](false);
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(Status(Page(evil)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(FAsked, (std::vector<std::string>{portal, evil}));
  EXPECT_EQ(FStore->Written, (std::vector<std::string>{"allow " + portal, "deny " + evil}));
  EXPECT_TRUE(FPolicy->OpenPrompts().empty());

  // Only a few questions are open at once; a page beyond them is refused without one.
  for (std::size_t i = 0; i <= pylox::MAX_OPEN_PROMPTS; ++i)
    EXPECT_EQ(Status(Page("https://p" + std::to_string(i) + ".example")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(FAsked.size(), 2 + pylox::MAX_OPEN_PROMPTS);
}

TEST_F(AccessServer, WithNobodyToAskAnUnknownPageIsRefused) {
  FPolicy->SetAsker(nullptr);
  EXPECT_EQ(Status(Page("https://portal.example.com")), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(FPolicy->OpenPrompts().empty());
  // What the user writes by hand counts from the next attempt on.
  FStore->Lists.Allowed.push_back("https://portal.example.com");
  FPolicy->RefreshLists();
  EXPECT_EQ(Status(Page("https://portal.example.com")), OK);
}

TEST_F(AccessServer, AnOriginTakenBackLosesItsConnections) {
  TTestClient page("https://ok.example"), program;
  program.SetSecret(FSecret);
  ASSERT_TRUE(page.Open(agent_test::LocalUrl(FServer.Port())));
  ASSERT_TRUE(program.Open(agent_test::LocalUrl(FServer.Port())));
  FPolicy->RemoveAllowedOrigin("https://ok.example");
  EXPECT_TRUE(WaitUntil([&] { return page.Disconnected; }));
  agent_test::Pump(100);
  EXPECT_FALSE(program.Disconnected);
  EXPECT_EQ(FStore->Written, (std::vector<std::string>{"forget https://ok.example"}));
  EXPECT_EQ(Status(Page("https://ok.example")), "HTTP/1.1 403 Forbidden");
}

TEST_F(AccessServer, HalfOpenConnectionsAreBoundedAndClosedWhenTheirTimeIsUp) {
  // As many connections as may be in their checks at once, each with a head that never ends; the
  // first one keeps adding header lines, which earns it no more time.
  const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<std::unique_ptr<QTcpSocket>> idle;
  for (int i = 0; i < solvanta::MAX_CONNECTIONS_IN_CHECK; ++i) {
    idle.push_back(std::make_unique<QTcpSocket>());
    idle.back()->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(FServer.Port()));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(idle.begin(), idle.end(), [](const auto& socket) {
      return socket->state() == QAbstractSocket::ConnectedState;
    });
  }));
  for (const auto& socket : idle)
    socket->write(QByteArray::fromStdString(partial));
  QTimer trickle;
  QObject::connect(&trickle, &QTimer::timeout, [&] { idle.front()->write("X-More: 1\r\n"); });
  trickle.start(500);
  agent_test::Pump(300);

  // One more is closed at once, without an answer, even with the right secret. (Watched through
  // its state: it may be closed before a look at it ever sees it connected.)
  QTcpSocket extra;
  extra.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(FServer.Port()));
  extra.write(QByteArray::fromStdString(hostile::Request(FServer.Port(), Program(FSecret))));
  EXPECT_TRUE(WaitUntil([&] { return extra.state() == QAbstractSocket::UnconnectedState; }, 5000));
  EXPECT_TRUE(extra.readAll().isEmpty());
  for (const auto& socket : idle)
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);

  // Once their time is up every one of them is closed, the one that kept sending too, and the
  // server takes connections again.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::all_of(idle.begin(), idle.end(), [](const auto& socket) {
          return socket->state() == QAbstractSocket::UnconnectedState;
        });
      },
      solvanta::HANDSHAKE_TIMEOUT_MS + 5000));
  trickle.stop();
  for (const auto& socket : idle)
    EXPECT_TRUE(socket->readAll().isEmpty()); // closed without an answer
  EXPECT_EQ(Status(Program(FSecret)), OK);
  EXPECT_TRUE(WaitUntil([&] { return FConnects == 1; })); // that one alone became a connection
  agent_test::Pump(100);
  EXPECT_EQ(FConnects, 1);
}

TEST_F(AccessServer, AConnectionOfAnotherUserIsClosedWithoutAnAnswer) {
  if (!hostile::IsRoot()) GTEST_SKIP() << "needs root to run a client as another user";
  const int port = FServer.Port();
  const std::string request = hostile::Request(port, Program(FSecret));
  // Even with the right secret (which that user could not have read): no answer at all.
  const pid_t child = hostile::ForkAsNobody([&] {
    hostile::TRawLink link(port);
    if (!link.Connected()) return 2;
    link.Send(request);
    return link.ReadStatus().empty() ? 0 : 1;
  });
  EXPECT_EQ(hostile::JoinChild(child), 0);
  EXPECT_EQ(FConnects, 0);
  // This user's program is let in as before.
  EXPECT_EQ(Status(Program(FSecret)), OK);
}

// --- the owner of a port ------------------------------------------------------------------------

TEST(PortHolder, OnlyAnotherUsersListenerIsReported) {
  agent_test::App();
  QTcpServer ours;
  ASSERT_TRUE(ours.listen(QHostAddress::LocalHost, 0));
  const int own = ours.serverPort();
  EXPECT_EQ(pylox::ForeignPortHolderNote(own, own + 1), "");
  EXPECT_EQ(pylox::ForeignPortHolderNote(own, own), "");
  const int nothing = agent_test::FreePort();
  EXPECT_EQ(pylox::ForeignPortHolderNote(nothing, nothing + 1), "");
  if (!hostile::IsRoot()) GTEST_SKIP() << "needs root to listen as another user";

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = hostile::ForkAsNobody([&] {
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
  std::uint16_t theirs = 0;
  ASSERT_EQ(::read(ready[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  const std::string note = pylox::ForeignPortHolderNote(theirs, theirs + 1);
  EXPECT_NE(note.find("Port " + std::to_string(theirs) +
                      " is held by a program of another user"
                      " (uid 65534); the Agent listens on port " +
                      std::to_string(theirs + 1)),
            std::string::npos)
      << note;
  (void)!::write(done[1], "x", 1);
  EXPECT_EQ(hostile::JoinChild(child), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]})
    ::close(fd);
}

} // namespace
