/*
 * Answers questions about the system, the process and the login session from uname, /proc, /sys,
 * /etc and the environment. Nothing is cached, so each call asks again. The text helpers turn an
 * unreadable source into an empty string, which callers treat as no answer or replace with a
 * default. The most careful path is DefaultSessionId: it prefers the id kept in a private file,
 * makes and publishes a random one if there is none, and otherwise computes one that needs no
 * file.
 */
#include "platform/system_info.h"

#include "platform/posix/object_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

// Streams to the end instead of asking for the size first, because files under /proc report a size
// of 0. A file that cannot be opened and an empty one look the same to the caller.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Trimmed(std::string s) {
  size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// PRETTY_NAME of /etc/os-release, without its quotes.
std::string DistributionName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

} // namespace

std::optional<TOsVersion> OsVersion() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  TOsVersion version;
  version.Platform = names.sysname;
  // Parsing stops at the first mismatch: "6.1.0-18-amd64" gives 6, 1 and 0, while "6.1-rc2" fills
  // only the first two and leaves Build as TOsVersion set it.
  std::sscanf(names.release, "%d.%d.%d", &version.Major, &version.Minor, &version.Build);
  version.Text = DistributionName();
  return version;
}

std::optional<TFileVersion> FileVersion(const std::string&) {
  // Executables and shared objects here carry no version resource.
  return std::nullopt;
}

std::string BuildPlatformName() {
  // Tells the width of this build, not of the kernel: a 32-bit build on a 64-bit kernel is still
  // LINUX32.
  return sizeof(void*) == 8 ? "LINUX64" : "LINUX32";
}

std::string ProgramFileExtension() {
  return {};
}

std::vector<std::string> CommandLineArguments() {
  std::string all = ReadSmallFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends with a zero byte, so "prog\0-a\0\0" gives "prog", "-a" and an empty
  // argument, which is kept; the last terminator adds none.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

std::optional<std::string> ConsoleSessionId() {
  std::string active = Trimmed(ReadSmallFile("/sys/class/tty/tty0/active"));
  // "tty2" gives "2"; a bare "tty" has no number and counts as no answer.
  if (active.rfind("tty", 0) == 0 && active.size() > 3) return active.substr(3);
  return std::nullopt;
}

std::optional<std::string> CurrentSessionId() {
  std::string id = Trimmed(ReadSmallFile("/proc/self/sessionid"));
  // 4294967295 is the kernel's "no login session".
  if (id.empty() || id == "4294967295") return std::nullopt;
  return id;
}

namespace {

constexpr std::size_t DEFAULT_SESSION_ID_DIGITS = 32;

bool IsDefaultSessionId(const std::string& text) {
  return text.size() == DEFAULT_SESSION_ID_DIGITS &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The id kept in file, when the file is ours, private and holds one.
std::string ReadKeptId(const std::string& file) {
  // The checks below use the open descriptor, not the name, so the file examined is the file read
  // even if the name is replaced meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  // Room for 32 digits, the newline and a closing zero. A run of 33 digits is read as 33 and so
  // fails the length test.
  char buffer[DEFAULT_SESSION_ID_DIGITS + 2] = {};
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0)
    got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  const std::string text =
      got > 0 ? Trimmed(std::string(buffer, static_cast<std::size_t>(got))) : std::string();
  return IsDefaultSessionId(text) ? text : std::string();
}

std::string RandomId() {
  unsigned char bytes[DEFAULT_SESSION_ID_DIGITS / 2];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so the rest is requested again; an error
  // gives an empty id, and the caller falls back to BuiltId.
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got <= 0) return {};
    filled += static_cast<std::size_t>(got);
  }
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// Without a folder to keep an id in: one made of what tells users, boots and logins apart.
std::string BuiltId() {
  std::string boot = Trimmed(ReadSmallFile("/proc/sys/kernel/random/boot_id"));
  std::erase(boot, '-');
  std::string session = Trimmed(ReadSmallFile("/proc/self/sessionid"));
  if (session.empty()) session = "0";
  // User 1000 in session 3 gets "u1000-", 16 digits of the boot id and "-3". Processes of one
  // login that all fall back here therefore agree without sharing a file.
  return "u" + std::to_string(::geteuid()) + "-" + boot.substr(0, 16) + "-" + session;
}

} // namespace

std::string DefaultSessionId() {
  std::string folder;
  std::string error;
  if (!posix::LocalNamespaceDirectory(folder, error)) return BuiltId();
  const std::string file = folder + "/default-session-id";
  if (std::string kept = ReadKeptId(file); !kept.empty()) return kept;
  const std::string id = RandomId();
  if (id.empty()) return BuiltId();
  // Written whole under another name and linked into place: a process of the session that looks
  // at the same moment finds either no file or the whole id, and of two that make one at once
  // the first to link wins for both.
  const std::string temp = file + ".tmp-" + std::to_string(::getpid()) + "-" + id.substr(0, 8);
  // Mode 0600 is what ReadKeptId demands later: any group or other permission bit would make it
  // refuse the id.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return BuiltId();
  const std::string line = id + "\n";
  // A short write counts as failure, so a partial id is never linked into place.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  // link fails when the name exists, where rename would replace the id another process may already
  // be using.
  const bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
  ::unlink(temp.c_str());
  if (linked) return id;
  // Another process may have linked first; its id is then the one to return.
  std::string kept = ReadKeptId(file);
  return kept.empty() ? BuiltId() : kept;
}

std::optional<std::string> ComputerName() {
  // The last byte stays zero, since gethostname need not terminate a name it cuts short.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0 || buffer[0] == '\0') return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> UserName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A user without an entry is reported as success with a null result, hence both tests.
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name);
  }
  return std::nullopt;
}

std::optional<std::string> DesktopName() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return std::string(value);
  }
  return std::nullopt;
}

TLocalTime LocalTimeOf(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(moment.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division rounds toward zero, so moments before 1970 need a borrow: -1 ms gives second 0 and
  // -1, corrected to second -1 and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  struct tm parts {};
  ::localtime_r(&seconds, &parts);
  TLocalTime out;
  out.Year = parts.tm_year + 1900;
  out.Month = parts.tm_mon + 1;
  out.Day = parts.tm_mday;
  out.Hour = parts.tm_hour;
  out.Minute = parts.tm_min;
  out.Second = parts.tm_sec;
  out.Millisecond = millis;
  // Unlike the month, these two stay zero-based: Sunday is 0, and so is 1 January.
  out.WeekDay = parts.tm_wday;
  out.YearDay = parts.tm_yday;
  return out;
}

bool IsDebuggerPresent() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number after the 10-character label is the tracing process's id, 0 when there is none.
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

} // namespace platform
