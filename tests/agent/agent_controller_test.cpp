// The Agent's controller against a shell that records what it was told, with the real plug-ins
// beside this test program (a folder of its own, scanned as the Agent scans its folder), the real
// channel library and the real server on loopback ports. The same cases on Linux and Windows; the
// windows of each system have their own tests.
#include "agent/agent_controller.h"
#include "agent/autostart.h"
#include "agent/connector_ws.h"
#include "agent/local_server_instance.h"
#include "platform/ini.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "sdk/channel_library.h"
#include "sdk/local_server_ini.h"
#include "solvanta/plugin.h"
#ifdef _WIN32
#include "agent/win32/run_key_autostart.h"
#else
#include "support/machine_settings.h"
#endif

#include "controller_test_support.h"
#include "support/capture_sink.h"
#include "support/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;
using controller_test::Lines;
using testing_support::SetEnv;
using testing_support::UnsetEnv;

// The file name ending of a plug-in on this system.
const std::string kModule = std::string(PLATFORM_PLUGIN_PATTERN).substr(1);

// Everything the controller told its shell, in order, one line per call.
class TRecordingShell : public pylox::IAgentShell {
public:
  void ShowStatus(const std::string& text) override { Said("status " + text); }
  void ShowWarning(const std::string& text) override { Said("warning " + text); }
  void ShowError(const std::string& text) override { Said("error " + text); }
  void ShowTrayNote(const std::string& text) override { Said("note " + text); }
  void PluginAdded(const pylox::TPluginItem& item) override {
    Said("plugin " + item.Text + " " + item.LibFileName + " " + std::to_string(item.Tag));
  }
  void PluginRemoved(std::size_t index) override { Said("removed " + std::to_string(index)); }
  void SetupEntryAdded(const pylox::TSetupEntry& entry) override {
    Said("setup " + entry.Text + (entry.IsMainSetup ? " main" : ""));
  }
  void ApplyEnabled(bool enabled) override { Said(enabled ? "apply on" : "apply off"); }
  void AllowedOriginsChanged(const std::vector<std::string>& origins) override {
    std::string line = "origins";
    for (const std::string& origin : origins)
      line += " " + origin;
    Said(line);
  }
  void PromptOrigin(const std::string& question, std::function<void(bool)> answer) override {
    Said("prompt " + question);
    Answers.push_back(std::move(answer));
  }
  void ShowWindow() override { Said("show window"); }
  void ShowTrayMenu() override { Said("tray menu"); }
  void Quit() override { Said("quit"); }
  void ConnectionsChanged(const std::vector<pylox::TConnectionInfo>& connections) override {
    Connections = connections;
  }
  void JobsChanged(const std::vector<pylox::TJobInfo>& jobs) override { Jobs = jobs; }
  void TrayStateChanged(pylox::TTrayState state, const std::string& toolTip) override {
    Tray = state;
    ToolTip = toolTip;
  }
  void ShowNotification(const std::string& title, const std::string& text,
                        pylox::TNoteKind kind) override {
    Said("notify " + title + ": " + text +
         (kind == pylox::TNoteKind::Warning ? " (warning)" : " (information)"));
  }
  void AboutChanged(const pylox::TAboutInfo& about) override { About = about; }
  void StartAtLoginChanged(bool enabled) override {
    Said(enabled ? "autostart on" : "autostart off");
  }
  void JobNotificationsChanged(bool enabled) override {
    Said(enabled ? "job notes on" : "job notes off");
  }
  void RunLater(std::function<void()> call) override {
    std::lock_guard guard(FLaterLock);
    FLater.push_back(std::move(call));
  }
  // Runs what was handed to the shell's thread so far, as its event loop would.
  void RunQueued() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard guard(FLaterLock);
      calls.swap(FLater);
    }
    for (auto& call : calls)
      call();
  }

  // The lines that start with prefix, without it.
  std::vector<std::string> Told(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : Log)
      if (line.rfind(prefix + " ", 0) == 0) lines.push_back(line.substr(prefix.size() + 1));
    return lines;
  }
  std::vector<std::string> TakeLog() { return std::exchange(Log, {}); }

  std::vector<std::string> Log;
  std::vector<std::function<void(bool)>> Answers;
  std::vector<pylox::TConnectionInfo> Connections;
  std::vector<pylox::TJobInfo> Jobs;
  pylox::TTrayState Tray = pylox::TTrayState::Stopped;
  std::string ToolTip;
  pylox::TAboutInfo About;

private:
  void Said(std::string line) { Log.push_back(std::move(line)); }
  std::mutex FLaterLock;
  std::vector<std::function<void()>> FLater;
};

