// The Agent program's parts on the offscreen platform: its configuration in LocalServer.ini, the
// plug-in inspection and list rules, the free-port search, the instance name and check, and the
// main window with real plug-ins beside this test program (it lives in a folder of its own, as
// the Agent does, and scans that folder).
#include "agent/config.h"
#include "agent/free_port.h"
#include "agent/local_server_instance.h"
#include "agent/main_window.h"
#include "agent/one_instance.h"
#include "agent/plugin_list.h"
#include "agent_test_support.h"
#include "print/print_config.h"
#include "sdk/channel_library.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

QApplication& GuiApp() {
  static int argc = 1;
  static char name[] = "agent_program_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A configuration folder of the test's own (XDG_CONFIG_HOME) and the file inside it.
class AgentProgram : public ::testing::Test {
protected:
  void SetUp() override {
    GuiApp();
    FDir = fs::temp_directory_path() /
           ("solvanta-agentprog-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    ::setenv("XDG_CONFIG_HOME", FDir.c_str(), 1);
    FPluginLog = (FDir / "plugins.log").string();
    ::setenv("SOLVANTA_TEST_PLUGIN_LOG", FPluginLog.c_str(), 1);
    ::unsetenv("SOLVANTA_TEST_SETUP_OPEN");
  }
  void TearDown() override { fs::remove_all(FDir); }

  fs::path Ini() const { return FDir / "Solvanta" / "LocalServer.ini"; }
  void WriteIni(const std::string& text) {
    fs::create_directories(Ini().parent_path());
    std::ofstream(Ini()) << text;
  }
  void LoadIni(platform::TIniFile& ini) const {
    ini.Reset();
    ASSERT_GE(ini.LoadFile(Ini().c_str()), 0);
  }

  fs::path FDir;
  std::string FPluginLog;
};

TEST_F(AgentProgram, ConfigurationDefaultsAndSavedSections) {
  const pylox::TAgentConfig defaults = pylox::LoadConfig();
  EXPECT_EQ(defaults.Protocol, "ws");
  EXPECT_EQ(defaults.Port, 6588);

  // The print plug-in's section written before stays when the Agent writes its own.
  solvanta::print::UpdateLocalServerIni([](platform::TIniFile& ini) {
    ini.SetValue(solvanta::print::CFG_SECTION_PRINT, solvanta::print::CFG_SELECTED_NAME, "P1");
  });
  pylox::SaveConfig(defaults, {"/opt/a.so", "/opt/b.so"});
  platform::TIniFile ini;
  LoadIni(ini);
  EXPECT_STREQ(ini.GetValue("WS", "Binding", ""), "127.0.0.1");
  EXPECT_STREQ(ini.GetValue("WS", "Protocol", ""), "ws");
  EXPECT_STREQ(ini.GetValue("WS", "Port", ""), "6588");
  EXPECT_STREQ(ini.GetValue("CHANNEL_PLUGINS", "Lib0", ""), "/opt/a.so");
  EXPECT_STREQ(ini.GetValue("CHANNEL_PLUGINS", "Lib1", ""), "/opt/b.so");
  EXPECT_STREQ(
      ini.GetValue(solvanta::print::CFG_SECTION_PRINT, solvanta::print::CFG_SELECTED_NAME, ""),
      "P1");

  // The plug-in section is rewritten, not merged.
  pylox::SaveConfig(defaults, {"/opt/c.so"});
  LoadIni(ini);
  EXPECT_STREQ(ini.GetValue("CHANNEL_PLUGINS", "Lib0", ""), "/opt/c.so");
  EXPECT_EQ(ini.GetValue("CHANNEL_PLUGINS", "Lib1", nullptr), nullptr);
}

TEST_F(AgentProgram, ConfiguredPortAndProtocol) {
  const struct {
    const char* Text;
    int Port;
  } cases[] = {{"Port=0", 6588}, {"Port=1", 6588},    {"Port=-7", 6588},
               {"", 6588},       {"Port=7000", 7000}, {"Port=2", 2}};
  for (const auto& c : cases) {
    WriteIni(std::string("[WS]\nProtocol=wss\n") + c.Text + "\n");
    const pylox::TAgentConfig config = pylox::LoadConfig();
    EXPECT_EQ(config.Port, c.Port) << c.Text;
    EXPECT_EQ(config.Protocol, "wss");
  }
}

TEST_F(AgentProgram, FreePortSkipsTakenAndReservedPorts) {
  const int base = agent_test::FreePortRun(4);
  ASSERT_NE(base, 0);
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, static_cast<quint16>(base)));
  EXPECT_EQ(pylox::FindFreePort(base, true, 60), base + 1);
  // Released by the search, but reserved for a minute: the next search moves on.
  EXPECT_EQ(pylox::FindFreePort(base, true, 60), base + 2);
  EXPECT_EQ(pylox::FindFreePort(base + 1, true, 0), base + 3);

  const int random = pylox::FindFreePort(0, true, 60);
  EXPECT_GE(random, 1025);
}

