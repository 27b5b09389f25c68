// The Agent's window and controller: reads the configuration, lists the plug-ins found next to
// the program, runs the local server on a free loopback port, and lives as a tray icon whose
// menu opens the plug-ins' setup dialogs. Closing the window hides it; the program ends only
// through Exit (or a stop request from outside).
#pragma once

#include "agent/access_policy.h"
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

inline constexpr const char* MAIN_WINDOW_CAPTION = "Solvanta - Virtual Channel Server";

class TFrmMain : public QWidget {
  Q_OBJECT
public:
  // FormCreate: configuration, plug-in scan, server start. The window starts hidden.
  TFrmMain();
  // FormDestroy: the server stopped (every plug-in's Finish, browsers disconnected) and freed,
  // the tray icon removed.
  ~TFrmMain() override;

  // Folder of the running program, with a trailing separator.
  static std::string GetCurDir();

  void AutoLoadPlugins();
  // Adds a plug-in to the list; silent: no dialog, only the log.
  bool TryToAddChannelsPlugin(const std::string& libFileName, bool silent);
  void StartServer();
  void StopServer();
  // Opens a plug-in's setup dialog; while one is open, a request for another one brings the
  // open one forward instead.
  void DoPluginSetup(const std::string& libFileName);

  void MinimizeToTray();
  void RestoreFromTray();
  // The tray icon's clicks.
  void TrayLeftClick();
  void TrayDoubleClick();
  void TrayRightClick();
  void RunMainSetup();
  // Ends the program: the window closes for good.
  void StyleClick();

  // Handlers bound to no control of the window.
  void BtnAddPluginClick();
  void BtnRemovePluginClick();
  void ConfigChanged();
  void miManagerClick();

  // Asks the user, without waiting, whether a page of origin may use the Agent: a window with
  // the question and the buttons Allow and Deny (closing it denies). The access policy's asker
  // when the Agent has a tray icon, that is, a desktop where someone can answer.
  void AskAboutOrigin(const std::string& origin, std::function<void(bool allowed)> answer);
  // The allowed origins as the window lists them, and the removal of one (the selected one).
  void RefreshOrigins();
  void BtnRemoveOriginClick();

  const TPluginList& Plugins() const { return FPlugins; }
  const std::shared_ptr<TAccessPolicy>& Access() const { return FAccess; }
  QListWidget& OriginView() const { return *lvOrigins; }
  QSystemTrayIcon* TrayIcon() const { return FTrayIcon.get(); }
  TWSLocalServerInstance* Server() const { return FServer.get(); }
  QString StatusText() const;
  QMenu& PopupTray() const { return *FPopupTray; }
  QListWidget& PluginView() const { return *lvPlugins; }
  QLabel& SetupHelp() const { return *lblSetupHelp; }
  bool IsAnySetupDlg() const { return FIsAnySetupDlg; }
  const std::string& LastSetupDlg() const { return FLastSetupDlg; }
  bool HasTrayIcon() const { return FTrayIcon != nullptr; }
  const TAgentConfig& Config() const { return FConfig; }

protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void BuildWindow();
  void CreateTrayIcon();
  void RemoveTrayIcon();
  void AddPluginItem(const TPluginItem& item);
  void AddSetupMenuItem(const TPluginData& data);
  void SetupMenuItemClick(QAction* item);
  void SetStatus(const QString& text);
  void lvPluginsChange();
  void lvPluginsDblClick();
  void BtnApplyClick();
  void MenuItemAboutClick();
  void FormActivate();
  void SaveConfigNow();

  std::unique_ptr<TWSLocalServerInstance> FServer;
  std::shared_ptr<TAccessPolicy> FAccess;
  std::vector<QPointer<QMessageBox>> FPrompts; // open questions about origins
  bool FLoading = false;
  bool FClosing = false;
  TAgentConfig FConfig;
  bool FIsAnySetupDlg = false;
  std::string FLastSetupDlg;
  bool FIsRestored = false;
  TPluginList FPlugins;

  QLabel* SolvantaLogo = nullptr;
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

// The application icon and the product logo, drawn from the program's resources.
QIcon AgentIcon();

} // namespace pylox
