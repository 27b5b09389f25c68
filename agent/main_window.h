// The Agent's window and tray icon on Linux (Qt Widgets): the shell of the Agent's controller
// (agent_controller.h). It shows the status, the plug-ins with their channels and the allowed
// web pages, offers the plug-ins' setup dialogs in the tray menu and asks about new pages; what
// happens is the controller's to decide. Closing the window hides it; the program ends only
// through Exit (or a stop request from outside).
#pragma once

#include "agent/access_policy.h"
#include "agent/agent_controller.h"
#include "agent/agent_shell.h"
#include "agent/config.h"
#include "agent/plugin_list.h"

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QMenu;
class QMessageBox;
class QPushButton;

namespace pylox {

class TWSLocalServerInstance;

// Shown translated (QT_TRANSLATE_NOOP marks it for the translation sources).
inline constexpr const char* MAIN_WINDOW_CAPTION =
    QT_TRANSLATE_NOOP("pylox::TFrmMain", "Solvanta - Virtual Channel Server");

class TFrmMain : public QWidget, private IAgentShell {
  Q_OBJECT
public:
  // FormCreate: the window built (hidden), then the controller's configuration, plug-in scan and
  // server start, then the tray icon.
  TFrmMain();
  // FormDestroy: the server stopped (every plug-in's Finish, browsers disconnected) and freed,
  // the tray icon removed.
  ~TFrmMain() override;

  // Folder of the running program, with a trailing separator.
  static std::string GetCurDir() { return TAgentController::GetCurDir(); }

  void AutoLoadPlugins() { FController->AutoLoadPlugins(); }
  // Adds a plug-in to the list; silent: no dialog, only the log.
  bool TryToAddChannelsPlugin(const std::string& libFileName, bool silent) {
    return FController->TryToAddChannelsPlugin(libFileName, silent);
  }
  void StartServer() { FController->StartServer(); }
  void StopServer() { FController->StopServer(); }
  // Opens a plug-in's setup dialog; while one is open, a request for another one brings the
  // open one forward instead.
  void DoPluginSetup(const std::string& libFileName) { FController->DoPluginSetup(libFileName); }

  void MinimizeToTray();
  void RestoreFromTray() { FController->RestoreFromTray(); }
  // The tray icon's clicks.
  void TrayLeftClick() { FController->TrayLeftClick(); }
  void TrayDoubleClick() { FController->TrayDoubleClick(); }
  void TrayRightClick() { FController->TrayRightClick(); }
  void RunMainSetup() { FController->RunMainSetup(); }
  // Ends the program: the window closes for good.
  void StyleClick() { FController->Exit(); }

  // Handlers bound to no control of the window.
  void BtnAddPluginClick();
  void BtnRemovePluginClick();
  void ConfigChanged() { FController->ConfigChanged(); }
  void miManagerClick();
  // Another start of the Agent asked for the window.
  void ShowYourself() { FController->ShowYourself(); }
  // The tray menu's Quit: the program ends in order (every plug-in's Finish, browsers
  // disconnected, the tray icon removed).
  void QuitClick() { FController->Exit(); }

  // Asks the user, without waiting, whether a page of origin may use the Agent: a window with
  // the question and the buttons Allow and Deny (closing it denies). The access policy's asker
  // when the Agent has a tray icon, that is, a desktop where someone can answer.
  void AskAboutOrigin(const std::string& origin, std::function<void(bool allowed)> answer) {
    FController->AskAboutOrigin(origin, std::move(answer));
  }
  // The allowed origins as the window lists them, and the removal of one (the selected one).
  void RefreshOrigins() { FController->RefreshOrigins(); }
  void BtnRemoveOriginClick();

