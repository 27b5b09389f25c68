// The deployment of docs/deployment.md for real: scripts/gateway-cluster.sh starts nginx (TLS
// ends there) and two gateways sharing one state folder. Three sessions are made with
// "session new"; each has the whole road of its own at once: its Agent with the real print
// plug-in, its relay page in headless Chromium opened at the page address through nginx (https),
// and solvanta-print whose gateway connector links over wss through nginx, trusting the
// cluster's private CA. Each prints a raw job to the capture queue of the private CUPS of the
// print tests, byte for byte. Then one gateway is killed: the sessions it carried link again by
// themselves through the other gateway and print again, and the sessions already there are not
// disturbed.
#include "browser_road.h"
#include "private_cups.h"

#include <random>

namespace {

using namespace browser_road;
using e2e_test::LoadCups;
using e2e_test::TCups;
using testing_support::RunProgram;

constexpr int kRoads = 3;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string Bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& c : bytes)
    c = static_cast<char>(random());
  return bytes;
}

// One gateway's row of a session on its full status page: {connector, page, packets to page,
// packets to connector}; empty when the gateway carries no such session.
std::vector<std::string> SessionRow(const std::string& status, const std::string& sessionId) {
  const std::string start = "<tr><td>" + sessionId + "</td>";
  const std::size_t at = status.find(start);
  if (at == std::string::npos) return {};
  const std::size_t end = status.find("</tr>", at);
  std::vector<std::string> cells;
  for (std::size_t cell = status.find("<td>", at + start.size()); cell < end;
       cell = status.find("<td>", cell + 4))
    cells.push_back(status.substr(cell + 4, status.find("</td>", cell) - cell - 4));
  if (cells.size() < 4) return {};
  return {cells[0], cells[1], cells[2], cells[4]};
}

class Deployment : public ::testing::Test {
protected:
  struct TGateway {
    pid_t Pid = 0;
    int Port = 0;
  };
  struct TRoad {
    std::string Session;
    std::string ConnectorUrl;
    std::string PageUrl;
    fs::path Dir;
    int AgentPort = 0;
    std::unique_ptr<ChildProcess> Agent;
    std::unique_ptr<ChildProcess> Browser;
    int Gateway = 0; // index into FGateways of the gateway carrying it
  };

