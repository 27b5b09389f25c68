// What the Agent's controller needs of the window and tray it runs in: a Qt Widgets shell on
// Linux, a Win32 one on Windows. The shell shows what it is told and hands the user's actions to
// the controller (agent_controller.h); it decides nothing itself.
#pragma once

#include "agent/plugin_list.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pylox {

// One entry "Setup <friendly name>" of the tray menu (after "About").
struct TSetupEntry {
  std::string Text;
  std::string LibFileName;
  bool IsMainSetup = false; // the one a double click on the tray icon opens
};

// One browser page (or program) connected to the Agent.
struct TConnectionInfo {
  std::string Id;
  std::string Origin; // the page's origin; empty for a program presenting the Agent's secret
  std::chrono::system_clock::time_point Since;
  std::vector<std::string> Sessions; // remote sessions heard from on it, in order
};

enum class TJobOutcome { Printing, Printed, Failed, Cancelled };

// One job a plug-in reported.
struct TJobInfo {
  std::string JobId;
  std::string Plugin; // the friendly name of the plug-in that runs it
  std::string Title;
  std::string Printer;
  std::int64_t Bytes = -1; // -1: not known
  int Pages = 0;           // 0: not known
  int SpoolerJob = 0;      // 0: not known
  TJobOutcome Outcome = TJobOutcome::Printing;
  std::string Reason; // of a failure
  std::chrono::system_clock::time_point Began;
  std::chrono::system_clock::time_point Ended; // of a job that ended
};

// What the tray icon shows.
enum class TTrayState {
  Stopped,   // no server listening
  Listening, // listening, nobody connected
  Connected, // pages connected, nothing printing
  Printing   // a job is being printed
};

enum class TNoteKind { Information, Warning };

// What "About" tells.
struct TAboutInfo {
  std::string Product;
  std::string Version;
  std::string Description;
  std::string Address; // "ws://127.0.0.1:6588"; empty while the server does not listen
};

class IAgentShell {
public:
  virtual ~IAgentShell() = default;

  // The status line.
  virtual void ShowStatus(const std::string& text) = 0;
  // A dialog with an OK button, for the outcome of something the user did.
  virtual void ShowWarning(const std::string& text) = 0;
  virtual void ShowError(const std::string& text) = 0;
  // A note from the tray icon, where there is one; nothing to answer.
  virtual void ShowTrayNote(const std::string& text) = 0;

  // The plug-in list.
  virtual void PluginAdded(const TPluginItem& item) = 0;
  virtual void PluginRemoved(std::size_t index) = 0;
  // The tray menu's setup entries, appended in order.
  virtual void SetupEntryAdded(const TSetupEntry& entry) = 0;
  // Whether the changed configuration may be applied (the Apply button).
  virtual void ApplyEnabled(bool enabled) = 0;
  // The allowed web pages, as listed.
  virtual void AllowedOriginsChanged(const std::vector<std::string>& origins) = 0;

  // Puts the question to the user without waiting; answer is called once, on this thread, when
  // the user answers (or never, when the shell goes first).
  virtual void PromptOrigin(const std::string& question, std::function<void(bool allowed)> answer) = 0;

  // The window brought from the tray to the front; the tray menu opened at the pointer.
  virtual void ShowWindow() = 0;
  virtual void ShowTrayMenu() = 0;
  // The window closes for good: the program ends.
  virtual void Quit() = 0;

  // The connected pages and the recent jobs (newest first), whole, after every change.
  virtual void ConnectionsChanged(const std::vector<TConnectionInfo>& connections) = 0;
  virtual void JobsChanged(const std::vector<TJobInfo>& jobs) = 0;
  // The tray icon and its tool tip.
  virtual void TrayStateChanged(TTrayState state, const std::string& toolTip) = 0;
  // A note of the tray icon about a job, where there is a tray.
  virtual void ShowNotification(const std::string& title, const std::string& text,
                                TNoteKind kind) = 0;
  // The product, version, description and address the window's about part shows.
  virtual void AboutChanged(const TAboutInfo& about) = 0;
  // The state of the two switches of the tray menu.
  virtual void StartAtLoginChanged(bool enabled) = 0;
  virtual void JobNotificationsChanged(bool enabled) = 0;
  // Runs call on the thread of the shell's event loop, soon, and never after the shell is gone;
  // callable from any thread (plug-ins report their jobs on theirs).
  virtual void RunLater(std::function<void()> call) = 0;
};

} // namespace pylox
