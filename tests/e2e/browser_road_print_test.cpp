// The road of a print job through the reference gateway and the relay page in headless
// Chromium: solvanta-print in the session, the gateway connector its library starts, the gateway,
// the page, the Agent with the real print plug-in, and the private CUPS of the print tests, whose
// raw queue hands each job's bytes to a capture server. The page is closed and opened again in
// between, and the next job must print too.
#include "browser_road.h"
#include "private_cups.h"

#include <cstdlib>
#include <random>
#include <sys/stat.h>

namespace {

using namespace browser_road;

// The private CUPS the fixture started: its address, and where each raw job's bytes land.
using e2e_test::LoadCups;
using e2e_test::TCups;

class BrowserPrintRoad : public TBrowserRoad {
protected:
  void SetUp() override {
    FCups = LoadCups();
    ASSERT_FALSE(FCups.Main.empty()) << "SOLVANTA_TEST_CUPS_DIR names no private CUPS";
    Prepare({AGENT_PROGRAM, CHANNEL_LIBRARY, PRINT_PLUGIN});
    fs::create_directories(FDir / "tmp");
    FAgentEnv["CUPS_SERVER"] = FCups.Main;
    FAgentEnv["TMPDIR"] = (FDir / "tmp").string();
  }

  // A raw job of its own bytes on the capturing queue; true when CUPS passed exactly those on.
  void PrintRawJob(const std::string& name, std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    std::mt19937 random(seed);
    for (char& c : content)
      c = static_cast<char>(random());
    const fs::path file = FDir / (name + ".prn");
    std::ofstream(file, std::ios::binary) << content;

    const auto result =
        testing_support::RunProgram(FPrintProgram,
                                    {"--session", FSession, "--url", GatewayUrl(), "--printer",
                                     "RawCapture", "--type", "raw", file.string()},
                                    Env(), (FDir / name).string(), 120000);
    ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
    EXPECT_NE(result.Out.find(file.string() + ": printed on RawCapture as job {"),
              std::string::npos)
        << result.Out;
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::error_code error;
          for (const auto& entry : fs::directory_iterator(FCups.CaptureDir, error))
            if (fs::file_size(entry.path(), error) == size && ReadFile(entry.path()) == content)
              return true;
          return false;
        },
        60000))
        << "no capture holds the bytes of " << name;
  }

  TCups FCups;
  std::string FPrintProgram = SOLVANTA_PRINT;
};

TEST_F(BrowserPrintRoad, ARawJobReachesCupsByteForByteAgainAfterThePageReopens) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartAgent("agent"));
  ASSERT_NO_FATAL_FAILURE(StartBrowserAndWaitForPage("browser1"));
  ASSERT_NO_FATAL_FAILURE(PrintRawJob("first", 3 << 20, 1));

  StopBrowser();
  ASSERT_NO_FATAL_FAILURE(StartBrowserAndWaitForPage("browser2"));
  ASSERT_NO_FATAL_FAILURE(PrintRawJob("second", 200000, 2));
}

