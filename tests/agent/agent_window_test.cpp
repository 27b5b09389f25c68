// The Agent's main window on the offscreen platform, with real plug-ins beside this test program
// (it lives in a folder of its own, as the Agent does, and the window scans that folder).
#include "agent/agent_version.h"
#include "agent/local_server_instance.h"
#include "agent/main_window.h"
#include "agent_program_fixture.h"
#include "platform/user_language.h"
#include "runtime/translate.h"
#include "solvanta/plugin.h"

#include "hostile_clients.h"

#include <QAbstractButton>
#include <QAction>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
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
  // Under the friendly name the tray menu offers their setups under, with the channels they serve.
  EXPECT_EQ(items, (std::set<std::string>{"Alpha (channel alpha)\n" + dir + "alpha_setup.so",
                                          "Beta (channels beta, gamma)\n" + dir + "beta_setup.so"}));
  std::vector<QString> menu;
  for (QAction* action : window.PopupTray().actions())
    menu.push_back(action->isSeparator() ? QString("-") : action->text());
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_EQ(menu.front(), "About");
  EXPECT_EQ(std::set<QString>(menu.begin() + 1, menu.begin() + 3),
            (std::set<QString>{"Setup Alpha", "Setup Beta"}));
  EXPECT_EQ(std::vector<QString>(menu.begin() + 3, menu.end()),
            (std::vector<QString>{"-", "Start at login", "Notify about print jobs", "-", "Quit"}));
  EXPECT_FALSE(window.StartAtLoginAction().isChecked()); // no autostart entry in this folder
  EXPECT_TRUE(window.JobNotificationsAction().isChecked()); // on unless switched off

  // The scan was recorded in the configuration.
  platform::TIniFile ini;
  LoadIni(ini);
  EXPECT_NE(ini.GetValue("CHANNEL_PLUGINS", "Lib0", nullptr), nullptr);
  EXPECT_NE(ini.GetValue("CHANNEL_PLUGINS", "Lib1", nullptr), nullptr);
  EXPECT_STREQ(ini.GetValue("WS", "Port", ""), std::to_string(port).c_str());

  const QString status = window.StatusText();
  ASSERT_TRUE(status.startsWith("Server started at ")) << status.toStdString();
  const int listening = status.mid(18).toInt();
  // About: the product, the version the build gave, what it is for and where it listens.
  const QString about = window.AboutLabel().text();
  EXPECT_TRUE(about.contains(pylox::AGENT_PRODUCT_NAME)) << about.toStdString();
  EXPECT_TRUE(about.contains(AGENT_VERSION)) << about.toStdString();
  EXPECT_TRUE(about.contains(pylox::AGENT_DESCRIPTION)) << about.toStdString();
  EXPECT_TRUE(about.contains(QString("ws://127.0.0.1:%1").arg(listening))) << about.toStdString();

  ASSERT_EQ(window.ConnectionView().count(), 1);
  EXPECT_EQ(window.ConnectionView().item(0)->text(), "No page is connected");
  agent_test::TTestClient client;
  ASSERT_TRUE(client.Open(agent_test::LocalUrl(listening)));
  EXPECT_EQ(client.WaitPacket(VC_CMD_INTERNAL).Cmd, static_cast<std::uint32_t>(VC_CMD_INTERNAL));
  // The program (no page origin) is listed with the time it came.
  ASSERT_TRUE(agent_test::WaitUntil([&] {
    return window.ConnectionView().count() == 1 &&
           window.ConnectionView().item(0)->text().startsWith("A program with the Agent's secret");
  })) << window.ConnectionView().item(0)->text().toStdString();
  EXPECT_TRUE(window.ConnectionView().item(0)->text().contains("since "));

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

