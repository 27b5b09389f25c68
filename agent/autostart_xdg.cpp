#include "agent/autostart.h"

#include "platform/process.h"
#include "runtime/exceptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pylox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "solvanta-channels-agent.desktop";

std::string DefaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    throw tolvik::Exception("No home folder: the autostart entry cannot be written");
  return std::string(home) + "/.config/autostart";
}

// An Exec argument: quoted, with the characters the desktop entry rules reserve inside quotes
// escaped, and "%" doubled so that no field code is read into a path.
std::string QuotedArgument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The file itself escapes backslashes once more (string values of desktop entries).
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

} // namespace

TXdgAutostart::TXdgAutostart(std::string programPath, std::string folder)
    : FProgramPath(std::move(programPath)), FFolder(std::move(folder)) {}

std::string TXdgAutostart::EntryPath() const {
  return (fs::path(FFolder.empty() ? DefaultFolder() : FFolder) / kEntryName).string();
}

std::string TXdgAutostart::EntryText(const std::string& programPath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Solvanta Channels Agent\n"
         "Comment=Lets the applications of your remote desktop sessions print on this computer\n"
         "Exec=" +
         QuotedArgument(programPath) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool TXdgAutostart::Enabled() const {
  std::ifstream in(EntryPath());
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  // Only an entry for this program counts: one left by an Agent installed elsewhere does not.
  return text.str() == EntryText(FProgramPath);
}

void TXdgAutostart::SetEnabled(bool enabled) {
  const fs::path path = EntryPath();
  std::error_code error;
  if (!enabled) {
    if (!fs::remove(path, error) && error)
      throw tolvik::Exception("Cannot remove " + path.string() + ": " + error.message());
    return;
  }
  fs::create_directories(path.parent_path(), error);
  if (error)
    throw tolvik::Exception("Cannot make " + path.parent_path().string() + ": " + error.message());
  // Written beside and renamed over, so that a login meanwhile never reads half an entry.
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << EntryText(FProgramPath);
    out.close();
    if (!out) {
      fs::remove(temporary, error);
      throw tolvik::Exception("Cannot write " + temporary.string());
    }
  }
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    throw tolvik::Exception("Cannot write " + path.string() + ": " + error.message());
  }
}

std::unique_ptr<IAutostart> NewSystemAutostart() {
  return std::make_unique<TXdgAutostart>(platform::ProgramPath());
}

} // namespace pylox