  TAgentController& Controller() const { return *FController; }
  const TPluginList& Plugins() const { return FController->Plugins(); }
  const std::shared_ptr<TAccessPolicy>& Access() const { return FController->Access(); }
  QListWidget& OriginView() const { return *lvOrigins; }
  QSystemTrayIcon* TrayIcon() const { return FTrayIcon.get(); }
  TWSLocalServerInstance* Server() const { return FController->Server(); }
  QString StatusText() const;
  QMenu& PopupTray() const { return *FPopupTray; }
  QListWidget& PluginView() const { return *lvPlugins; }
  QListWidget& ConnectionView() const { return *lvConnections; }
  QListWidget& JobView() const { return *lvJobs; }
  QLabel& AboutLabel() const { return *LblAbout; }
  QAction& StartAtLoginAction() const { return *FStartAtLogin; }
  QAction& JobNotificationsAction() const { return *FJobNotifications; }
  QAction& QuitAction() const { return *FQuit; }
  QLabel& SetupHelp() const { return *lblSetupHelp; }
  bool IsAnySetupDlg() const { return FController->IsAnySetupDlg(); }
  const std::string& LastSetupDlg() const { return FController->LastSetupDlg(); }
  bool HasTrayIcon() const { return FTrayIcon != nullptr; }
  const TAgentConfig& Config() const { return FController->Config(); }

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  // IAgentShell
  void ShowStatus(const std::string& text) override;
  void ShowWarning(const std::string& text) override;
  void ShowError(const std::string& text) override;
  void ShowTrayNote(const std::string& text) override;
  void PluginAdded(const TPluginItem& item) override;
  void PluginRemoved(std::size_t index) override;
  void SetupEntryAdded(const TSetupEntry& entry) override;
  void ApplyEnabled(bool enabled) override;
  void AllowedOriginsChanged(const std::vector<std::string>& origins) override;
  void PromptOrigin(const std::string& question, std::function<void(bool)> answer) override;
  void ShowWindow() override;
  void ShowTrayMenu() override;
  void Quit() override;
  void ConnectionsChanged(const std::vector<TConnectionInfo>& connections) override;
  void JobsChanged(const std::vector<TJobInfo>& jobs) override;
  void TrayStateChanged(TTrayState state, const std::string& toolTip) override;
  void ShowNotification(const std::string& title, const std::string& text,
                        TNoteKind kind) override;
  void AboutChanged(const TAboutInfo& about) override;
  void StartAtLoginChanged(bool enabled) override;
  void JobNotificationsChanged(bool enabled) override;
  void RunLater(std::function<void()> call) override;

  void BuildWindow();
  void CreateTrayIcon();
  void RemoveTrayIcon();
  void SetupMenuItemClick(QAction* item);
  void lvPluginsChange();
  void lvPluginsDblClick();
  void MenuItemAboutClick();

  std::unique_ptr<TAgentController> FController;
  std::vector<QPointer<QMessageBox>> FPrompts; // open questions about origins

  QLabel* SolvantaLogo = nullptr;
  QLabel* LblAbout = nullptr;
  QListWidget* lvConnections = nullptr;
  QListWidget* lvJobs = nullptr;
  QAction* FSetupSeparator = nullptr; // the setup entries go before it
  QAction* FStartAtLogin = nullptr;
  QAction* FJobNotifications = nullptr;
  QAction* FQuit = nullptr;
  TTrayState FTrayState = TTrayState::Stopped;
  std::string FToolTip;
  QListWidget* lvPlugins = nullptr;
  QLabel* lblSetupHelp = nullptr;
  QListWidget* lvOrigins = nullptr;
  QPushButton* BtnRemoveOrigin = nullptr;
  QLabel* LblStatus = nullptr;
  QPushButton* BtnApply = nullptr;
  QPushButton* BtnClose = nullptr;
  std::unique_ptr<QMenu> FPopupTray;
  std::unique_ptr<QSystemTrayIcon> FTrayIcon;
};

// The application icon and the product logo, drawn from the program's resources; the tray's
// icon carries a mark of the state (grey: not listening, green: pages connected, blue: printing).
// The windows' translations for the user's language (tolvik::UserLanguage) into the running
// application; before any window is made.
void InstallTranslations();
QIcon AgentIcon();
QIcon AgentIcon(TTrayState state);

} // namespace pylox
