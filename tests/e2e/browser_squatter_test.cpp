// The relay page in headless Chromium against a program that is not the user's Agent. The page
// has linked once to the genuine Agent and keeps the key of its origin in the profile's local
// storage (one profile for the whole test, the browser closed and opened again in between). Then:
//  - another program holds the port the page tries first and the Agent moved to the next one:
//    the page lists the port as "not your Agent", passes that program not a single message, and
//    a raw job from solvanta-print goes through the genuine Agent to the private CUPS byte for
//    byte, whatever that program answers (a table of its behaviours);
//  - the Agent got a new secret: its proof fails under the kept key, so the page does not link
//    by itself but offers to trust it, and links (and the job prints) once the user says so.
#include "browser_road.h"
#include "private_cups.h"

#include <QJsonArray>

#include <chrono>
#include <random>
#include <thread>

namespace {

using namespace browser_road;
using e2e_test::LoadCups;
using e2e_test::TCups;

// What the page showed, one entry per change, from the moment it is installed: the Agent link's
// address and state, the notes on ports, whether the trust offer is visible and whether any
// packet from an Agent link has gone to the gateway yet. A DOM observer
// in the page keeps them, so that a note the page shows for a moment is not missed.
const char* const RECORD_PAGE = R"(
(() => {
  if (window.squatterTestSeen) return true;
  const seen = window.squatterTestSeen = [];
  const text = (id) => document.getElementById(id).textContent;
  const record = () => {
    const now = {address: text('agent-address'), agent: text('agent-state'),
                 notes: text('agent-notes'), trust: !document.getElementById('trust').hidden,
                 fromAgent: Number(text('from-agent-packets'))};
    const last = seen[seen.length - 1];
    if (last && last.address === now.address && last.agent === now.agent &&
        last.notes === now.notes && last.trust === now.trust &&
        (last.fromAgent > 0) === (now.fromAgent > 0)) return;
    if (seen.length < 5000) seen.push(now);
  };
  record();
  new MutationObserver(record).observe(document.body,
      {subtree: true, childList: true, characterData: true, attributes: true});
  return true;
})())";

struct TSeen {
  std::string Address;
  std::string Agent;
  std::string Notes;
  bool Trust = false;
  int FromAgent = 0; // packets passed from Agent links to the gateway so far
};

class BrowserSquatter : public TBrowserRoad {
protected:
  void SetUp() override {
    FCups = LoadCups();
    ASSERT_FALSE(FCups.Main.empty()) << "SOLVANTA_TEST_CUPS_DIR names no private CUPS";
    Prepare({AGENT_PROGRAM, CHANNEL_LIBRARY, PRINT_PLUGIN});
    fs::create_directories(FDir / "tmp");
    FAgentEnv["CUPS_SERVER"] = FCups.Main;
    FAgentEnv["TMPDIR"] = (FDir / "tmp").string();
    // One profile for every browser of the test: the key the page keeps lives there. It is in
    // the test's folder, which goes with the test.
    FProfile = "profile";
    // The Agent's configured port and the three after it free, so that the Agent moves to the
    // next one when the squatter holds its own.
    FFirstPort = FreeRunOfPorts();
    ASSERT_GT(FFirstPort, 0);
    std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini", std::ios::trunc)
        << "[WS]\nPort=" << FFirstPort << "\n";
    FPageAgentPort = FFirstPort;
  }

  void TearDown() override {
    if (FSquatter) StopSquatter();
    TBrowserRoad::TearDown();
  }