// The page as users meet it: the gateway on an address of a network that is not this machine's
// loopback (a network namespace made for the test, with a veth pair of 10.x addresses that exist
// only while it runs), over https with a certificate of the test's own, and the browser and the
// Agent on this machine. Chromium then lets the page reach 127.0.0.1 only with the user's "local
// network access" permission; the test grants or withholds it through Chromium's policy, which
// it writes in a private mount namespace of the browser alone, so nothing of it is left on the
// machine.
class BrowserLocalNetwork : public BrowserPrintRoad {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (fs::exists(ip)) FIp = ip;
    if (FIp.empty()) GTEST_SKIP() << "the ip program (iproute2) is not installed";
    if (!fs::is_directory("/etc/chromium"))
      GTEST_SKIP() << "/etc/chromium is missing: no private policy folder can be mounted there";
    const int n = static_cast<int>(::getpid() % 250);
    FNetns = "slvlna" + std::to_string(::getpid());
    FVethRoot = "slv" + std::to_string(::getpid() % 1000000) + "r";
    const std::string prefix = "10.213." + std::to_string(n) + ".";
    FRootAddress = prefix + "1";
    FAddress = prefix + "2";
    if (Sh(FIp + " netns add " + FNetns) != 0)
      GTEST_SKIP() << "ip netns is not available here (the kernel or sandbox refuses it)";
    FMadeNetns = true;
    const std::string peer = FVethRoot.substr(0, FVethRoot.size() - 1) + "n";
    ASSERT_EQ(Sh(FIp + " link add " + FVethRoot + " type veth peer name " + peer), 0);
    ASSERT_EQ(Sh(FIp + " link set " + peer + " netns " + FNetns), 0);
    ASSERT_EQ(Sh(FIp + " addr add " + FRootAddress + "/30 dev " + FVethRoot), 0);
    ASSERT_EQ(Sh(FIp + " link set " + FVethRoot + " up"), 0);
    ASSERT_EQ(Sh(FIp + " -n " + FNetns + " addr add " + FAddress + "/30 dev " + peer), 0);
    ASSERT_EQ(Sh(FIp + " -n " + FNetns + " link set " + peer + " up"), 0);
    ASSERT_EQ(Sh(FIp + " -n " + FNetns + " link set lo up"), 0);

    BrowserPrintRoad::SetUp();
    // The gateway's certificate: the connector trusts it as its private CA, Chromium by its key.
    const std::string cert = (FDir / "gateway.crt").string();
    const std::string key = (FDir / "gateway.key").string();
    ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + FAddress +
                 " -addext subjectAltName=IP:" + FAddress + " -keyout " + key + " -out " + cert +
                 " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(Sh("openssl x509 -in " + cert + " -pubkey -noout | openssl pkey -pubin -outform der"
                 " | openssl dgst -sha256 -binary | base64 > " + (FDir / "spki").string()),
              0);
    FSpki = ReadFile((FDir / "spki").string());
    while (!FSpki.empty() && FSpki.back() == '\n') FSpki.pop_back();
    FTlsArgs = {"--bind", FAddress, "--cert", cert, "--key", key};
    FGatewayLauncher = {FIp, "netns", "exec", FNetns};
    // The session's programs from a folder of their own, where the connector's settings name
    // the private CA; the shared deliverables folder stays as it is.
    fs::create_directories(FDir / "session");
    for (const char* file : {SOLVANTA_PRINT, CHANNEL_LIBRARY, GW_CONNECTOR})
      fs::copy_file(file, FDir / "session" / fs::path(file).filename());
    std::ofstream(FDir / "session" / "Solvanta.Channels.GwConnector.ini")
        << "[Upstream]\ncafile=" << cert << "\n";
    FPrintProgram = (FDir / "session" / fs::path(SOLVANTA_PRINT).filename()).string();
    FConnectorProgram = (FDir / "session" / fs::path(GW_CONNECTOR).filename()).string();
  }

  void TearDown() override {
    BrowserPrintRoad::TearDown();
    // Removing the namespace removes its end of the veth pair, and with it the other end.
    if (FMadeNetns) Sh(FIp + " netns del " + FNetns);
    if (!FVethRoot.empty()) Sh(FIp + " link del " + FVethRoot + " 2>/dev/null");
  }

  static int Sh(const std::string& command) { return std::system(command.c_str()); }

  // Chromium with the relay page, the given policy (JSON; empty: none), the test certificate
  // trusted and the DevTools protocol on a port of its own.
  void StartPage(const std::string& name, const std::string& policy) {
    const fs::path policyDir = FDir / ("policy-" + name);
    fs::create_directories(policyDir);
    if (!policy.empty()) std::ofstream(policyDir / "test.json") << policy;
    FDevtoolsPort = FreePort();
    // A mount namespace of the browser's own: /etc/chromium there is an empty tmpfs holding
    // only the test's policy, and both go with the browser.
    FBrowserLauncher = {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs tmpfs /etc/chromium && mkdir -p /etc/chromium/policies && "
                        "cp -r '" + policyDir.string() + "' /etc/chromium/policies/managed && "
                        "exec \"$0\" \"$@\""};
    StartBrowser(name, {"--ignore-certificate-errors-spki-list=" + FSpki,
                        "--remote-debugging-port=" + std::to_string(FDevtoolsPort)});
  }

  // Waits until the page's state satisfies done; the last state seen.
  QJsonObject WaitForPage(const std::function<bool(const QJsonObject&)>& done, int timeoutMs) {
    QJsonObject state;
    WaitUntil(
        [&] {
          state = PageState(FDevtoolsPort);
          if (done(state)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return false;
        },
        timeoutMs);
    return state;
  }

  static std::string Text(const QJsonObject& state) {
    return QJsonDocument(state).toJson().toStdString();
  }

  std::string FIp;
  std::string FNetns;
  std::string FVethRoot;
  std::string FRootAddress;
  std::string FAddress;
  bool FMadeNetns = false;
  std::string FSpki;
  std::vector<std::string> FTlsArgs;
  int FDevtoolsPort = 0;
};