// The user's configuration folder (".../Solvanta", where "LocalServer.ini" and the Agent's secret
// are): on Linux one of the test's own (XDG_CONFIG_HOME), on Windows the user's roaming application
// data of the wine prefix, which no variable moves; there it is taken as it was found and left so
// (tests that use it run one at a time), and the entries of the user's Run key are made under a
// key of the test's own.
class TConfigFolder {
public:
  explicit TConfigFolder(const fs::path& testDir) {
#ifdef _WIN32
    (void)testDir;
    FFolder = fs::path(pylox::GetCfgfileName()).parent_path();
    for (const auto& entry : fs::directory_iterator(FFolder))
      if (entry.is_regular_file()) FFound[entry.path().filename()] = Bytes(entry.path());
#else
    SetEnv("XDG_CONFIG_HOME", testDir.string());
    FFolder = testDir / "Solvanta";
    fs::create_directories(FFolder);
#endif
  }
  ~TConfigFolder() {
#ifdef _WIN32
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(FFolder, ignored))
      if (entry.is_regular_file(ignored) && FFound.count(entry.path().filename()) == 0)
        fs::remove(entry.path(), ignored);
    for (const auto& [name, bytes] : FFound)
      std::ofstream(FFolder / name, std::ios::binary | std::ios::trunc) << bytes;
#else
    UnsetEnv("XDG_CONFIG_HOME");
#endif
  }
  TConfigFolder(const TConfigFolder&) = delete;
  TConfigFolder& operator=(const TConfigFolder&) = delete;
  const fs::path& Folder() const { return FFolder; }

private:
  static std::string Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path FFolder;
  std::map<fs::path, std::string> FFound;
};

