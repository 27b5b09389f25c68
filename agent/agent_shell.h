// What the Agent's controller needs of the window and tray it runs in: a Qt Widgets shell on
// Linux, a Win32 one on Windows. The shell shows what it is told and hands the user's actions to
// the controller (agent_controller.h); it decides nothing itself.
#pragma once

#include "agent/plugin_list.h"

#include <cstddef>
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
};

} // namespace pylox
