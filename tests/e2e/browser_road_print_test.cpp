// The road of a print job through the reference gateway and the relay page in headless
// Chromium: solvanta-print in the session, the gateway connector its library starts, the gateway,
// the page, the Agent with the real print plug-in, and the private CUPS of the print tests, whose
// raw queue hands each job's bytes to a capture server. The page is closed and opened again in
// between, and the next job must print too.
#include "browser_road.h"
#include "private_cups.h"

#include <cstdlib>
#include <random>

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
        testing_support::RunProgram(SOLVANTA_PRINT,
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

} // namespace