TEST_F(BrowserLocalNetwork, WithThePermissionGrantedAJobFromAnHttpsPageOfAnotherNetworkPrints) {
  ASSERT_NO_FATAL_FAILURE(StartGateway(FTlsArgs, FAddress));
  ASSERT_NO_FATAL_FAILURE(StartAgent("agent"));
  ASSERT_NO_FATAL_FAILURE(StartPage(
      "browser", "{\"LocalNetworkAccessAllowedForUrls\": [\"https://" + FAddress + ":" +
                     std::to_string(FGatewayPort) + "\"]}"));
  // The page links to the Agent once the session's connector is there, which the job brings.
  const QJsonObject page = WaitForPage(
      [](const QJsonObject& s) { return s.value("gateway").toString().startsWith("linked"); },
      60000);
  ASSERT_TRUE(page.value("gateway").toString().startsWith("linked")) << Text(page);
  EXPECT_TRUE(page.value("secure").toBool()) << "the https page is no secure context";
  ASSERT_NO_FATAL_FAILURE(PrintRawJob("over-the-network", 500000, 3));
  const QJsonObject state = PageState(FDevtoolsPort);
  EXPECT_EQ(state.value("agent").toString(), "linked") << Text(state);
  EXPECT_EQ(state.value("explanation").toString(), "") << Text(state);
}

// Without a reachable Agent, what the page tells the user depends on the browser's permission,
// which it reads for itself; the policy sets it as a user's answer would.
TEST_F(BrowserLocalNetwork, WithoutAnAgentThePageSaysWhyInPlainWords) {
  ASSERT_NO_FATAL_FAILURE(StartGateway(FTlsArgs, FAddress));
  FAgentPort = FreePort(); // nothing listens there
  const std::string origin = "https://" + FAddress + ":" + std::to_string(FGatewayPort);
  struct Case {
    const char* name;
    std::string policy;
    std::string says;
  };
  const Case cases[] = {
      {"refused", "{\"LocalNetworkAccessBlockedForUrls\": [\"" + origin + "\"]}",
       "permission to reach the local network (loopback network) was refused"},
      {"not-yet", "", "has not yet allowed this page to reach programs on your computer"},
      {"granted", "{\"LocalNetworkAccessAllowedForUrls\": [\"" + origin + "\"]}",
       "No Agent answers on this computer"},
  };
  // An application of the session waits for its link meanwhile: its connector pairs with the
  // page, which only then looks for the Agent.
  ChildProcess app;
  app.Start(FPrintProgram,
            {"--session", FSession, "--url", GatewayUrl(), "--timeout", "280", "--list"}, Env(),
            (FDir / "app.out").string(), (FDir / "app.err").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPage(c.name, c.policy);
    const QJsonObject state = WaitForPage(
        [&](const QJsonObject& s) {
          return s.value("explanation").toString().toStdString().find(c.says) != std::string::npos;
        },
        60000);
    EXPECT_NE(state.value("explanation").toString().toStdString().find(c.says), std::string::npos)
        << Text(state);
    EXPECT_TRUE(state.value("secure").toBool());
    StopBrowser();
  }
  ::kill(app.Pid(), SIGTERM);
  app.Wait(20000);
}

} // namespace

