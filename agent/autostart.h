// Whether the Agent starts when the user logs in: an entry of the desktop's autostart list that
// names the program. On Linux an XDG autostart entry (a .desktop file in the user's autostart
// folder); on Windows a value under the user's Run key, behind the same interface. The controller
// decides when to write or remove it; this only knows how.
#pragma once

#include <memory>
#include <string>

namespace pylox {

class IAutostart {
public:
  virtual ~IAutostart() = default;
  // True when the entry exists and starts this program.
  virtual bool Enabled() const = 0;
  // Writes or removes the entry; raises, with a text the user can act on, when it cannot.
  virtual void SetEnabled(bool enabled) = 0;
};

// The XDG entry "solvanta-channels-agent.desktop" in folder (empty: $XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart), starting programPath without arguments.
class TXdgAutostart : public IAutostart {
public:
  explicit TXdgAutostart(std::string programPath, std::string folder = {});
  bool Enabled() const override;
  void SetEnabled(bool enabled) override;
  std::string EntryPath() const;
  // The entry's text for a program path: its Exec line quoted as the desktop entry rules ask.
  static std::string EntryText(const std::string& programPath);

private:
  std::string FProgramPath;
  std::string FFolder;
};

// This system's autostart list, for the running program.
std::unique_ptr<IAutostart> NewSystemAutostart();

} // namespace pylox