TEST_F(AgentProgram, InstanceNames) {
  const struct {
    const char* Source;
    const char* Name;
  } cases[] = {{"abc", "YWJj"},
               {"A B C", "YWJj"},
               {" a b c ", "YWJj"},
               {"?"
                "?>",
                "Pz8_"},
               {"?"
                "?"
                "?",
                "Pz8_"},
               {"/usr/bin/x", "L3Vzci9iaW4veA=="}};
  for (const auto& c : cases)
    EXPECT_EQ(tolvik::InstanceName(c.Source), c.Name) << c.Source;
  EXPECT_EQ(tolvik::InstanceName("/OPT/Solvanta/Agent --X"),
            tolvik::InstanceName("/opt/solvanta/agent--x"));
}

TEST_F(AgentProgram, InstanceNameLengthLimit) {
  const std::string tag = std::to_string(QCoreApplication::applicationPid());
  // 195 bytes give 260 characters of base64, the longest name allowed; 196 give 264.
  const std::string longest = tolvik::InstanceName(tag + std::string(195 - tag.size(), 'q'));
  ASSERT_EQ(longest.size(), 260u);
  EXPECT_TRUE(tolvik::HoldInstanceName(longest, false));
  tolvik::ReleaseInstance();
  const std::string tooLong = tolvik::InstanceName(tag + std::string(196 - tag.size(), 'q'));
  ASSERT_GT(tooLong.size(), tolvik::INSTANCE_NAME_MAX);
  EXPECT_FALSE(tolvik::HoldInstanceName(tooLong, false));
  tolvik::ReleaseInstance();
}

TEST_F(AgentProgram, PluginInspection) {
  pylox::TPluginData data;
  EXPECT_EQ(pylox::GetPluginData(TEST_PLUGIN_DIR "scan_plugin.so", data),
            pylox::TPluginCheck::Valid);
  EXPECT_EQ(data.SupportedChannels, "print;scan");
  EXPECT_FALSE(data.HasSetup);

  EXPECT_EQ(pylox::GetPluginData(pylox::TFrmMain::GetCurDir() + "alpha_setup.so", data),
            pylox::TPluginCheck::Valid);
  EXPECT_TRUE(data.HasSetup);
  EXPECT_EQ(data.FriendlyName, "Alpha");
  EXPECT_TRUE(data.IsMainSetup);

  // The channel library itself is a module without SupportedChannels.
  EXPECT_EQ(pylox::GetPluginData(CHANNEL_LIBRARY_DIR "libSolvanta.Channels.so", data),
            pylox::TPluginCheck::Invalid);
  EXPECT_EQ(pylox::GetPluginData(FDir.string() + "/missing.so", data),
            pylox::TPluginCheck::NotLoadable);
}

TEST_F(AgentProgram, PluginListRules) {
  const std::string dir = TEST_PLUGIN_DIR;
  const struct {
    std::vector<std::string> Files;
    std::vector<bool> Added;
    std::string Warning;
  } cases[] = {
      {{"print_plugin.so", "scan_plugin.so"},
       {true, false},
       "Channel \"print\" is already handled by " + dir + "print_plugin.so"},
      {{"scan_plugin.so", "scanonly_plugin.so"},
       {true, false},
       "Channel \"scan\" is already handled by " + dir + "scan_plugin.so"},
      {{"echo_plugin.so", "echo_plugin.so"}, {true, false}, "Library already added"},
      {{"echo_plugin.so", "second_plugin.so"}, {true, true}, ""},
  };
  for (const auto& c : cases) {
    pylox::TPluginList list;
    std::string warning;
    for (std::size_t i = 0; i < c.Files.size(); ++i) {
      const pylox::TAddOutcome outcome = list.TryToAdd(dir + c.Files[i]);
      EXPECT_EQ(outcome.Added, c.Added[i]) << c.Files[i];
      if (!outcome.Warning.empty()) warning = outcome.Warning;
    }
    EXPECT_EQ(warning, c.Warning);
  }

  pylox::TPluginList list;
  list.TryToAdd(dir + "scan_plugin.so");
  ASSERT_EQ(list.Items().size(), 1u);
  EXPECT_EQ(list.Items()[0].Text, "print, scan");
  EXPECT_EQ(list.Items()[0].Tag, 0);
  EXPECT_FALSE(list.TryToAdd(CHANNEL_LIBRARY_DIR "libSolvanta.Channels.so").Added);
}