namespace {

// solvanta-print without a link, through the real programs: what it says matches which end failed
// (the library's connection never came, or it came and nothing opened the channel "print") and
// where the session's address points, and names the step that helps; once linked, a far end that
// does not answer is named as such. The Agent here has no print plug-in.
class PrintLinkFailures : public TBrowserRoad {
protected:
  void SetUp() override { Prepare({AGENT_PROGRAM, CHANNEL_LIBRARY}); }
};

TEST_F(PrintLinkFailures, EachMissingLinkIsNamedWithItsNextStep) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartAgent("agent"));
  std::string agentSecret = ReadFile((FDir / "config" / "Solvanta" / "Agent.secret").string());
  while (!agentSecret.empty() && agentSecret.back() == '\n')
    agentSecret.pop_back();
  ASSERT_EQ(agentSecret.size(), 64u);
  const std::string gatewaySecret = GatewayUrl().substr(GatewayUrl().find("secret=") + 7);
  const int nothing = FreePort();
  const std::string noAgent = "ws://127.0.0.1:" + std::to_string(nothing) + "/";
  const std::string agent = "ws://127.0.0.1:" + std::to_string(FAgentPort) + "/";
  const std::string closedGateway = "http://127.0.0.1:" + std::to_string(nothing) + "/";
  const std::string gateway = "http://127.0.0.1:" + std::to_string(FGatewayPort) + "/";
  // A far end that links the channel "print" but never answers a print request (it echoes the
  // request back, which is no answer).
  ChildProcess silent;
  silent.Start(WS_AGENT_PEER, {"--port", "0", "--library", CHANNEL_LIBRARY}, Env(),
               Out("silent").string(), (FDir / "silent.err").string());
  const int silentPort = WaitForNumberAfter(Out("silent"), "PORT ");
  ASSERT_GT(silentPort, 0) << ReadFile((FDir / "silent.err").string());
  struct TCase {
    const char* Name;
    std::string Session;
    std::string Url;
    std::vector<std::string> Says;
  };
  const std::vector<TCase> cases{
      {"linked, but no print plug-in answers",
       FSession + "d",
       "ws://127.0.0.1:" + std::to_string(silentPort) + "/?agentsecret=" + agentSecret,
       {"printers list: no answer from the print plug-in within 5 s: the Agent is linked but "
        "does not answer on the channel \"print\""}},
      {"no Agent",
       FSession + "a",
       noAgent + "?agentsecret=" + agentSecret,
       {"no link: no Agent answers at " + noAgent + " (waited 5 s)",
        "start Solvanta.Channels.Agent"}},
      {"Agent without its print plug-in",
       FSession + "b",
       agent + "?agentsecret=" + agentSecret,
       {"no link: the Agent at " + agent + " is linked but serves no channel \"print\"",
        "its print plug-in is not loaded"}},
      {"gateway port closed",
       FSession + "c",
       closedGateway + "?secret=" + gatewaySecret,
       {"no link: the gateway connector could not reach its gateway at " + closedGateway,
        "check the gateway address"}},
      {"no page linked at the gateway",
       FSession,
       GatewayUrl(),
       {"no link: no page or Agent is linked to this session at the gateway " + gateway,
        "open the session's relay page"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto result = testing_support::RunProgram(
        SOLVANTA_PRINT, {"--session", c.Session, "--url", c.Url, "--timeout", "5", "--list"},
        Env(), (FDir / ("case-" + c.Session)).string(), 60000);
    EXPECT_EQ(result.ExitCode, 3) << result.Err;
    for (const std::string& says : c.Says)
      EXPECT_NE(result.Err.find(says), std::string::npos) << result.Err;
    EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
    EXPECT_EQ(result.Err.find(agentSecret), std::string::npos);
    EXPECT_EQ(result.Err.find(gatewaySecret), std::string::npos);
    EXPECT_EQ(result.Out, "");
    if (c.Session != FSession)
      for (pid_t pid : ProcessesWithCommandLine({FConnectorProgram, "/sid:" + c.Session}))
        ::kill(pid, SIGTERM);
  }
  ::kill(silent.Pid(), SIGTERM);
  silent.Wait(20000);
}

} // namespace
