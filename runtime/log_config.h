// Logging configuration: whether the log calls write anything, and where. The settings come from
// an ini file in the log directory that is followed while the program runs, so logging can be
// switched on, off or redirected by editing it.
//
// How a program or library uses it:
//
//   tolvik::ConfigureLogging("Pylox");  // at start: reads <LogDirectory()>Pylox.ini and keeps
//                                        // following it (checked every 15 seconds)
//   ...
//   tolvik::ShutdownLogging();          // before the program ends or the library is unloaded:
//                                        // stops following the file and closes the log files
//
// Pylox.ini: section "DEBUG" holds the defaults; a section named after the file of the module
// (the shared object or program this code is linked into, e.g. "libSolvanta.Channels.so")
// overrides them for that module. Keys: Enabled, LogDir, LogTypeMask, Connections, Level,
// DefaultLevel, Flush.
//
// Machine settings (the registry; see platform/registry.h), key "\Software\Ostrel Software":
//   DebugPath  folder of the ini file and of the logs (default: the module's folder)
//   LogKey     key of the encrypted log files of the default connection template
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvik {

constexpr const char* LOG_SETTINGS_KEY = "\\Software\\Ostrel Software";
constexpr const char* LOG_SETTINGS_KEY_WOW64 = "\\Software\\Wow6432Node\\Ostrel Software";
constexpr const char* LOG_DEBUG_PATH_VALUE = "DebugPath";
constexpr const char* LOG_KEY_VALUE = "LogKey";
constexpr std::uint32_t DEFAULT_LOG_TYPE_MASK = 0x0FFFFFFF;

// Sets the ini base name and configures logging; the call every deliverable makes at start.
void ConfigureLogging(const std::string& iniBaseName);
// Reads the ini file and switches the log instances. The first call also starts following the
// file; later calls come from the file monitor when the file changes. After ShutdownLogging both
// forms do nothing.
void ConfigureLogging();
// Stops following the ini file, closes the log output and stops the file monitor, for good.
void ShutdownLogging();

// Base name of the ini file ("Tolvik" until a program sets its own).
void SetIniBaseName(const std::string& name);
std::string IniBaseName();

// The folder for the ini file and the logs: the machine setting "DebugPath", else the folder of
// the module's file. Ends with a path delimiter.
std::string LogDirectory();
// The folder the logs currently go to (LogDir of the ini file, else LogDirectory()).
std::string CurrentLogDirectory();
// LogDirectory() + IniBaseName() + ".ini".
std::string LogIniFileName();

// --- the pieces, each testable on its own ---------------------------------------------------

// What the ini file says for one module.
struct TLogSettings {
  bool Enabled = false;
  std::string LogDir; // with a trailing path delimiter
  std::uint32_t LogTypeMask = DEFAULT_LOG_TYPE_MASK;
  std::string Connections; // only read when enabled
  int Level = 0;
  int DefaultLevel = 0;
  bool Flush = false;
};
// Reads the settings of moduleFile from iniPath; defaultDir is the log folder when none is set,
// defaultConnections the template when none is set. A missing file gives the defaults.
TLogSettings ReadLogSettings(const std::string& iniPath, const std::string& moduleFile,
                             const std::string& defaultDir, const std::string& defaultConnections);

// "True"/"False" in any case, or a number (0 is false); anything else gives fallback.
bool ParseIniBool(const std::string& text, bool fallback);
// Decimal, or hexadecimal after "$" or "0x"; false when unreadable or out of 32 bits.
bool ParseIniInteger(const std::string& text, std::uint32_t& value);

// The default connection template, holding the configured log key.
std::string DefaultConnections();

// Whether the module is a library (not the program itself), and the base of its log file names:
// the module's name without extension, followed for a library by "_" and the program's file name.
std::string LogFileBase(const std::string& modulePath, const std::string& programPath);

// The templates of the main and the error instance for a template, a log folder, a base name,
// a process id and a moment.
std::pair<std::string, std::string>
InstanceConnections(const std::string& connections, const std::string& dir, const std::string& base,
                    std::uint32_t processId, std::chrono::system_clock::time_point now);

// Name of the file the in-memory log is written to by "Flush".
std::string FlushFileName(const std::string& dir, const std::string& modulePath,
                          const std::string& programPath,
                          std::chrono::system_clock::time_point now);

// The header lines written when logging is switched on.
std::vector<std::string> LogHeaderLines(const std::string& modulePath,
                                        const std::string& programPath,
                                        std::chrono::system_clock::time_point startTime);

class TManagedFile;

// Follows the ini file through the file monitor.
class TLogMonitor {
public:
  TLogMonitor() = default;
  ~TLogMonitor() { Stop(); }
  TLogMonitor(const TLogMonitor&) = delete;
  TLogMonitor& operator=(const TLogMonitor&) = delete;

  // Registers the ini file with the file monitor and starts it.
  void Start();
  // Unsubscribes from the ini file and forgets it.
  void Stop();

private:
  void OnIniChanged(void* sender);
  TManagedFile* FManagedFile = nullptr;
};

} // namespace tolvik
