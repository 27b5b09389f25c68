// The Agent's Win32 shell: the main window (plug-ins, connected pages, recent jobs, allowed
// pages, the status line, Close), the notification-area icon with its menu, and the origin
// prompt. It shows what the controller tells it and hands the user's clicks back; the controller
// decides. Main thread only, with the thread's message loop running (RunMessageLoop).
#pragma once

#include "agent/agent_controller.h"
#include "agent/agent_shell.h"
#include "agent/owner_dispatcher.h"
#include "agent/win32/tray_icons.h"
#include "runtime/translate.h"

#include <memory>
#include <string>
#include <vector>

namespace pylox {

// The window's caption in English; shown translated (Tr), the same text as the Linux window's.
inline constexpr const char* WIN32_WINDOW_CAPTION =
    tolvik::TrMark("Solvanta - Virtual Channel Server");
// The tray icon's callback message.
inline constexpr UINT WM_TRAY_ICON = WM_USER + 101;

class TWin32Shell final : public IAgentShell {
public:
  // The window is made hidden; Open reads the configuration, starts the server and adds the tray
  // icon where the desktop has a notification area (else prompts are impossible and the Agent
  // runs without one, as when no one is logged on at a display).
  TWin32Shell();
  ~TWin32Shell() override;
  TWin32Shell(const TWin32Shell&) = delete;
  TWin32Shell& operator=(const TWin32Shell&) = delete;

  void Open(std::unique_ptr<IAutostart> autostart = nullptr);
  // Runs the thread's messages until the window closes for good; the program's exit code.
  int RunMessageLoop();
  // A stop from outside: ends the program as Quit from the tray menu does.
  void RequestStop();
  // Another start asked for the window.
  void ShowYourself();

  TAgentController& Controller() { return *FController; }
  HWND Window() const { return FWindow; }
  // The notification area's menu (About, the setups, the options, Quit).
  HMENU TrayMenu() const { return FPopupTray; }
  bool HasTrayIcon() const { return FTrayIconCreated; }
  // The icon of the state last told, the one the notification area shows where there is one.
  HICON TrayIcon() const;

  void ShowStatus(const std::string& text) override;
  void ShowWarning(const std::string& text) override;
  void ShowError(const std::string& text) override;
  void ShowTrayNote(const std::string& text) override;
  void PluginAdded(const TPluginItem& item) override;
  void PluginRemoved(std::size_t index) override;
  void SetupEntryAdded(const TSetupEntry& entry) override;
  void ApplyEnabled(bool enabled) override;
  void AllowedOriginsChanged(const std::vector<std::string>& origins) override;
  void PromptOrigin(const std::string& question, std::function<void(bool allowed)> answer) override;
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

private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void BuildWindow();
  void BuildMenu();
  void CreateTrayIcon();
  void RemoveTrayIcon();
  void MinimizeToTray();
  void OnCommand(int id, int code);
  void OnNotify(const NMHDR& header);
  void RunMenuCommand(int id);
  void Balloon(const std::wstring& title, const std::string& text, DWORD icon);
  HWND Control(const wchar_t* kind, const wchar_t* text, DWORD style, int id);
  void Layout();

  std::unique_ptr<TAgentController> FController;
  std::shared_ptr<solvanta::IOwnerDispatcher> FDispatcher;
  std::shared_ptr<void> FAlive = std::make_shared<int>(0); // the prompts' answers check it
  HWND FWindow = nullptr;
  HWND FLogo = nullptr;
  HBITMAP FLogoBitmap = nullptr;
  HWND FAbout = nullptr, FPluginsLabel = nullptr, FPlugins = nullptr, FSetupHelp = nullptr;
  HWND FConnectionsLabel = nullptr, FConnections = nullptr, FJobsLabel = nullptr, FJobs = nullptr;
  HWND FOriginsLabel = nullptr, FOrigins = nullptr, FRemoveOrigin = nullptr;
  HWND FStatus = nullptr, FApply = nullptr, FClose = nullptr;
  HMENU FPopupTray = nullptr;
  std::unique_ptr<TTrayIcons> FTrayIcons;
  TTrayState FTrayState = TTrayState::Stopped;
  std::vector<TSetupEntry> FSetupEntries;
  bool FStartAtLogin = false;
  bool FJobNotes = true;
  bool FTrayIconCreated = false;
  bool FClosedForGood = false;
  bool FPromptsPossible = false;
  std::string FToolTip;
  int FExitCode = 0;
};

// The lines the lists show in the user's language, shared with the tests: a connected page, a
// job.
std::string ConnectionLine(const TConnectionInfo& connection);
std::string JobLine(const TJobInfo& job);

} // namespace pylox
