// The whole road through real processes and a real browser: an application of the session
// (channel_app, in client mode, with the gateway connector its library starts) talks on the
// channel "print" through the gateway, the relay page running in headless Chromium and the Agent,
// to a plug-in that echoes. Then each moving part goes and comes back in turn (the page, the
// Agent, the gateway connector) and the road must work again every time.
#include "browser_road.h"

namespace {

using namespace browser_road;

class BrowserRoad : public TBrowserRoad {
protected:
  void SetUp() override {
    // A plug-in serving "print" that echoes what it gets.
    Prepare({AGENT_PROGRAM, CHANNEL_LIBRARY, ECHO_PRINT_PLUGIN});
  }

  // One application run: writes each size on "print" and reads the echo back whole.
  void EchoThroughTheRoad(const std::string& name) {
    const auto result = testing_support::RunProgram(
        CHANNEL_APP, {FSession, GatewayUrl(), "echo", "1", "1000", "300000"}, Env(),
        (FDir / name).string(), 120000);
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
    EXPECT_NE(result.Out.find("ECHO 1\nECHO 1000\nECHO 300000\n"), std::string::npos) << result.Out;
  }
};

TEST_F(BrowserRoad, CarriesAChannelBothWaysAndComesBackAfterEachPartRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(StartAgent("agent1"));
  ASSERT_NO_FATAL_FAILURE(StartBrowserAndWaitForPage("browser1"));
  {
    SCOPED_TRACE("first road");
    EchoThroughTheRoad("app1");
  }
  // The gateway saw both links of the session and what passed.
  const std::string status = GatewayStatus();
  EXPECT_NE(status.find("<tr><td>" + FSession + "</td><td>linked</td><td>linked</td>"),
            std::string::npos)
      << status;
  // The last cell of the session's row: the page's word on its Agent link.
  const auto agentCell = [this] {
    const std::string page = GatewayStatus();
    const std::size_t row = page.find("<tr><td>" + FSession + "</td>");
    const std::size_t end = page.find("</td></tr>", row);
    if (row == std::string::npos || end == std::string::npos) return std::string();
    const std::size_t cell = page.rfind("<td>", end);
    return page.substr(cell + 4, end - cell - 4);
  };
  EXPECT_EQ(agentCell(), "linked");

  {
    SCOPED_TRACE("page closed and opened again");
    StopBrowser();
    ASSERT_NO_FATAL_FAILURE(StartBrowserAndWaitForPage("browser2"));
    EchoThroughTheRoad("app2");
  }
  {
    SCOPED_TRACE("Agent restarted");
    ASSERT_NO_FATAL_FAILURE(StopAgent());
    // Both links stay up at the gateway while the page looks for an Agent; the status says so.
    EXPECT_TRUE(WaitUntil([&] { return agentCell() == "searching"; }, 30000)) << agentCell();
    ASSERT_NO_FATAL_FAILURE(StartAgent("agent2"));
    EchoThroughTheRoad("app3");
    EXPECT_TRUE(WaitUntil([&] { return agentCell() == "linked"; }, 30000)) << agentCell();
  }
  {
    SCOPED_TRACE("gateway connector restarted");
    const auto connectors = ProcessesWithCommandLine({GW_CONNECTOR, "/sid:" + FSession});
    ASSERT_EQ(connectors.size(), 1u);
    ::kill(connectors.front(), SIGKILL);
    ASSERT_TRUE(WaitUntil([&] {
      return ProcessesWithCommandLine({GW_CONNECTOR, "/sid:" + FSession}).empty();
    }));
    // The application's library starts a new one.
    EchoThroughTheRoad("app4");
  }
}

} // namespace