// The window and its tray menu in the language the environment names, chosen the way the Agent
// chooses it at start; the locale variables and the language are put back afterwards.
TEST_F(AgentProgram, WindowAndTrayMenuSpeakTheUsersLanguage) {
  const struct {
    const char* Language;
    const char* Lang;
    std::set<QString> Labels;
    std::vector<QString> Menu;
    QString Close, Status, Caption;
    QString QtCancel; // Qt's own text, from the system's Qt translations
  } cases[] = {
      {"de",
       "de_DE.UTF-8",
       {"Plug-ins:", "Verbundene Seiten:", "Letzte Druckaufträge:", "Zugelassene Webseiten:"},
       {"Info", "Einrichtung Alpha", "Einrichtung Beta", "-", "Bei der Anmeldung starten",
        "Über Druckaufträge benachrichtigen", "-", "Beenden"},
       "Schließen",
       "Server gestartet auf Port ",
       "Solvanta - Virtueller Kanal-Server",
       "Abbrechen"},
      {nullptr,
       "de_DE.UTF-8",
       {"Plug-ins:", "Verbundene Seiten:", "Letzte Druckaufträge:", "Zugelassene Webseiten:"},
       {"Info", "Einrichtung Alpha", "Einrichtung Beta", "-", "Bei der Anmeldung starten",
        "Über Druckaufträge benachrichtigen", "-", "Beenden"},
       "Schließen",
       "Server gestartet auf Port ",
       "Solvanta - Virtueller Kanal-Server",
       "Abbrechen"},
      {nullptr,
       "C",
       {"Plugins:", "Connected pages:", "Recent print jobs:", "Allowed web pages:"},
       {"About", "Setup Alpha", "Setup Beta", "-", "Start at login", "Notify about print jobs", "-",
        "Quit"},
       "Close",
       "Server started at ",
       "Solvanta - Virtual Channel Server",
       "Cancel"},
  };
  std::optional<std::string> saved[4];
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  for (int i = 0; i < 4; ++i)
    if (const char* value = std::getenv(names[i])) saved[i] = value;
  const auto restore = [&] {
    for (int i = 0; i < 4; ++i)
      saved[i] ? ::setenv(names[i], saved[i]->c_str(), 1) : ::unsetenv(names[i]);
    tolvik::SetUserLanguage(tolvik::TLanguage::English);
    pylox::InstallTranslations();
  };
  // Also when an assertion leaves the test early.
  struct TRestore {
    std::function<void()> Call;
    ~TRestore() { Call(); }
  } guard{restore};
  std::vector<QImage> logos; // per case: the subtitle in the picture is in the window's language
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Language ? c.Language : "-") + " " + c.Lang);
    c.Language ? ::setenv("LANGUAGE", c.Language, 1) : ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", c.Lang, 1);
    tolvik::SetUserLanguage(tolvik::LanguageFromNames(platform::UserLanguageNames()));
    pylox::InstallTranslations();
    WriteIni("[WS]\nPort=" + std::to_string(agent_test::FreePort()) + "\n");

    pylox::TFrmMain window;
    EXPECT_EQ(window.windowTitle(), c.Caption);
    std::set<QString> labels;
    for (const QLabel* label : window.findChildren<QLabel*>())
      if (c.Labels.count(label->text()) != 0) labels.insert(label->text());
    EXPECT_EQ(labels, c.Labels);
    std::vector<QString> menu;
    for (QAction* action : window.PopupTray().actions())
      menu.push_back(action->isSeparator() ? QString("-") : action->text());
    ASSERT_EQ(menu.size(), c.Menu.size());
    // The setup entries come in the order of the folder's listing.
    EXPECT_EQ(menu.front(), c.Menu.front());
    EXPECT_EQ(std::set<QString>(menu.begin() + 1, menu.begin() + 3),
              std::set<QString>(c.Menu.begin() + 1, c.Menu.begin() + 3));
    EXPECT_EQ(std::vector<QString>(menu.begin() + 3, menu.end()),
              std::vector<QString>(c.Menu.begin() + 3, c.Menu.end()));
    std::set<QString> buttons;
    for (const QPushButton* button : window.findChildren<QPushButton*>())
      buttons.insert(button->text());
    EXPECT_EQ(buttons.count(c.Close), 1u);
    EXPECT_TRUE(window.StatusText().startsWith(c.Status)) << window.StatusText().toStdString();
    // The standard buttons of the questions and of the print dialog are Qt's.
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), c.QtCancel);
    const auto* logo = window.findChild<QLabel*>("SolvantaLogo");
    ASSERT_NE(logo, nullptr);
    logos.push_back(logo->pixmap().toImage());
  }
  ASSERT_EQ(logos.size(), 3u);
  EXPECT_EQ(logos[0], logos[1]) << "both German";
  EXPECT_NE(logos[0], logos[2]) << "German and English";
  EXPECT_FALSE(logos[2].isNull());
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