  static int FreeRunOfPorts() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int first = FreePort();
      if (first <= 0 || first + 3 > 65535) continue;
      bool free = true;
      for (int port = first + 1; port <= first + 3 && free; ++port) {
        QTcpServer probe;
        free = probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
      }
      if (free) return first;
    }
    return 0;
  }

  void StartSquatter(const std::string& behaviour, const std::string& name) {
    FSquatter = std::make_unique<ChildProcess>();
    FSquatterOut = Out(name);
    FSquatter->Start(PAGE_SQUATTER,
                     {"--port", std::to_string(FFirstPort), "--behaviour", behaviour,
                      "--agent-port",
                      std::to_string(FAgentPort > FFirstPort ? FAgentPort : FFirstPort + 1)},
                     Env(), FSquatterOut.string(), (FDir / (name + ".err")).string());
    ASSERT_EQ(WaitForNumberAfter(FSquatterOut, "Squatter listening at "), FFirstPort)
        << ReadFile((FDir / (name + ".err")).string());
  }

  void StopSquatter() {
    ::kill(FSquatter->Pid(), SIGTERM);
    FSquatter->Wait(10000);
    FSquatter.reset();
  }

  // The page in a browser with the DevTools protocol, linked to the gateway and watched; it looks
  // for the Agent only once an application brings the session's connector.
  void OpenPage(const std::string& name) {
    FDevtoolsPort = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartBrowserAndWaitForPage(
        name, {"--remote-debugging-port=" + std::to_string(FDevtoolsPort)}));
    ASSERT_TRUE(WaitUntil(
        [&] { return EvaluateInPage(FDevtoolsPort, RECORD_PAGE).toBool(); }, 30000))
        << "the page's DevTools protocol did not answer";
  }

  // The browser gone with the connector of the session, so that the next page meets the
  // connector only when the next application starts it.
  void ClosePage() {
    StopBrowser();
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto connectors = ProcessesWithCommandLine({FConnectorProgram, "/sid:" + FSession});
          for (pid_t pid : connectors)
            ::kill(pid, SIGTERM);
          return connectors.empty();
        },
        20000));
  }

  std::vector<TSeen> Seen() const {
    std::vector<TSeen> seen;
    const QJsonValue value =
        EvaluateInPage(FDevtoolsPort, "JSON.stringify(window.squatterTestSeen || [])");
    for (const QJsonValue& entry : QJsonDocument::fromJson(value.toString().toUtf8()).array()) {
      const QJsonObject item = entry.toObject();
      seen.push_back({item.value("address").toString().toStdString(),
                      item.value("agent").toString().toStdString(),
                      item.value("notes").toString().toStdString(), item.value("trust").toBool(),
                      item.value("fromAgent").toInt()});
    }
    return seen;
  }

  static bool Showed(const std::vector<TSeen>& seen, const std::string& notes) {
    for (const TSeen& s : seen)
      if (s.Notes.find(notes) != std::string::npos) return true;
    return false;
  }

  static std::string Describe(const std::vector<TSeen>& seen) {
    std::string text;
    for (const TSeen& s : seen)
      text += "  [" + s.Address + "] " + s.Agent + " | " + s.Notes + (s.Trust ? " | trust" : "") +
              " | from Agent " + std::to_string(s.FromAgent) + "\n";
    return text;
  }

  // The key the page keeps; empty when it keeps none. Compared, never printed.
  std::string KeptKey() const {
    const QJsonValue key =
        EvaluateInPage(FDevtoolsPort, "window.localStorage.getItem('solvanta-agent-key')");
    return key.isString() ? key.toString().toStdString() : std::string();
  }

  static bool IsKey(const std::string& key) {
    return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  // solvanta-print sending a raw job of random bytes to the capturing queue, running until
  // FinishJob. Its wait for the link is long enough for the page to try every port.
  void StartJob(const std::string& name, std::size_t size) {
    FJobContent.assign(size, '\0');
    std::mt19937 random(std::random_device{}());
    for (char& c : FJobContent)
      c = static_cast<char>(random());
    FJobFile = FDir / (name + ".prn");
    std::ofstream(FJobFile, std::ios::binary) << FJobContent;
    FJob = std::make_unique<ChildProcess>();
    FJobOut = FDir / (name + ".out");
    FJob->Start(SOLVANTA_PRINT,
                {"--session", FSession, "--url", GatewayUrl(), "--printer", "RawCapture", "--type",
                 "raw", "--timeout", "150", FJobFile.string()},
                Env(), FJobOut.string(), (FDir / (name + ".err")).string());
  }

  bool JobRunning() const {
    return ::kill(FJob->Pid(), 0) == 0 &&
           ReadFile("/proc/" + std::to_string(FJob->Pid()) + "/status").find("State:\tZ") ==
               std::string::npos;
  }

  void FinishJob() {
    const int code = FJob->Wait(200000);
    const std::string out = ReadFile(FJobOut.string());
    FJob.reset();
    ASSERT_EQ(code, 0) << out << ReadFile(fs::path(FJobOut).replace_extension(".err").string());
    EXPECT_NE(out.find(FJobFile.string() + ": printed on RawCapture as job {"), std::string::npos)
        << out;
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::error_code error;
          for (const auto& entry : fs::directory_iterator(FCups.CaptureDir, error))
            if (fs::file_size(entry.path(), error) == FJobContent.size() &&
                ReadFile(entry.path().string()) == FJobContent)
              return true;
          return false;
        },
        60000))
        << "no capture holds the bytes of " << FJobFile;
  }

  // The first link to the genuine Agent, which gives the page the key it keeps from then on.
  void FirstLinkToTheAgent() {
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_NO_FATAL_FAILURE(StartAgent("agent-first"));
    ASSERT_EQ(FAgentPort, FFirstPort);
    ASSERT_NO_FATAL_FAILURE(OpenPage("browser-first"));
    EXPECT_EQ(KeptKey(), "") << "a new profile keeps no key";
    StartJob("first", 100000);
    ASSERT_NO_FATAL_FAILURE(FinishJob());
    FKey = KeptKey();
    ASSERT_TRUE(IsKey(FKey)) << "the page kept no key from its first link";
    ASSERT_NO_FATAL_FAILURE(ClosePage());
  }

  TCups FCups;
  int FFirstPort = 0;
  int FDevtoolsPort = 0;
  std::unique_ptr<ChildProcess> FSquatter;
  fs::path FSquatterOut;
  std::unique_ptr<ChildProcess> FJob;
  fs::path FJobFile;
  fs::path FJobOut;
  std::string FJobContent;
  std::string FKey;
};