  void SetUp() override {
    App();
    FCups = LoadCups();
    ASSERT_FALSE(FCups.Main.empty()) << "SOLVANTA_TEST_CUPS_DIR names no private CUPS";
    FDir = fs::temp_directory_path() / ("solvanta-deployment-" + std::to_string(::getpid()));
    fs::remove_all(FDir);
    fs::create_directories(FDir / "session");

    FCluster = std::make_unique<ChildProcess>();
    FCluster->Start(GATEWAY_CLUSTER, {"--gateways", "2", "--gateway", GATEWAY_PROGRAM},
                    {{"TMPDIR", FDir.string()}}, (FDir / "cluster.out").string(),
                    (FDir / "cluster.err").string());
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile((FDir / "cluster.out").string()).find("\nready\n") != std::string::npos; },
        60000))
        << ReadFile((FDir / "cluster.err").string());
    const std::string out = ReadFile((FDir / "cluster.out").string());
    FPublicUrl = LineValue(out, "public-url");
    FCaFile = LineValue(out, "ca-file");
    FSpki = LineValue(out, "spki");
    FState = LineValue(out, "state");
    FAccessLog = LineValue(out, "access-log");
    ASSERT_EQ(FPublicUrl.rfind("https://127.0.0.1:", 0), 0u) << out;
    ASSERT_FALSE(FCaFile.empty() || FSpki.empty() || FState.empty() || FAccessLog.empty()) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("gateway=", 0) == 0) {
        TGateway gateway;
        gateway.Pid = std::atoi(line.c_str() + line.find("pid=") + 4);
        gateway.Port = std::atoi(line.c_str() + line.find("address=127.0.0.1:") + 18);
        FGateways.push_back(gateway);
      }
      if (line.rfind("nginx pid=", 0) == 0) FNginxPid = std::atoi(line.c_str() + 10);
    }
    ASSERT_EQ(FGateways.size(), 2u) << out;
    ASSERT_GT(FNginxPid, 0) << out;
    FAdminToken = Trimmed(ReadFile(FState + "/admin.token"));
    ASSERT_EQ(FAdminToken.size(), 64u);

    // The session side's programs from a folder of their own, whose connector settings name the
    // cluster's private CA; the shared deliverables folder stays as it is.
    for (const char* file : {SOLVANTA_PRINT, CHANNEL_LIBRARY, GW_CONNECTOR})
      fs::copy_file(file, FDir / "session" / fs::path(file).filename());
    std::ofstream(FDir / "session" / "Solvanta.Channels.GwConnector.ini")
        << "[Upstream]\ncafile=" << FCaFile << "\n";
    FPrintProgram = (FDir / "session" / fs::path(SOLVANTA_PRINT).filename()).string();
    FConnectorProgram = (FDir / "session" / fs::path(GW_CONNECTOR).filename()).string();
  }

  void TearDown() override {
    for (TRoad& road : FRoads) {
      if (road.Browser) {
        ::kill(road.Browser->Pid(), SIGTERM);
        EXPECT_EQ(road.Browser->Wait(30000), 0) << road.Session << ": the browser did not end";
      }
      if (road.Agent) {
        ::kill(road.Agent->Pid(), SIGTERM);
        EXPECT_EQ(road.Agent->Wait(20000), 0) << road.Session << ": the Agent did not end";
      }
      for (pid_t pid : ProcessesWithCommandLine({FConnectorProgram, "/sid:" + road.Session}))
        ::kill(pid, SIGTERM);
    }
    if (FCluster) {
      // The script stops nginx and the gateways and removes what it made.
      ::kill(FCluster->Pid(), SIGTERM);
      EXPECT_EQ(FCluster->Wait(30000), 0) << ReadFile((FDir / "cluster.err").string());
      for (const TGateway& gateway : FGateways)
        EXPECT_NE(::kill(gateway.Pid, 0), 0) << "gateway " << gateway.Pid << " still runs";
      if (FNginxPid > 0) {
        EXPECT_NE(::kill(FNginxPid, 0), 0) << "nginx still runs";
      }
      if (!FState.empty()) {
        EXPECT_FALSE(fs::exists(FState)) << "the cluster's folder is left";
      }
      // Whatever the script could not stop is not left running either.
      for (const TGateway& gateway : FGateways)
        ::kill(gateway.Pid, SIGKILL);
      if (FNginxPid > 0) ::kill(FNginxPid, SIGKILL);
    }
    if (!HasFailure()) fs::remove_all(FDir);
  }

  std::map<std::string, std::string> Env(const TRoad& road) const {
    return {{"XDG_CONFIG_HOME", (road.Dir / "config").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"SOLVANTA_REGISTRY", (road.Dir / "no-registry.ini").string()},
            {"CUPS_SERVER", FCups.Main},
            {"TMPDIR", (road.Dir / "tmp").string()}};
  }

  // The gateway nginx sent the last request of this session to.
  int GatewayInLog(const std::string& sessionId) const {
    const std::string text = ReadFile(FAccessLog);
    const std::size_t at = text.rfind("sessionid=" + sessionId + " gateway=");
    if (at == std::string::npos) return -1;
    const std::size_t line = text.find('\n', at);
    const std::string where = text.substr(at, line - at);
    // After a failed attempt nginx names every gateway it tried; the last one served.
    const int port = std::atoi(where.c_str() + where.rfind("127.0.0.1:") + 10);
    for (std::size_t i = 0; i < FGateways.size(); ++i)
      if (FGateways[i].Port == port) return static_cast<int>(i);
    return -1;
  }

  // A session made as the session host makes it, with an id that nginx sends to the gateway
  // given (the hash is nginx's; the id is chosen by asking nginx for the session's page).
  void MakeSession(TRoad& road, int gateway) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      const std::string id = "dep" + std::to_string(::getpid()) + "-" +
                             std::to_string(FRoads.size()) + "-" + std::to_string(attempt);
      const auto page = RunProgram("/usr/bin/curl",
                                   {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                    FCaFile, FPublicUrl + "relay?sessionid=" + id},
                                   {}, (FDir / ("probe-" + id)).string(), 20000);
      ASSERT_EQ(page.Out, "200") << page.Err;
      if (GatewayInLog(id) != gateway) continue;
      const auto made = RunProgram(
          GATEWAY_PROGRAM,
          {"session", "new", "--id", id, "--state", FState, "--public-url", FPublicUrl}, {},
          (FDir / ("session-new-" + id)).string(), 30000);
      ASSERT_EQ(made.ExitCode, 0) << made.Err;
      road.Session = id;
      road.ConnectorUrl = LineValue(made.Out, "connector");
      road.PageUrl = LineValue(made.Out, "page");
      road.Gateway = gateway;
      ASSERT_EQ(road.ConnectorUrl.rfind(FPublicUrl + "?secret=", 0), 0u) << made.Out;
      ASSERT_EQ(road.PageUrl.rfind(FPublicUrl + "relay?sessionid=" + id + "#secret=", 0), 0u);
      return;
    }
    FAIL() << "no session id of 40 went to gateway " << gateway;
  }

  // Its own Agent (its own configuration folder and port, the public origin allowed) and its own
  // relay page in Chromium, which trusts the cluster's certificate by its key.
  void StartRoad(TRoad& road) {
    road.Dir = FDir / road.Session;
    fs::create_directories(road.Dir / "agent");
    fs::create_directories(road.Dir / "config" / "Solvanta");
    fs::create_directories(road.Dir / "tmp");
    for (const char* file : {AGENT_PROGRAM, CHANNEL_LIBRARY, PRINT_PLUGIN})
      fs::copy_file(file, road.Dir / "agent" / fs::path(file).filename());
    std::string origin = FPublicUrl;
    origin.pop_back();
    std::ofstream(road.Dir / "config" / "Solvanta" / "LocalServer.ini")
        << "[WS]\nPort=" << FreePort() << "\nAllowedOrigins=" << origin << "\n";
    road.Agent = std::make_unique<ChildProcess>();
    road.Agent->Start((road.Dir / "agent" / "Solvanta.Channels.Agent").string(), {}, Env(road),
                      (road.Dir / "agent.out").string(), (road.Dir / "agent.err").string());
    road.AgentPort = WaitForNumberAfter(road.Dir / "agent.out", "Server started at ");
    ASSERT_GT(road.AgentPort, 0) << ReadFile((road.Dir / "agent.err").string());

    const std::size_t fragment = road.PageUrl.find('#');
    const std::string url = road.PageUrl.substr(0, fragment) +
                            "&agentport=" + std::to_string(road.AgentPort) +
                            road.PageUrl.substr(fragment);
    road.Browser = std::make_unique<ChildProcess>();
    road.Browser->Start(BROWSER_RELAY,
                        {url, (road.Dir / "profile").string(),
                         "--ignore-certificate-errors-spki-list=" + FSpki},
                        Env(road), (road.Dir / "browser.out").string(),
                        (road.Dir / "browser.err").string());
  }

  std::string Status(int gateway) const {
    return HttpGet(FGateways[static_cast<std::size_t>(gateway)].Port, "/", FAdminToken);
  }
  // Whether the gateway carries the session with both links.
  bool Paired(int gateway, const TRoad& road) const {
    const std::vector<std::string> row = SessionRow(Status(gateway), road.Session);
    return row.size() == 4 && row[0] == "linked" && row[1] == "linked";
  }
  bool PageThere(int gateway, const TRoad& road) const {
    const std::vector<std::string> row = SessionRow(Status(gateway), road.Session);
    return row.size() == 4 && row[1] == "linked";
  }

  // solvanta-print of a raw job of its own bytes on every road at once; each must reach the
  // capture queue whole.
  void PrintOnEveryRoad(const std::string& name, std::size_t size, unsigned seed) {
    std::vector<std::unique_ptr<ChildProcess>> prints;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < FRoads.size(); ++i) {
      const TRoad& road = FRoads[i];
      contents.push_back(Bytes(size + i, seed * 100 + static_cast<unsigned>(i)));
      const fs::path file = road.Dir / (name + ".prn");
      std::ofstream(file, std::ios::binary) << contents.back();
      prints.push_back(std::make_unique<ChildProcess>());
      prints.back()->Start(FPrintProgram,
                           {"--session", road.Session, "--url", road.ConnectorUrl, "--printer",
                            "RawCapture", "--type", "raw", file.string()},
                           Env(road), (road.Dir / (name + ".out")).string(),
                           (road.Dir / (name + ".err")).string());
    }
    for (std::size_t i = 0; i < FRoads.size(); ++i) {
      const TRoad& road = FRoads[i];
      EXPECT_EQ(prints[i]->Wait(180000), 0)
          << road.Session << " " << name << ": " << ReadFile((road.Dir / (name + ".out")).string())
          << ReadFile((road.Dir / (name + ".err")).string());
    }
    for (std::size_t i = 0; i < FRoads.size(); ++i) {
      const std::string& content = contents[i];
      EXPECT_TRUE(WaitUntil(
          [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(FCups.CaptureDir, error))
              if (fs::file_size(entry.path(), error) == content.size() &&
                  ReadFile(entry.path().string()) == content)
                return true;
            return false;
          },
          60000))
          << "no capture holds the bytes of " << name << " of " << FRoads[i].Session;
    }
  }

  TCups FCups;
  fs::path FDir;
  std::unique_ptr<ChildProcess> FCluster;
  std::string FPublicUrl, FCaFile, FSpki, FState, FAccessLog, FAdminToken;
  std::vector<TGateway> FGateways;
  pid_t FNginxPid = 0;
  std::string FPrintProgram, FConnectorProgram;
  std::vector<TRoad> FRoads;
};