// A folder of the test's own for the plug-ins' notes (and the configuration, on Linux), the real
// channel library loaded and kept, as in the Agent, so inspecting plug-ins never unloads it.
class Controller : public ::testing::Test {
protected:
  void SetUp() override {
    controller_test::MakeOwnerLoop();
    static const bool loaded = [] {
#ifndef _WIN32
      // The loader finds the library through the machine's settings; on Windows it is beside
      // this program, where its OEM.ini sends the loader.
      struct TMachine {
        fs::path File = fs::temp_directory_path() /
                        ("solvanta-controller-registry-" +
                         std::to_string(platform::CurrentProcessId()) + ".ini");
        testing_support::MachineSettings Settings{File};
        ~TMachine() {
          std::error_code ignored;
          fs::remove(File, ignored);
        }
      };
      static TMachine machine;
      machine.Settings.Set("\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox",
                           {{"TargetDir_x86", CHANNEL_LIBRARY_DIR}});
#endif
      pylox::LoadChannelLibrary();
      return true;
    }();
    ASSERT_TRUE(loaded && pylox::ChannelLibraryLoaded());
    FDir = fs::temp_directory_path() /
           ("solvanta-controller-" + std::to_string(platform::CurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FConfig = std::make_unique<TConfigFolder>(FDir);
    FPluginLog = (FDir / "plugins.log").string();
    SetEnv("SOLVANTA_TEST_PLUGIN_LOG", FPluginLog);
    UnsetEnv("SOLVANTA_TEST_SETUP_OPEN");
    FLoads = (FDir / "loads.log").string();
    SetEnv("SOLVANTA_TEST_PLUGIN_LOADS", FLoads);
    // No system autostart folder: an Agent installed on this machine does not change the switch.
    SetEnv("XDG_CONFIG_DIRS", (FDir / "system").string());
  }
  void TearDown() override {
    UnsetEnv("SOLVANTA_TEST_PLUGIN_LOADS");
    UnsetEnv("XDG_CONFIG_DIRS");
    UnsetEnv("SOLVANTA_TEST_PLUGIN_LOG");
    UnsetEnv("SOLVANTA_TEST_JOB_REPORTS");
    UnsetEnv("SOLVANTA_TEST_SETUP_OPEN");
    FConfig.reset();
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }

  fs::path Ini() const { return FConfig->Folder() / "LocalServer.ini"; }
  void WriteIni(const std::string& text) {
    std::ofstream(Ini(), std::ios::binary | std::ios::trunc) << text;
  }
  void LoadIni(platform::TIniFile& ini) const {
    ini.Reset();
    ASSERT_GE(ini.LoadFile(Ini().string().c_str()), 0);
  }
  // How often each plug-in's module was loaded ("Alpha Loaded") and unloaded.
  std::map<std::string, int> Loads() const {
    std::map<std::string, int> counts;
    for (const std::string& line : Lines(FLoads))
      ++counts[line];
    return counts;
  }
  static int PortOf(const std::string& status) {
    return std::stoi(status.substr(std::string("Server started at ").size()));
  }

  fs::path FDir;
  std::unique_ptr<TConfigFolder> FConfig;
  std::string FPluginLog;
  std::string FLoads;
  TRecordingShell FShell;
};

TEST_F(Controller, TheScanListsHostsAndLoadsEachModuleOnce) {
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
  const std::string dir = pylox::TAgentController::GetCurDir();
  {
    pylox::TAgentController controller(FShell);
    controller.Open();

    const std::vector<std::string> plugins = FShell.Told("plugin");
    EXPECT_EQ(std::set<std::string>(plugins.begin(), plugins.end()),
              (std::set<std::string>{"alpha " + dir + "alpha_setup" + kModule + " 1",
                                     "beta, gamma " + dir + "beta_setup" + kModule + " 1"}));
    const std::vector<std::string> setups = FShell.Told("setup");
    EXPECT_EQ(std::set<std::string>(setups.begin(), setups.end()),
              (std::set<std::string>{"Setup Alpha main", "Setup Beta"}));
    // The automatic scan shows no dialog, even for the modules it refuses.
    EXPECT_TRUE(FShell.Told("warning").empty());
    EXPECT_TRUE(FShell.Told("error").empty());

    const std::vector<std::string> status = FShell.Told("status");
    ASSERT_EQ(status.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(status.begin(), status.begin() + 3),
              (std::vector<std::string>{"Starting Server...", "Starting Server. Adding plugins...",
                                        "Starting Server..."}));
    EXPECT_EQ(status[3].rfind("Server started at ", 0), 0u) << status[3];
    EXPECT_EQ(controller.Status(), status[3]);

    // Inspected and hosted on one load each; both hosted plug-ins passed the host's own check.
    EXPECT_EQ(Loads(), (std::map<std::string, int>{{"Alpha Loaded", 1}, {"Beta Loaded", 1}}));
    ASSERT_EQ(controller.Server()->Plugins().size(), 2u);
    for (const auto& plugin : controller.Server()->Plugins())
      EXPECT_TRUE(plugin->Loaded()) << plugin->LibFileName();

    controller_test::TWsClient client;
    ASSERT_TRUE(client.Open(PortOf(status[3])));
    EXPECT_EQ(client.WaitPacket(VC_CMD_INTERNAL).Cmd, static_cast<std::uint32_t>(VC_CMD_INTERNAL));

    // Apply: saved, stopped (the modules freed), started again with the same list.
    FShell.TakeLog();
    controller.Apply();
    EXPECT_EQ(FShell.Told("apply"), (std::vector<std::string>{"off"}));
    const std::vector<std::string> again = FShell.Told("status");
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(again[0], "Stopping Server...");
    EXPECT_EQ(again[1], "Server stopped");
    EXPECT_EQ(again.back().rfind("Server started at ", 0), 0u);
    EXPECT_TRUE(controller_test::WaitUntil([&] { return client.Disconnected(); }));
    EXPECT_EQ(Loads(), (std::map<std::string, int>{{"Alpha Loaded", 2},
                                                   {"Alpha Unloaded", 1},
                                                   {"Beta Loaded", 2},
                                                   {"Beta Unloaded", 1}}));
    ASSERT_EQ(controller.Server()->Plugins().size(), 2u);
    for (const auto& plugin : controller.Server()->Plugins())
      EXPECT_TRUE(plugin->Loaded()) << plugin->LibFileName();
  }
  // Closing stops the server and frees every module.
  EXPECT_EQ(Loads()["Alpha Unloaded"], 2);
  EXPECT_EQ(Loads()["Beta Unloaded"], 2);
}

TEST_F(Controller, PluginsTheUserAddsAreCheckedWithDialogs) {
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
  pylox::TAgentController controller(FShell);
  controller.Open();
  const std::string dir = pylox::TAgentController::GetCurDir();
  FShell.TakeLog();

  const struct {
    std::string File;
    std::vector<std::string> Told;
  } cases[] = {
      {dir + "alpha_setup" + kModule, {"warning Library already added"}},
      {CHANNEL_LIBRARY_DIR PLATFORM_CHANNEL_LIBRARY, {"error Invalid library"}},
      {TEST_PLUGIN_DIR "missing" + kModule, {}},
      {TEST_PLUGIN_DIR "echo_plugin" + kModule,
       {"plugin echo " TEST_PLUGIN_DIR "echo_plugin" + kModule + " 0", "apply on"}},
  };
  for (const auto& c : cases) {
    controller.AddPluginByUser(c.File);
    std::vector<std::string> told = FShell.TakeLog();
    // A refused file still marks the configuration as changed, as the window always did.
    std::erase(told, "apply on");
    std::vector<std::string> expected = c.Told;
    std::erase(expected, "apply on");
    EXPECT_EQ(told, expected) << c.File;
  }
  // Hosted from the next Apply, not before.
  EXPECT_EQ(controller.Server()->Plugins().size(), 2u);
  controller.Apply();
  EXPECT_EQ(controller.Server()->Plugins().size(), 3u);

  FShell.TakeLog();
  controller.RemovePlugin(2);
  EXPECT_EQ(FShell.TakeLog(), (std::vector<std::string>{"removed 2", "apply on"}));
  EXPECT_EQ(controller.Plugins().Items().size(), 2u);
}

TEST_F(Controller, AServerThatCannotListenStillSaysWhereItWasStarted) {
  // wss without a certificate: the server cannot listen; the status names the port all the same
  // and the reason is in the connector's LastError.
  WriteIni("[WS]\nProtocol=wss\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
  pylox::TAgentController controller(FShell);
  controller.Open();
  EXPECT_EQ(controller.Config().Protocol, "wss");
  ASSERT_EQ(controller.Status().rfind("Server started at ", 0), 0u) << controller.Status();
  EXPECT_FALSE(controller.Server()->Connector().GetActive());
  EXPECT_EQ(controller.Server()->Connector().LastError().rfind(pylox::WS_ERROR_CANNOT_START, 0), 0u)
      << controller.Server()->Connector().LastError();
  controller_test::TWsClient client;
  EXPECT_FALSE(client.Open(PortOf(controller.Status()), 2000));
  EXPECT_TRUE(FShell.Told("note").empty()); // nobody else holds the port
}

TEST_F(Controller, TheConfiguredPortTakenGivesTheNextOne) {
  const int port = controller_test::FreePortRun(2);
  WriteIni("[WS]\nPort=" + std::to_string(port) + "\n");
  controller_test::TPortHolder holder(port);
  ASSERT_TRUE(holder.Listening());
  pylox::TAgentController controller(FShell);
  controller.Open();
  EXPECT_EQ(controller.Status(), "Server started at " + std::to_string(port + 1));
  EXPECT_TRUE(controller.Server()->Connector().GetActive());
  // Held by this user: no note about another user's program.
  EXPECT_TRUE(FShell.Told("note").empty());
}

TEST_F(Controller, SetupStateMachine) {
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
  pylox::TAgentController controller(FShell);
  controller.Open();
  const std::string dir = pylox::TAgentController::GetCurDir();
  const std::string alpha = dir + "alpha_setup" + kModule;
  const std::string beta = dir + "beta_setup" + kModule;
  FShell.TakeLog();

  // Hidden in the tray, nothing pending: a left click does nothing, a right click opens the
  // menu, a double click opens the main setup (Alpha marks itself so).
  controller.TrayLeftClick();
  controller.TrayRightClick();
  controller.TrayDoubleClick();
  EXPECT_EQ(FShell.TakeLog(), (std::vector<std::string>{"tray menu"}));
  EXPECT_EQ(Lines(FPluginLog), (std::vector<std::string>{"Alpha Setup"}));
  EXPECT_FALSE(controller.IsAnySetupDlg());

  // Beta reports its dialog still open: it stays the pending one, and a request for Alpha
  // reaches Beta instead.
  SetEnv("SOLVANTA_TEST_SETUP_OPEN", "1");
  controller.DoPluginSetup(beta);
  controller.DoPluginSetup(alpha);
  EXPECT_TRUE(controller.IsAnySetupDlg());
  EXPECT_EQ(controller.LastSetupDlg(), beta);
  EXPECT_EQ(Lines(FPluginLog), (std::vector<std::string>{"Alpha Setup", "Beta Setup", "Beta Setup"}));

  // Not shown yet: the tray's clicks behave as without a pending setup.
  controller.TrayLeftClick();
  controller.WindowActivated();
  EXPECT_EQ(Lines(FPluginLog).size(), 3u);

  // Shown with a setup pending: activation, left and right clicks bring that setup forward
  // instead of the menu.
  controller.WindowShown();
  controller.WindowActivated();
  EXPECT_EQ(Lines(FPluginLog).size(), 4u);
  FShell.TakeLog();
  controller.TrayRightClick();
  controller.TrayLeftClick();
  EXPECT_EQ(FShell.Told("show"), (std::vector<std::string>{"window", "window"}));
  EXPECT_TRUE(FShell.Told("tray").empty());
  EXPECT_EQ(Lines(FPluginLog).size(), 6u);
  EXPECT_EQ(Lines(FPluginLog).back(), "Beta Setup");

  // Beta's dialog closes: the next request opens the asked one and nothing stays pending.
  UnsetEnv("SOLVANTA_TEST_SETUP_OPEN");
  controller.DoPluginSetup(alpha);
  EXPECT_EQ(Lines(FPluginLog).back(), "Beta Setup");
  EXPECT_FALSE(controller.IsAnySetupDlg());
  controller.PluginDoubleClicked(0);
  EXPECT_EQ(Lines(FPluginLog).size(), 8u);
  controller.WindowHidden();
  FShell.TakeLog();
  controller.TrayRightClick();
  EXPECT_EQ(FShell.TakeLog(), (std::vector<std::string>{"tray menu"}));

  // A module that cannot be loaded opens nothing and leaves the state as it was.
  const std::string last = controller.LastSetupDlg();
  controller.DoPluginSetup(dir + "missing" + kModule);
  EXPECT_FALSE(controller.IsAnySetupDlg());
  EXPECT_EQ(controller.LastSetupDlg(), last);
  EXPECT_EQ(Lines(FPluginLog).size(), 8u);

  // Exit: the shell is told to quit, and a close then ends the program.
  EXPECT_FALSE(controller.Closing());
  controller.Exit();
  EXPECT_TRUE(controller.Closing());
  EXPECT_EQ(FShell.TakeLog(), (std::vector<std::string>{"quit"}));
}

TEST_F(Controller, AnOriginDecisionIsAskedOnceAndKept) {
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) +
           "\nAllowedOrigins=https://kept.example\n");
  pylox::TAgentController controller(FShell);
  controller.Open();
  controller.SetPromptsPossible(true);
  EXPECT_EQ(FShell.Told("origins"), (std::vector<std::string>{"https://kept.example"}));
  const int port = PortOf(controller.Status());
  const std::string portal = "Origin: https://portal.example.com\r\n";
  const std::string evil = "Origin: https://evil.example\r\n";

  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(controller_test::HandshakeStatus(port, portal), "HTTP/1.1 403 Forbidden");
  ASSERT_EQ(FShell.Answers.size(), 1u);
  EXPECT_EQ(FShell.Told("prompt"),
            (std::vector<std::string>{
                "Allow https://portal.example.com to use the printers of this computer?"}));
  FShell.TakeLog();
  FShell.Answers[0](true);
  EXPECT_EQ(FShell.Told("origins"),
            (std::vector<std::string>{"https://kept.example https://portal.example.com"}));
  EXPECT_EQ(controller_test::HandshakeStatus(port, portal), "HTTP/1.1 101 Switching Protocols");

  EXPECT_EQ(controller_test::HandshakeStatus(port, evil), "HTTP/1.1 403 Forbidden");
  ASSERT_EQ(FShell.Answers.size(), 2u);
  FShell.Answers[1](false);
  EXPECT_EQ(controller_test::HandshakeStatus(port, evil), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(FShell.Answers.size(), 2u); // never asked again

  // The user takes one back: stored, listed, refused from then on.
  FShell.TakeLog();
  controller.RemoveAllowedOrigin("https://kept.example");
  EXPECT_EQ(FShell.Told("origins"), (std::vector<std::string>{"https://portal.example.com"}));
  platform::TIniFile ini;
  LoadIni(ini);
  EXPECT_STREQ(ini.GetValue("WS", "AllowedOrigins", ""), "https://portal.example.com");
  EXPECT_STREQ(ini.GetValue("WS", "DeniedOrigins", ""), "https://evil.example");
}

TEST_F(Controller, WithoutADesktopNobodyIsAsked) {
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
  pylox::TAgentController controller(FShell);
  controller.Open();
  controller.SetPromptsPossible(false);
  EXPECT_FALSE(controller.Access()->HasAsker());
  const int port = PortOf(controller.Status());
  EXPECT_EQ(controller_test::HandshakeStatus(port, "Origin: https://portal.example.com\r\n"),
            "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(FShell.Told("prompt").empty());
}


// The pages and the jobs as the shell is told them, with a plug-in that reports jobs through the
// contract's optional export from a thread of its own (as a printing plug-in reports from the
// threads that deliver its packets): the reports reach the controller on the shell's thread, the
// list follows them, and each ended job is noted unless the notes are switched off.
TEST_F(Controller, PagesAndJobsAreListedAndEndedJobsNoted) {
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
  SetEnv("SOLVANTA_TEST_JOB_REPORTS", "1");
  {
    pylox::TAgentController controller(FShell);
    controller.Open();
    const int port = PortOf(controller.Status());
    EXPECT_EQ(FShell.Tray, pylox::TTrayState::Listening);
    EXPECT_NE(FShell.ToolTip.find("Listening on port " + std::to_string(port)), std::string::npos)
        << FShell.ToolTip;
    EXPECT_EQ(FShell.About.Address, "ws://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(FShell.Connections.empty());
    EXPECT_TRUE(FShell.Jobs.empty());
    EXPECT_EQ(FShell.Told("job"), (std::vector<std::string>{"notes on"}));

    auto client = std::make_unique<controller_test::TWsClient>();
    ASSERT_TRUE(client->Open(port));
    ASSERT_TRUE(controller_test::WaitUntil([&] { return FShell.Connections.size() == 1; }));
    EXPECT_EQ(FShell.Connections[0].Origin, ""); // a program, not a page
    EXPECT_EQ(FShell.Tray, pylox::TTrayState::Connected);
    EXPECT_NE(FShell.ToolTip.find("1 page connected"), std::string::npos) << FShell.ToolTip;

    // Nothing reaches the list before the shell's thread runs it.
    EXPECT_TRUE(FShell.Jobs.empty());
    FShell.RunQueued();
    ASSERT_EQ(FShell.Jobs.size(), 3u); // the short report is not one
    const struct {
      std::string Id, Title;
      pylox::TJobOutcome Outcome;
      std::int64_t Bytes;
      int Pages, SpoolerJob;
      std::string Reason;
    } expected[] = {
        {"J3", "Draft", pylox::TJobOutcome::Cancelled, -1, 0, 0, ""},
        {"J2", "Invoice", pylox::TJobOutcome::Failed, 100, 0, 0, "The printer refused the job"},
        {"J1", "Letter", pylox::TJobOutcome::Printed, 2048, 2, 17, ""},
    };
    for (std::size_t i = 0; i < 3; ++i) {
      const pylox::TJobInfo& job = FShell.Jobs[i];
      EXPECT_EQ(job.JobId, expected[i].Id);
      EXPECT_EQ(job.Title, expected[i].Title) << job.JobId;
      EXPECT_EQ(job.Printer, "Office") << job.JobId;
      EXPECT_EQ(job.Outcome, expected[i].Outcome) << job.JobId;
      EXPECT_EQ(job.Bytes, expected[i].Bytes) << job.JobId;
      EXPECT_EQ(job.Pages, expected[i].Pages) << job.JobId;
      EXPECT_EQ(job.SpoolerJob, expected[i].SpoolerJob) << job.JobId;
      EXPECT_EQ(job.Reason, expected[i].Reason) << job.JobId;
      EXPECT_LE(job.Began, job.Ended) << job.JobId;
    }
    EXPECT_EQ(FShell.Told("notify"),
              (std::vector<std::string>{
                  "Printed: \u201CLetter\u201D on Office (2 pages, 2 KB) (information)",
                  "Printing failed: \u201CInvoice\u201D on Office: The printer refused the job "
                  "(warning)",
                  "Printing cancelled: \u201CDraft\u201D on Office (warning)"}));
    // Nothing is printing any more.
    EXPECT_EQ(FShell.Tray, pylox::TTrayState::Connected);

    // Notes off: kept in the file, and the next jobs are listed without a note.
    FShell.TakeLog();
    controller.SetJobNotifications(false);
    EXPECT_EQ(FShell.TakeLog(), (std::vector<std::string>{"job notes off"}));
    platform::TIniFile ini;
    LoadIni(ini);
    EXPECT_FALSE(ini.GetBoolValue(pylox::CFG_SECTION_AGENT, pylox::CFG_KEY_JOB_NOTIFICATIONS, true));
    controller_test::TWsClient second;
    ASSERT_TRUE(second.Open(port));
    ASSERT_TRUE(controller_test::WaitUntil([&] { return FShell.Connections.size() == 2; }));
    FShell.RunQueued();
    EXPECT_EQ(FShell.Jobs.size(), 6u);
    EXPECT_TRUE(FShell.Told("notify").empty());
    EXPECT_NE(FShell.ToolTip.find("2 pages connected"), std::string::npos) << FShell.ToolTip;

    // A page that goes leaves the list.
    client.reset();
    ASSERT_TRUE(controller_test::WaitUntil([&] { return FShell.Connections.size() == 1; }));
    EXPECT_EQ(FShell.Connections[0].Id, controller.Connections()[0].Id);
  }
  UnsetEnv("SOLVANTA_TEST_JOB_REPORTS");
  // The switch is read back at the next start.
  TRecordingShell next;
  pylox::TAgentController again(next);
  again.Open();
  EXPECT_FALSE(again.JobNotifications());
  EXPECT_EQ(next.Told("job"), (std::vector<std::string>{"notes off"}));
}

// The list keeps the last jobs, newest first, for as long as the Agent runs; a job being printed
// shows in the tray.
// In German the user reads German (status, tray tip, job notes, sizes) while the log and the
// terminal line, read by scripts and support staff, stay English.
TEST_F(Controller, TheUserReadsHisLanguageTheLogStaysEnglish) {
  struct TEnglishAgain {
    ~TEnglishAgain() { tolvik::SetUserLanguage(tolvik::TLanguage::English); }
  } english;
  tolvik::SetUserLanguage(tolvik::TLanguage::German);
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
  SetEnv("SOLVANTA_TEST_JOB_REPORTS", "1");
  testing_support::LogCapture log;
  testing::internal::CaptureStdout();
  {
    pylox::TAgentController controller(FShell);
    controller.Open();
    const std::string shown = controller.Status();
    ASSERT_EQ(shown.rfind("Server gestartet auf Port ", 0), 0u) << shown;
    const std::string port = shown.substr(std::string("Server gestartet auf Port ").size());
    EXPECT_NE(FShell.ToolTip.find("Empfangsbereit auf Port " + port + ", keine Seite verbunden"),
              std::string::npos)
        << FShell.ToolTip;
    EXPECT_EQ(FShell.About.Description,
              "Lässt die Anwendungen Ihrer Remote-Desktop-Sitzungen auf diesem Computer drucken.");
    const std::vector<std::string> setups = FShell.Told("setup");
    EXPECT_EQ(std::set<std::string>(setups.begin(), setups.end()),
              (std::set<std::string>{"Einrichtung Alpha main", "Einrichtung Beta"}));

    controller_test::TWsClient client;
    ASSERT_TRUE(client.Open(std::stoi(port)));
    ASSERT_TRUE(controller_test::WaitUntil([&] { return FShell.Connections.size() == 1; }));
    FShell.RunQueued();
    EXPECT_EQ(FShell.Told("notify"),
              (std::vector<std::string>{
                  "Gedruckt: \u201ELetter\u201C auf Office (2 Seiten, 2 KB) (information)",
                  "Drucken fehlgeschlagen: \u201EInvoice\u201C auf Office: The printer refused "
                  "the job (warning)",
                  "Drucken abgebrochen: \u201EDraft\u201C auf Office (warning)"}));
    // A plug-in's reason comes in English; shown through its pattern's translation.
    pylox::TJobInfo wrong;
    wrong.JobId = "wrong";
    wrong.Title = "Memo";
    wrong.Printer = "Nowhere";
    wrong.Outcome = pylox::TJobOutcome::Failed;
    wrong.Reason = "No printer of this computer is named \"Nowhere\"; the printers list gives the "
                   "names of those it has";
    controller.JobReported(SOLVANTA_JOB_FAILED, wrong);
    ASSERT_FALSE(FShell.Jobs.empty());
    EXPECT_EQ(FShell.Jobs.front().Reason,
              "Kein Drucker dieses Computers heißt \u201ENowhere\u201C; die Druckerliste nennt die "
              "Namen der vorhandenen");
    EXPECT_EQ(FShell.Told("notify").back(),
              "Drucken fehlgeschlagen: \u201EMemo\u201C auf Nowhere: Kein Drucker dieses Computers "
              "heißt \u201ENowhere\u201C; die Druckerliste nennt die Namen der vorhandenen (warning)");
    EXPECT_EQ(controller.Jobs().front().Reason, wrong.Reason) << "kept as it came";
    pylox::TJobInfo big;
    big.Outcome = pylox::TJobOutcome::Printed;
    big.Bytes = 3 * 1024 * 1024 / 2;
    EXPECT_EQ(pylox::JobSizeText(big), "1,5 MB");
    EXPECT_EQ(pylox::JobSizeText(big, tolvik::TLanguage::English), "1.5 MB");
  }
  UnsetEnv("SOLVANTA_TEST_JOB_REPORTS");
  const std::string terminal = testing::internal::GetCapturedStdout();
  EXPECT_NE(terminal.find("Server started at "), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("Server gestartet"), std::string::npos) << terminal;
  EXPECT_TRUE(log.Main->Has("Status: Server started at "));
  EXPECT_TRUE(log.Main->Has("Status: Server stopped"));
  EXPECT_TRUE(log.Main->Has("Printed: \u201CLetter\u201D on Office (2 pages, 2 KB)"));
  EXPECT_TRUE(log.Main->Has("Printing failed: \u201CInvoice\u201D on Office: The printer refused "
                            "the job"));
  EXPECT_TRUE(log.Main->Has("Printing failed: \u201CMemo\u201D on Nowhere: No printer of this "
                            "computer is named \"Nowhere\""));
  EXPECT_FALSE(log.Main->Has("gestartet"));
  EXPECT_FALSE(log.Main->Has("Gedruckt"));
}

TEST_F(Controller, TheJobListIsBoundedAndPrintingShowsInTheTray) {
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
  pylox::TAgentController controller(FShell);
  controller.Open();
  pylox::TJobInfo job;
  job.Title = "Doc";
  job.Printer = "Office";
  job.JobId = "open";
  controller.JobReported(SOLVANTA_JOB_BEGUN, job);
  EXPECT_EQ(FShell.Tray, pylox::TTrayState::Printing);
  EXPECT_NE(FShell.ToolTip.find("Printing 1 document"), std::string::npos) << FShell.ToolTip;
  const std::size_t total = pylox::MAX_LISTED_JOBS + 5;
  for (std::size_t i = 0; i < total; ++i) {
    job.JobId = "J" + std::to_string(i);
    job.Outcome = pylox::TJobOutcome::Printed;
    controller.JobReported(SOLVANTA_JOB_PRINTED, job);
  }
  ASSERT_EQ(FShell.Jobs.size(), pylox::MAX_LISTED_JOBS);
  EXPECT_EQ(FShell.Jobs.front().JobId, "J" + std::to_string(total - 1));
  EXPECT_EQ(FShell.Jobs.back().JobId, "J" + std::to_string(total - pylox::MAX_LISTED_JOBS));
  // The open job fell off the list: nothing shows as printing.
  EXPECT_EQ(FShell.Tray, pylox::TTrayState::Listening);
}

#ifdef _WIN32
// The command the Run value under key (of HKEY_CURRENT_USER) names; nullopt when there is none.
std::optional<std::string> RunCommand(const std::wstring& key) {
  wchar_t data[1024] = {};
  DWORD bytes = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), pylox::RUN_VALUE_NAME, RRF_RT_REG_SZ, nullptr,
                   data, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  const int n = WideCharToMultiByte(CP_UTF8, 0, data, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, data, -1, text.data(), n, nullptr, nullptr);
  return text;
}
#endif

// Start at login: the controller writes and removes the system's autostart entry for the running
// program (a desktop entry in the autostart folder on Linux, a value of the user's Run key on
// Windows); a place that cannot be written is said, and the switch stays off.
TEST_F(Controller, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  WriteIni("[WS]\nPort=" + std::to_string(controller_test::FreePort()) + "\n");
#ifdef _WIN32
  // A Run key of the test's own, never the user's.
  const std::wstring tests = L"Software\\SolvantaTests\\Controller" +
                             std::to_wstring(platform::CurrentProcessId());
  const std::wstring runKey = tests + L"\\Run";
  struct TKeyGone {
    std::wstring Key;
    ~TKeyGone() {
      RegDeleteTreeW(HKEY_CURRENT_USER, Key.c_str());
      RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\SolvantaTests"); // only when nothing is left
    }
  } gone{tests};
  pylox::TAgentController controller(
      FShell, std::make_unique<pylox::TRunKeyAutostart>(platform::ProgramPath(), runKey));
#else
  const fs::path entry = FDir / "autostart" / "solvanta-agent.desktop";
  pylox::TAgentController controller(FShell);
#endif
  controller.Open();
  EXPECT_EQ(FShell.Told("autostart"), (std::vector<std::string>{"off"}));
  FShell.TakeLog();

  controller.SetStartAtLogin(true);
  EXPECT_EQ(FShell.TakeLog(), (std::vector<std::string>{"autostart on"}));
  EXPECT_TRUE(controller.StartAtLogin());
#ifdef _WIN32
  EXPECT_EQ(RunCommand(runKey), "\"" + platform::ProgramPath() + "\"");
#else
  const std::vector<std::string> lines = Lines(entry.string());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Exec=\"" + platform::ProgramPath() + "\""),
            lines.end());
  EXPECT_EQ(lines.front(), "[Desktop Entry]");
#endif

  controller.SetStartAtLogin(false);
  EXPECT_EQ(FShell.TakeLog(), (std::vector<std::string>{"autostart off"}));
#ifdef _WIN32
  EXPECT_EQ(RunCommand(runKey), std::nullopt);
#else
  EXPECT_FALSE(fs::exists(entry));
#endif

  // An entry for another program is not this Agent's.
#ifdef _WIN32
  pylox::TRunKeyAutostart other("C:\\Elsewhere\\Solvanta.Channels.Agent.exe", runKey);
#else
  pylox::TXdgAutostart other("/opt/elsewhere/Solvanta.Channels.Agent");
#endif
  other.SetEnabled(true);
  EXPECT_TRUE(other.Enabled());
  EXPECT_FALSE(controller.StartAtLogin());
  other.SetEnabled(false);

#ifdef _WIN32
  // The key above the Run key lives in memory only: it takes no lasting key below it.
  RegDeleteTreeW(HKEY_CURRENT_USER, tests.c_str());
  HKEY volatileKey = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, tests.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_WRITE, nullptr, &volatileKey, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(volatileKey);
#else
  // The folder is a file: nothing can be written there.
  std::ofstream(FDir / "autostart-file") << "x";
  fs::remove_all(FDir / "autostart");
  fs::rename(FDir / "autostart-file", FDir / "autostart");
#endif
  controller.SetStartAtLogin(true);
  const std::vector<std::string> told = FShell.TakeLog();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].rfind("warning Cannot ", 0), 0u) << told[0];
  EXPECT_EQ(told[1], "autostart off");
}

// The Exec line of the entry quotes the program path as the desktop entry rules ask, so that a
// path with blanks or reserved characters starts the very file.
TEST(XdgAutostart, ExecQuotesThePath) {
#ifdef _WIN32
  GTEST_SKIP() << "desktop entries are Linux's; the Run key's value, the quoted path, is checked "
                  "above and by Win32RunKey";
#else
  const struct {
    std::string Path, Exec;
  } cases[] = {
      {"/opt/solvanta/Solvanta.Channels.Agent", R"(Exec="/opt/solvanta/Solvanta.Channels.Agent")"},
      {"/home/a b/Agent", R"(Exec="/home/a b/Agent")"},
      {"/x/100%/Agent", R"(Exec="/x/100%%/Agent")"},
      {"/x/$HOME/\"q\"/Agent", R"(Exec="/x/\\$HOME/\\"q\\"/Agent")"},
      {"/x/back\\slash", R"(Exec="/x/back\\\\slash")"},
  };
  for (const auto& c : cases) {
    const std::string text = pylox::TXdgAutostart::EntryText(c.Path);
    EXPECT_NE(text.find("\n" + c.Exec + "\n"), std::string::npos) << c.Path << "\n" << text;
  }
#endif
}

} // namespace