// The open questions about origins, as the user sees them.
std::vector<QMessageBox*> Questions() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
      boxes.push_back(box);
  return boxes;
}

QAbstractButton* Button(QMessageBox* box, const QString& text) {
  for (QAbstractButton* button : box->buttons())
    if (button->text() == text) return button;
  return nullptr;
}

TEST_F(AgentProgram, ANewPageIsAskedAboutOnceAndTheAnswerKept) {
  WriteIni("[WS]\nPort=" + std::to_string(agent_test::FreePort()) + "\n");
  pylox::TFrmMain window;
  // Offscreen there is no tray, so nobody is asked; a desktop is stood for by the window's own
  // question, as the Agent asks where it has a tray.
  ASSERT_FALSE(window.Access()->HasAsker());
  window.Access()->SetAsker([&](const std::string& origin, std::function<void(bool)> answer) {
    window.AskAboutOrigin(origin, std::move(answer));
  });
  const int port = window.StatusText().mid(18).toInt();
  const std::string portal = "Origin: https://portal.example.com\r\n";
  const std::string evil = "Origin: https://evil.example\r\n";

  // The page retries while the question is open: one question all the same.
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(hostile::HandshakeStatus(port, portal), "HTTP/1.1 403 Forbidden");
  std::vector<QMessageBox*> open = Questions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->text(),
            "Allow https://portal.example.com to use the printers of this computer?");
  ASSERT_NE(Button(open[0], "Allow"), nullptr);
  ASSERT_NE(Button(open[0], "Deny"), nullptr);
  Button(open[0], "Allow")->click();
  agent_test::Pump(50);
  EXPECT_TRUE(Questions().empty());
  EXPECT_EQ(hostile::HandshakeStatus(port, portal), "HTTP/1.1 101 Switching Protocols");

  // Denied: refused from then on, never asked again.
  EXPECT_EQ(hostile::HandshakeStatus(port, evil), "HTTP/1.1 403 Forbidden");
  open = Questions();
  ASSERT_EQ(open.size(), 1u);
  Button(open[0], "Deny")->click();
  agent_test::Pump(50);
  EXPECT_EQ(hostile::HandshakeStatus(port, evil), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(Questions().empty());

  // Both answers are in the file, for the next start.
  platform::TIniFile ini;
  LoadIni(ini);
  EXPECT_STREQ(ini.GetValue("WS", "AllowedOrigins", ""), "https://portal.example.com");
  EXPECT_STREQ(ini.GetValue("WS", "DeniedOrigins", ""), "https://evil.example");
  ASSERT_EQ(window.OriginView().count(), 1);
  EXPECT_EQ(window.OriginView().item(0)->text(), "https://portal.example.com");
}

TEST_F(AgentProgram, TheWindowListsTheAllowedPagesAndTakesOneBack) {
  WriteIni("[WS]\nPort=" + std::to_string(agent_test::FreePort()) +
           "\nAllowedOrigins=https://a.example,https://b.example\n");
  pylox::TFrmMain window;
  ASSERT_EQ(window.OriginView().count(), 2);
  EXPECT_EQ(window.OriginView().item(0)->text(), "https://a.example");
  EXPECT_EQ(window.OriginView().item(1)->text(), "https://b.example");

  const int port = window.StatusText().mid(18).toInt();
  agent_test::TTestClient a("https://a.example"), b("https://b.example");
  ASSERT_TRUE(a.Open(agent_test::LocalUrl(port)));
  ASSERT_TRUE(b.Open(agent_test::LocalUrl(port)));

  window.OriginView().setCurrentRow(0);
  window.BtnRemoveOriginClick();
  // Its open connection goes at once; the other page stays.
  EXPECT_TRUE(agent_test::WaitUntil([&] { return a.Disconnected; }));
  EXPECT_FALSE(b.Disconnected);
  ASSERT_EQ(window.OriginView().count(), 1);
  EXPECT_EQ(window.OriginView().item(0)->text(), "https://b.example");
  platform::TIniFile ini;
  LoadIni(ini);
  EXPECT_STREQ(ini.GetValue("WS", "AllowedOrigins", ""), "https://b.example");
  agent_test::TTestClient again("https://a.example");
  EXPECT_FALSE(again.Open(agent_test::LocalUrl(port), 3000));
}