TEST_F(Deployment, SessionsOfAKilledGatewayLinkAgainThroughTheOtherAndPrintByteForByte) {
  // Two sessions on the gateway that will be killed, one on the other.
  for (int gateway : {0, 0, 1}) {
    FRoads.emplace_back();
    ASSERT_NO_FATAL_FAILURE(MakeSession(FRoads.back(), gateway));
  }
  for (TRoad& road : FRoads)
    ASSERT_NO_FATAL_FAILURE(StartRoad(road));
  for (const TRoad& road : FRoads)
    ASSERT_TRUE(WaitUntil([&] { return PageThere(road.Gateway, road); }, 60000))
        << road.Session << ": the page did not link through nginx: "
        << ReadFile((road.Dir / "browser.err").string());

  ASSERT_NO_FATAL_FAILURE(PrintOnEveryRoad("before", 1 << 20, 1));
  // Every session was carried by the gateway its id hashes to, and by no other.
  for (const TRoad& road : FRoads) {
    EXPECT_TRUE(Paired(road.Gateway, road)) << road.Session;
    EXPECT_TRUE(SessionRow(Status(1 - road.Gateway), road.Session).empty()) << road.Session;
  }
  const std::vector<std::string> untouched = SessionRow(Status(1), FRoads[2].Session);
  ASSERT_EQ(untouched.size(), 4u);
  ASSERT_GT(std::stoull(untouched[2]), 0u) << "the job's packets did not pass gateway 2";

  // The gateway dies without a word; nothing restarts it.
  ASSERT_EQ(::kill(FGateways[0].Pid, SIGKILL), 0);
  for (int i : {0, 1}) {
    const TRoad& road = FRoads[static_cast<std::size_t>(i)];
    EXPECT_TRUE(WaitUntil([&] { return Paired(1, road); }, 60000))
        << road.Session << " did not link again through the other gateway";
  }
  // The session that was there all along kept its pair: its counts went on, not from zero.
  const std::vector<std::string> after = SessionRow(Status(1), FRoads[2].Session);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], "linked");
  EXPECT_EQ(after[1], "linked");
  EXPECT_GE(std::stoull(after[2]), std::stoull(untouched[2]));
  EXPECT_GE(std::stoull(after[3]), std::stoull(untouched[3]));
  EXPECT_NE(ReadFile((FDir / "cluster.err").string()).find("not restarted"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(PrintOnEveryRoad("after", 300000, 2));
  for (const TRoad& road : FRoads)
    EXPECT_TRUE(Paired(1, road)) << road.Session;
}

} // namespace
