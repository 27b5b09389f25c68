// Whether the Agent starts when the user logs in: an entry of the desktop's autostart list that
// names the program. On Linux an XDG autostart entry (a .desktop file in the user's autostart
// folder); on Windows a value under the user's Run key, behind the same interface. The controller
// decides when to write or remove it; this only knows how.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pylox {

class IAutostart {
public:
  virtual ~IAutostart() = default;
  // True when the entry exists and starts this program.
  virtual bool Enabled() const = 0;
  // Writes or removes the entry; raises, with a text the user can act on, when it cannot.
  virtual void SetEnabled(bool enabled) = 0;
};

// The XDG entry "solvanta-agent.desktop", the name the package's entry in the system's autostart
// folder has too: the user's entry of that name (in folder; empty: $XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart) stands in for the system's, so the switch also turns off an Agent
// that the installation starts for every user (an entry with Hidden=true). With no system entry,
// the user's entry starts programPath without arguments. systemFolders are the system's
// autostart folders, most important first (empty: each of $XDG_CONFIG_DIRS, else /etc/xdg,
// followed by /autostart).
class TXdgAutostart : public IAutostart {
public:
  explicit TXdgAutostart(std::string programPath, std::string folder = {},
                         std::vector<std::string> systemFolders = {});
  bool Enabled() const override;
  void SetEnabled(bool enabled) override;
  std::string EntryPath() const;
  // The entry's text for a program path: its Exec line quoted as the desktop entry rules ask.
  static std::string EntryText(const std::string& programPath);

private:
  // The system's entry that starts an Agent at every login, empty when there is none (or it is
  // hidden itself).
  std::string ActiveSystemEntry() const;
  void Write(const std::string& text) const;
  void RemoveEarlierEntry() const;

  std::string FProgramPath;
  std::string FFolder;
  std::vector<std::string> FSystemFolders;
};

// This system's autostart list, for the running program.
std::unique_ptr<IAutostart> NewSystemAutostart();

} // namespace pylox