TEST_F(BrowserSquatter, AProgramOnTheFirstPortGetsNothingAndTheJobGoesThroughTheAgentBeyond) {
  ASSERT_NO_FATAL_FAILURE(FirstLinkToTheAgent());
  // The Agent starts again while another program holds its port: it takes the next one.
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  ASSERT_NO_FATAL_FAILURE(StartSquatter("silent", "squatter-before-agent"));
  ASSERT_NO_FATAL_FAILURE(StartAgent("agent-moved"));
  // The next free one: another test's program may hold the very next port for a moment. The
  // page looks at the three after its preferred port.
  ASSERT_GT(FAgentPort, FFirstPort);
  ASSERT_LE(FAgentPort, FFirstPort + 3);
  StopSquatter();

  struct Case {
    const char* behaviour;
    bool sendsPackets; // it passes the genuine Agent's packets to the page
  };
  const Case cases[] = {
      {"silent", false},      // the page gives up waiting for a proof
      {"packets", true},      // packets before any proof
      {"wrong-proof", true},  // a well-formed proof that is not the Agent's
      {"own-key", true},      // a proof under a key of its own, offered to be kept
      {"relay", true},        // the genuine Agent's own proof, made for the Agent's port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string name = std::string("squatter-") + c.behaviour;
    ASSERT_NO_FATAL_FAILURE(StartSquatter(c.behaviour, name));
    ASSERT_NO_FATAL_FAILURE(OpenPage(std::string("browser-") + c.behaviour));
    StartJob(std::string("job-") + c.behaviour, 300000);
    ASSERT_NO_FATAL_FAILURE(FinishJob());

    const std::vector<TSeen> seen = Seen();
    EXPECT_TRUE(Showed(seen, "port " + std::to_string(FFirstPort) + ": not your Agent"))
        << Describe(seen);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Agent, "linked") << Describe(seen);
    EXPECT_EQ(seen.back().Address, "127.0.0.1:" + std::to_string(FAgentPort)) << Describe(seen);
    // Until the genuine Agent's link was proven, not one packet went from an Agent link to the
    // session: what the squatter sent did not reach the gateway connector.
    for (const TSeen& s : seen) {
      if (s.Agent == "linked") {
        EXPECT_NE(s.Address, "127.0.0.1:" + std::to_string(FFirstPort)) << Describe(seen);
        break;
      }
      EXPECT_EQ(s.FromAgent, 0) << Describe(seen);
    }
    EXPECT_TRUE(KeptKey() == FKey) << "the page took another key than its Agent's";

    const std::string told = ReadFile(FSquatterOut.string());
    // The page did come to it, first, with the kept key (it asked for none) ...
    EXPECT_NE(told.find("connection key=0"), std::string::npos) << told;
    EXPECT_EQ(told.find("connection key=1"), std::string::npos) << told;
    // ... and passed it nothing: no channel packet, no byte of the document, no text either.
    EXPECT_EQ(told.find("from page"), std::string::npos) << told;
    if (c.sendsPackets) {
      // What it offered was the real thing: the Agent's packets, which the page did not pass on.
      WaitUntil([&] { return ReadFile(FSquatterOut.string()).find("to page") != std::string::npos; },
                5000);
      EXPECT_NE(ReadFile(FSquatterOut.string()).find("to page"), std::string::npos) << told;
    }
    ASSERT_NO_FATAL_FAILURE(ClosePage());
    StopSquatter();
  }
}