// The window's lists of pages and jobs follow what happens: pages appear with their origin and go
// when they close; a job shows while it prints and then with its outcome, size, the spooler's
// number and a failure's reason; the list keeps the most recent ones.
TEST_F(AgentProgram, ConnectedPagesAndJobsAppearAndGo) {
  WriteIni("[WS]\nPort=" + std::to_string(agent_test::FreePort()) +
           "\nAllowedOrigins=https://a.example,https://b.example\n");
  pylox::TFrmMain window;
  const int port = window.StatusText().mid(18).toInt();
  const auto pages = [&] {
    std::vector<std::string> lines;
    for (int i = 0; i < window.ConnectionView().count(); ++i)
      lines.push_back(window.ConnectionView().item(i)->text().split('\n').front().toStdString());
    return lines;
  };
  auto a = std::make_unique<agent_test::TTestClient>("https://a.example");
  auto b = std::make_unique<agent_test::TTestClient>("https://b.example");
  ASSERT_TRUE(a->Open(agent_test::LocalUrl(port)));
  ASSERT_TRUE(b->Open(agent_test::LocalUrl(port)));
  ASSERT_TRUE(agent_test::WaitUntil([&] { return pages().size() == 2 && pages()[1] != ""; }));
  EXPECT_EQ(pages(), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  a.reset();
  ASSERT_TRUE(agent_test::WaitUntil([&] { return pages().size() == 1; }));
  EXPECT_EQ(pages(), (std::vector<std::string>{"https://b.example"}));
  b.reset();
  ASSERT_TRUE(agent_test::WaitUntil(
      [&] { return pages() == std::vector<std::string>{"No page is connected"}; }));

  const auto jobText = [&](int row) { return window.JobView().item(row)->text().toStdString(); };
  EXPECT_EQ(jobText(0), "No job since the Agent started");
  pylox::TJobInfo job;
  job.JobId = "J1";
  job.Title = "Letter";
  job.Printer = "Office";
  job.Bytes = 0;
  window.Controller().JobReported(SOLVANTA_JOB_BEGUN, job);
  ASSERT_EQ(window.JobView().count(), 1);
  EXPECT_EQ(jobText(0).rfind("Letter \u2192 Office\nPrinting ", 0), 0u) << jobText(0);

  const struct {
    int Event;
    pylox::TJobOutcome Outcome;
    std::string Reason;
    std::vector<std::string> Shows;
  } ends[] = {
      {SOLVANTA_JOB_PRINTED, pylox::TJobOutcome::Printed, "", {"Printed ", "3 pages, 5 KB", "job 42"}},
      {SOLVANTA_JOB_FAILED, pylox::TJobOutcome::Failed, "Out of paper", {"Failed ", "\nOut of paper"}},
      {SOLVANTA_JOB_CANCELLED, pylox::TJobOutcome::Cancelled, "", {"Cancelled "}},
  };
  for (const auto& end : ends) {
    job.JobId = "J-" + std::to_string(end.Event);
    window.Controller().JobReported(SOLVANTA_JOB_BEGUN, job);
    pylox::TJobInfo ended = job;
    ended.Outcome = end.Outcome;
    ended.Reason = end.Reason;
    ended.Bytes = 5 * 1024;
    ended.Pages = end.Event == SOLVANTA_JOB_PRINTED ? 3 : 0;
    ended.SpoolerJob = end.Event == SOLVANTA_JOB_PRINTED ? 42 : 0;
    window.Controller().JobReported(end.Event, ended);
    for (const std::string& part : end.Shows)
      EXPECT_NE(jobText(0).find(part), std::string::npos) << part << " in " << jobText(0);
  }
  EXPECT_EQ(window.JobView().count(), 4);
  // The first job is still printing, at the bottom.
  EXPECT_NE(jobText(3).find("\nPrinting "), std::string::npos) << jobText(3);
  for (std::size_t i = 0; i < pylox::MAX_LISTED_JOBS; ++i) {
    job.JobId = "more" + std::to_string(i);
    window.Controller().JobReported(SOLVANTA_JOB_CANCELLED, job);
  }
  EXPECT_EQ(window.JobView().count(), static_cast<int>(pylox::MAX_LISTED_JOBS));
  EXPECT_EQ(jobText(static_cast<int>(pylox::MAX_LISTED_JOBS) - 1).find("\nPrinting "),
            std::string::npos);
}

} // namespace
