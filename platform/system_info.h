// Facts about the process, the operating system, the machine and the user that the log header
// reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Version of the operating system.
struct TOsVersion {
  std::string Platform; // kernel name ("Linux")
  int Major = 0;
  int Minor = 0;
  int Build = 0;
  std::string Text; // name and release of the distribution; the service pack text on Windows
  // Windows only: service pack, product suites and product type (1 workstation, 2 domain
  // controller, 3 server). Absent where the system has no such notion.
  std::optional<int> ServicePackMajor;
  std::optional<int> ServicePackMinor;
  std::optional<int> SuiteMask;
  std::optional<int> ProductType;
};
std::optional<TOsVersion> OsVersion();

// Version resource of a file (major, minor, release, build); nothing when the file has none.
struct TFileVersion {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  std::uint32_t Release = 0;
  std::uint32_t Build = 0;
};
std::optional<TFileVersion> FileVersion(const std::string& path);

// Name of the platform the code was built for ("LINUX64").
std::string BuildPlatformName();
// Extension of program files ("" here, ".exe" on Windows).
std::string ProgramFileExtension();

// Command-line arguments of the process, the program itself excluded.
std::vector<std::string> CommandLineArguments();
std::string CurrentDirectory();

// Session attached to the machine's console (the active virtual terminal), if known.
std::optional<std::string> ConsoleSessionId();
// Login session of the process, if it has one.
std::optional<std::string> CurrentSessionId();
// A session id for an application whose session names none (no session host, no setting): the
// same for every process of one user and login session, and one that another user, or the same
// user on another machine, does not get by accident (a gateway joins whoever comes under one
// id). Linux: 32 random hex digits made once per login session and kept in the user's private
// object folder ("default-session-id"); when there is no such folder, one built from the user,
// the boot and the login session. Windows: built from the user's SID, the machine and the
// terminal session.
std::string DefaultSessionId();
// Name of the machine, if known.
std::optional<std::string> ComputerName();
// Name of the user the process runs as, if known.
std::optional<std::string> UserName();
// The display the process's windows go to, if any.
std::optional<std::string> DesktopName();

// A moment as local calendar time.
struct TLocalTime {
  int Year = 0, Month = 0, Day = 0; // Month 1-12
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int WeekDay = 0; // 0 = Sunday
  int YearDay = 0; // 0 = 1 January
};
TLocalTime LocalTimeOf(std::chrono::system_clock::time_point moment);

// Whether a debugger is attached to the process.
bool IsDebuggerPresent();

} // namespace platform