TEST_F(BrowserSquatter, AnAgentWithANewSecretIsLinkedOnlyOnceTheUserTrustsIt) {
  ASSERT_NO_FATAL_FAILURE(FirstLinkToTheAgent());
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  // The Agent makes a new secret at its next start, and with it a new key for the page.
  fs::remove(FDir / "config" / "Solvanta" / "Agent.secret");
  ASSERT_NO_FATAL_FAILURE(StartAgent("agent-new-secret"));
  ASSERT_EQ(FAgentPort, FFirstPort);

  ASSERT_NO_FATAL_FAILURE(OpenPage("browser-new-secret"));
  StartJob("job-new-secret", 300000);
  const std::string port = std::to_string(FFirstPort);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<TSeen> seen = Seen();
    return !seen.empty() && seen.back().Trust;
  }, 60000)) << Describe(Seen());
  // Left alone, the page goes round its ports again and again, and links nowhere.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  {
    const std::vector<TSeen> seen = Seen();
    EXPECT_TRUE(Showed(seen, "port " + port + ": not your Agent")) << Describe(seen);
    for (const TSeen& s : seen) {
      EXPECT_NE(s.Agent, "linked") << Describe(seen);
    }
    EXPECT_TRUE(seen.back().Trust) << Describe(seen);
    EXPECT_TRUE(JobRunning()) << ReadFile(FJobOut.string());
    EXPECT_TRUE(KeptKey() == FKey) << "the page replaced its key without being asked";
    const QJsonValue offer =
        EvaluateInPage(FDevtoolsPort, "document.getElementById('trust-text').textContent");
    EXPECT_NE(offer.toString().toStdString().find("The program at port " + port), std::string::npos)
        << offer.toString().toStdString();
  }

  // The user trusts it.
  ASSERT_TRUE(EvaluateInPage(FDevtoolsPort,
                             "document.getElementById('trust-button').click(), true").toBool());
  ASSERT_NO_FATAL_FAILURE(FinishJob());
  const std::vector<TSeen> seen = Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Agent, "linked") << Describe(seen);
  EXPECT_EQ(seen.back().Address, "127.0.0.1:" + port) << Describe(seen);
  EXPECT_FALSE(seen.back().Trust) << Describe(seen);
  const std::string key = KeptKey();
  EXPECT_TRUE(IsKey(key) && key != FKey) << "the page did not take the Agent's new key";
}

} // namespace
