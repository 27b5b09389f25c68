// The Agent's main window on the offscreen platform, with real plug-ins beside this test program
// (it lives in a folder of its own, as the Agent does, and the window scans that folder).
#include "agent/local_server_instance.h"
#include "agent/main_window.h"
#include "agent_program_fixture.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>

#include <set>

namespace {

using agent_program_test::AgentProgram;
using agent_program_test::Lines;

TEST_F(AgentProgram, WindowListsPluginsServesAndHidesOnClose) {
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
