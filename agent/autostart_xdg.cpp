#include "agent/autostart.h"

#include "platform/process.h"
#include "runtime/exceptions.h"

#include <algorithm>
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

constexpr const char* kEntryName = "solvanta-agent.desktop";
// Earlier Agents wrote their own entry under another name than the package's: still counted, and
// removed whenever the switch is used, so that one entry decides.
constexpr const char* kEarlierEntryName = "solvanta-channels-agent.desktop";

std::string DefaultFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    throw tolvik::Exception("No home folder: the autostart entry cannot be written");
  return std::string(home) + "/.config/autostart";
}

std::vector<std::string> DefaultSystemFolders() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/etc/xdg";
  std::vector<std::string> folders;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') folders.push_back(dir + "/autostart");
    start = end + 1;
  }
  return folders;
}

std::string ReadFile(const fs::path& path, bool& exists) {
  std::ifstream in(path);
  exists = static_cast<bool>(in);
  std::stringstream text;
  if (exists) text << in.rdbuf();
  return text.str();
}

// Whether a desktop entry says Hidden=true in its [Desktop Entry] group: the entry counts as
// deleted then, and hides an entry of the same name in a less important folder.
bool IsHidden(const std::string& text) {
  std::istringstream lines(text);
  bool inEntry = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (inEntry && line == "Hidden=true") return true;
  }
  return false;
}

// What the user's entry says when it only turns off the system's.
constexpr const char* kHiddenEntry = "[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=Solvanta Channels Agent\n"
                                     "Hidden=true\n";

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

TXdgAutostart::TXdgAutostart(std::string programPath, std::string folder,
                             std::vector<std::string> systemFolders)
    : FProgramPath(std::move(programPath)), FFolder(std::move(folder)),
      FSystemFolders(systemFolders.empty() ? DefaultSystemFolders() : std::move(systemFolders)) {}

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

std::string TXdgAutostart::ActiveSystemEntry() const {
  for (const std::string& folder : FSystemFolders) {
    bool exists = false;
    const std::string path = (fs::path(folder) / kEntryName).string();
    const std::string text = ReadFile(path, exists);
    // The most important folder that has the entry decides.
    if (exists) return IsHidden(text) ? std::string() : path;
  }
  return {};
}

bool TXdgAutostart::Enabled() const {
  bool exists = false;
  const std::string text = ReadFile(EntryPath(), exists);
  if (exists) {
    if (IsHidden(text)) return false;
    // Only an entry for this program counts: one left by an Agent installed elsewhere does not.
    if (text == EntryText(FProgramPath)) return true;
  } else {
    bool earlier = false;
    const std::string old =
        ReadFile(fs::path(EntryPath()).parent_path() / kEarlierEntryName, earlier);
    if (earlier && old == EntryText(FProgramPath)) return true;
  }
  return !exists && !ActiveSystemEntry().empty();
}

void TXdgAutostart::SetEnabled(bool enabled) {
  RemoveEarlierEntry();
  const fs::path path = EntryPath();
  const bool systemStarts = !ActiveSystemEntry().empty();
  if (enabled == systemStarts) {
    // The system's entry does what is asked (or there is none, and nothing is to start): the
    // user's own goes.
    std::error_code error;
    if (!fs::remove(path, error) && error)
      throw tolvik::Exception("Cannot remove " + path.string() + ": " + error.message());
    return;
  }
  Write(enabled ? EntryText(FProgramPath) : std::string(kHiddenEntry));
}

void TXdgAutostart::RemoveEarlierEntry() const {
  const fs::path path = fs::path(EntryPath()).parent_path() / kEarlierEntryName;
  bool exists = false;
  if (ReadFile(path, exists) != EntryText(FProgramPath)) return; // another program's, or none
  std::error_code error;
  if (!fs::remove(path, error) && error)
    throw tolvik::Exception("Cannot remove " + path.string() + ": " + error.message());
}

void TXdgAutostart::Write(const std::string& text) const {
  const fs::path path = EntryPath();
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error)
    throw tolvik::Exception("Cannot make " + path.parent_path().string() + ": " + error.message());
  // Written beside and renamed over, so that a login meanwhile never reads half an entry.
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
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
