// The Agent's controller, free of any window system: it reads the configuration, lists the
// plug-ins found next to the program, runs the local server on a free loopback port, keeps the
// setup state (one plug-in's setup at a time) and decides who is asked about a new web page. Its
// shell (agent_shell.h) shows what it is told and reports the user's actions back. Everything
// here runs on the main thread.
#pragma once

#include "agent/access_policy.h"
#include "agent/agent_shell.h"
#include "agent/autostart.h"
#include "agent/config.h"
#include "agent/plugin_list.h"
#include "runtime/translate.h"

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace pylox {

class TWSLocalServerInstance;

// Jobs kept for the window: the most recent ones, for as long as the Agent runs.
inline constexpr std::size_t MAX_LISTED_JOBS = 100;
// Section and key of "LocalServer.ini" that switch the job notifications (default on).
inline constexpr const char* CFG_SECTION_AGENT = "Agent";
inline constexpr const char* CFG_KEY_JOB_NOTIFICATIONS = "JobNotifications";

inline constexpr const char* AGENT_PRODUCT_NAME = "Solvanta Channels Agent";
inline constexpr const char* AGENT_DESCRIPTION =
    tolvik::TrMark("Lets the applications of your remote desktop sessions print on this computer.");

class TAgentController {
public:
  // Nothing is read or started yet (Open does that), so the shell may make its window first.
  // Without an autostart list the system's is used.
  explicit TAgentController(IAgentShell& shell, std::unique_ptr<IAutostart> autostart = nullptr);
  // Close, when it has not run.
  ~TAgentController();
  TAgentController(const TAgentController&) = delete;
  TAgentController& operator=(const TAgentController&) = delete;

  // The configuration, who may connect (and the programs' secret), the plug-in scan, the server.
  void Open();
  // Someone can be asked about a new page only where there is a desktop with a tray: with
  // canAsk, the shell is asked; without, such a page is refused and the log says which line
  // allows it. Then the shell lists the allowed pages.
  void SetPromptsPossible(bool canAsk);
  // The server stopped (every plug-in's Finish, browsers disconnected) and freed.
  void Close();

  // Folder of the running program, with a trailing separator.
  static std::string GetCurDir();

  void AutoLoadPlugins();
  // Adds a plug-in to the list; silent: no dialog, only the log.
  bool TryToAddChannelsPlugin(const std::string& libFileName, bool silent);
  void StartServer();
  void StopServer();
  // Save, stop, start with the current list.
  void Apply();
  void ConfigChanged();
  // A plug-in the user picked, added to the list; it is hosted from the next Apply.
  void AddPluginByUser(const std::string& libFileName);
  void RemovePlugin(std::size_t index);

  // Opens a plug-in's setup dialog; while one is open, a request for another one brings the
  // open one forward instead.
  void DoPluginSetup(const std::string& libFileName);
  // The plug-in list's double click on an item.
  void PluginDoubleClicked(std::size_t index);
  void SetupEntryClicked(std::size_t index);
  // The setup of the plug-in marked as the main one, else of the first with a setup.
  void RunMainSetup();

  // The window's state as the shell reports it.
  void WindowShown();
  void WindowHidden();
  void WindowActivated();
  void RestoreFromTray();
  // The tray icon's clicks.
  void TrayLeftClick();
  void TrayDoubleClick();
  void TrayRightClick();
  // Whether a close of the window ends the program (else it only hides the window).
  bool Closing() const { return FClosing; }
  // Ends the program: the window closes for good.
  void Exit();

  // Asks the user, through the shell, whether a page of origin may use the Agent; the answer is
  // handed on and kept, and the shell's list of allowed pages follows it.
  void AskAboutOrigin(const std::string& origin, std::function<void(bool allowed)> answer);
  // The user takes an allowed page back.
  void RemoveAllowedOrigin(const std::string& origin);
  // The shell's list of allowed pages, read again.
  void RefreshOrigins();

  // A browser connection opened (origin empty for a program), a packet of a remote session came
  // on one, a connection closed: the window's list of pages and the tray follow.
  void ConnectionOpened(const std::string& connId, const std::string& origin);
  void ConnectionSession(const std::string& connId, const std::string& sessionId);
  void ConnectionClosed(const std::string& connId);
  // A plug-in's job began (SOLVANTA_JOB_BEGUN) or ended (printed, failed, cancelled: the event
  // decides the outcome); on the main thread. The list keeps the last MAX_LISTED_JOBS; an ended job is noted when notes are on.
  void JobReported(int event, const TJobInfo& report);

  // The tray menu's switches: the autostart entry, and the notes about jobs (kept in
  // "LocalServer.ini"). A failure is shown as a warning and the switch stays as it was.
  void SetStartAtLogin(bool enabled);
  bool StartAtLogin() const;
  void SetJobNotifications(bool enabled);
  bool JobNotifications() const { return FJobNotifications; }

  // Another start of the Agent asked this one to show itself.
  void ShowYourself();

  const std::vector<TConnectionInfo>& Connections() const { return FConnections; }
  std::vector<TJobInfo> Jobs() const { return {FJobs.begin(), FJobs.end()}; }
  TTrayState TrayState() const;
  std::string TrayToolTip() const;
  TAboutInfo About() const;
  // The port listened on; 0 when the server does not listen.
  int ListeningPort() const;

  const TPluginList& Plugins() const { return FPlugins; }
  const std::vector<TSetupEntry>& SetupEntries() const { return FSetupEntries; }
  const std::shared_ptr<TAccessPolicy>& Access() const { return FAccess; }
  TWSLocalServerInstance* Server() const { return FServer.get(); }
  const TAgentConfig& Config() const { return FConfig; }
  const std::string& Status() const { return FStatus; }
  bool IsAnySetupDlg() const { return FIsAnySetupDlg; }
  const std::string& LastSetupDlg() const { return FLastSetupDlg; }
  bool IsRestored() const { return FIsRestored; }

private:
  // Shown in the user's language, logged and written to the terminal in English.
  void SetStatus(const char* pattern, std::initializer_list<std::string_view> values = {});
  void SaveConfigNow();
  // The plug-in's reports come to this controller (its optional export, when it has one).
  void ConnectJobReports(TPluginModule& module);
  void StateChanged();
  void TellConnections();
  void TellJobs();

  IAgentShell& FShell;
  std::unique_ptr<TWSLocalServerInstance> FServer;
  std::shared_ptr<TAccessPolicy> FAccess;
  bool FLoading = false;
  bool FClosing = false;
  bool FClosed = false;
  TAgentConfig FConfig;
  bool FIsAnySetupDlg = false;
  std::string FLastSetupDlg;
  bool FIsRestored = false;
  TPluginList FPlugins;
  std::vector<TSetupEntry> FSetupEntries;
  std::string FStatus = "Status";
  std::unique_ptr<IAutostart> FAutostart;
  bool FJobNotifications = true;
  std::vector<TConnectionInfo> FConnections;
  std::deque<TJobInfo> FJobs; // newest first
  // Handed to the reports that wait for the main thread: they find it expired once the
  // controller is gone.
  std::shared_ptr<TAgentController*> FAlive;
};

// The text of the note about an ended job, and its title; empty for a job that did not end.
// In the user's language unless told otherwise (the log takes English).
std::string JobNoteTitle(const TJobInfo& job, tolvik::TLanguage language = tolvik::UserLanguage());
std::string JobNoteText(const TJobInfo& job, tolvik::TLanguage language = tolvik::UserLanguage());
// "12 KB", "3 pages, 1.2 MB", ... for the list and the notes; empty when nothing is known.
std::string JobSizeText(const TJobInfo& job, tolvik::TLanguage language = tolvik::UserLanguage());

} // namespace pylox