std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(AgentProgram, WindowListsPluginsServesAndHidesOnClose) {
  agent_test::PrepareMachineSettings(CHANNEL_LIBRARY_DIR);
  pylox::LoadChannelLibrary();
  const int port = agent_test::FreePort();
  WriteIni("[WS]\nPort=" + std::to_string(port) + "\n");

  pylox::TFrmMain window;
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.HasTrayIcon()); // offscreen: no tray

  std::set<std::string> items;
  for (int i = 0; i < window.PluginView().count(); ++i)
    items.insert(window.PluginView().item(i)->text().toStdString());
  const std::string dir = pylox::TFrmMain::GetCurDir();
  EXPECT_EQ(items, (std::set<std::string>{"alpha\n" + dir + "alpha_setup.so",
                                          "beta, gamma\n" + dir + "beta_setup.so"}));
  std::set<QString> menu;
  for (QAction* action : window.PopupTray().actions())
    menu.insert(action->text());
  EXPECT_EQ(menu, (std::set<QString>{"About", "Setup Alpha", "Setup Beta"}));
  EXPECT_EQ(window.PopupTray().actions().front()->text(), "About");

  // The scan was recorded in the configuration.
  platform::TIniFile ini;
  LoadIni(ini);
  EXPECT_NE(ini.GetValue("CHANNEL_PLUGINS", "Lib0", nullptr), nullptr);
  EXPECT_NE(ini.GetValue("CHANNEL_PLUGINS", "Lib1", nullptr), nullptr);
  EXPECT_STREQ(ini.GetValue("WS", "Port", ""), std::to_string(port).c_str());

  const QString status = window.StatusText();
  ASSERT_TRUE(status.startsWith("Server started at ")) << status.toStdString();
  const int listening = status.mid(18).toInt();
  agent_test::TTestClient client;
  ASSERT_TRUE(client.Open(agent_test::LocalUrl(listening)));
  EXPECT_EQ(client.WaitPacket(VC_CMD_INTERNAL).Cmd, static_cast<std::uint32_t>(VC_CMD_INTERNAL));

  // Selecting a plug-in with a setup shows the hint; nothing selected hides it.
  window.show();
  window.PluginView().setCurrentRow(0);
  EXPECT_TRUE(window.SetupHelp().isVisible());
  window.PluginView().clearSelection();
  EXPECT_FALSE(window.SetupHelp().isVisible());

  // Close only hides: the server keeps its browser.
  window.close();
  agent_test::Pump(100);
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(client.Disconnected);
  EXPECT_EQ(window.Server()->Connector().ConnectionCount(), 1);
}

TEST_F(AgentProgram, OneSetupAtATime) {
  const int port = agent_test::FreePort();
  WriteIni("[WS]\nPort=" + std::to_string(port) + "\n");
  pylox::TFrmMain window;
  const std::string dir = pylox::TFrmMain::GetCurDir();
  const std::string alpha = dir + "alpha_setup.so";
  const std::string beta = dir + "beta_setup.so";

  // The plug-in reports its dialog still open: a request for another setup goes to it.
  ::setenv("SOLVANTA_TEST_SETUP_OPEN", "1", 1);
  window.DoPluginSetup(beta);
  EXPECT_TRUE(window.IsAnySetupDlg());
  window.DoPluginSetup(alpha);
  EXPECT_EQ(Lines(FPluginLog), (std::vector<std::string>{"Beta Setup", "Beta Setup"}));
  EXPECT_EQ(window.LastSetupDlg(), beta);

  // Once it reports its dialog closed, the next request opens the asked one.
  ::unsetenv("SOLVANTA_TEST_SETUP_OPEN");
  window.DoPluginSetup(alpha);
  EXPECT_FALSE(window.IsAnySetupDlg());
  window.DoPluginSetup(alpha);
  // A double click on the tray opens the main setup (Alpha marks itself as the main one).
  window.TrayDoubleClick();
  EXPECT_EQ(Lines(FPluginLog), (std::vector<std::string>{"Beta Setup", "Beta Setup", "Beta Setup",
                                                         "Alpha Setup", "Alpha Setup"}));

  // With the window shown and a setup pending, a right click brings that setup forward.
  ::setenv("SOLVANTA_TEST_SETUP_OPEN", "1", 1);
  window.DoPluginSetup(beta);
  window.RestoreFromTray();
  const std::size_t before = Lines(FPluginLog).size();
  window.TrayRightClick();
  EXPECT_GT(Lines(FPluginLog).size(), before);
  EXPECT_EQ(Lines(FPluginLog).back(), "Beta Setup");
  EXPECT_FALSE(window.PopupTray().isVisible());
}

} // namespace
