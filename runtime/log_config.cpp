#include "runtime/log_config.h"

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "runtime/file_monitor.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/log_sinks.h"

// Only the char form is used; the packaged header lacks the generic wide-character converter.
#define SI_NO_CONVERSION
#include "platform/ini.h"
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace tolvik {

namespace {

// An address inside this module: the file that holds it is the module whose settings apply.
const char GModuleAnchor = 0;

// Noted when the module is loaded (the first configuration runs then); the header reports it. A
// function-local value: a library's load code may configure logging before this file's own
// static values are made.
std::chrono::system_clock::time_point StartTime() {
  static const std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  return start;
}

struct TConfigState {
  std::mutex Lock; // ConfigureLogging runs at start-up and on the monitor's notifications
  std::string IniBaseName = "Tolvik";
  std::string CurrentDir;
  std::unique_ptr<TLogMonitor> Monitor;
  // Set by ShutdownLogging: from then on configuring does nothing, so that a late notification or
  // call cannot start the monitor thread of a module that is going away.
  bool ShutDown = false;
  // What the instances were last set up with, so that a change of either redirects the output.
  std::string AppliedDir;
  std::string AppliedConnections;
};

TConfigState& State() {
  // Never destroyed: the monitor's notifications may still run while static objects go.
  static TConfigState* state = new TConfigState();
  return *state;
}

std::string Trim(const std::string& s) {
  size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string WithDelimiter(std::string dir) {
  if (!dir.empty() && dir.back() != PLATFORM_PATH_DELIMITER) dir += PLATFORM_PATH_DELIMITER;
  return dir;
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.rfind(PLATFORM_PATH_DELIMITER);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind(PLATFORM_PATH_DELIMITER);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Looked up once, at the first configuration (the module's load): finding the module of an address
// takes the loader's lock, which a module being unloaded holds while it waits for a notification
// of the file monitor that reconfigures logging.
// Never destroyed: a library's unload, which shuts logging down, runs after the static objects of
// a process that ends without unloading it are gone.
std::string ModulePath() {
  static const std::string* path = [] {
    std::string found = platform::ModulePathOf(&GModuleAnchor);
    return new std::string(found.empty() ? platform::ProgramPath() : found);
  }();
  return *path;
}

bool IsProgram(const std::string& modulePath, const std::string& programPath) {
  return modulePath == programPath;
}

std::string ReplaceFirst(const std::string& text, const std::string& what,
                         const std::string& with) {
  size_t at = text.find(what);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + with + text.substr(at + what.size());
}

// Quotes inside a quoted template value are doubled.
std::string QuotedValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

std::string Stamp(std::chrono::system_clock::time_point moment) {
  platform::TLocalTime t = platform::LocalTimeOf(moment);
  return Format("%02d%02d%02d_%02d%02d%02d", t.Year % 100, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
}

std::string VersionText(const std::string& path) {
  std::optional<platform::TFileVersion> v = platform::FileVersion(path);
  if (!v) return "Unknown";
  std::string text = Format("%u.%u", v->Major, v->Minor);
  // The release shows when the low 32 bits of the version (release and build) exceed 0xFFFF.
  if ((static_cast<std::uint64_t>(v->Release) << 16 | v->Build) > 0xFFFF) {
    text += Format(".%u", v->Release);
  }
  if (v->Build != 0) text += Format(" Build %u", v->Build);
  return text;
}

std::shared_ptr<spdlog::logger> NullLogger(const std::string& name) {
  auto logger =
      std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::trace);
  return logger;
}

// --- switching the instances -------------------------------------------------------------------

void SwitchInstancesOn(const TLogSettings& settings, const std::string& modulePath,
                       const std::string& programPath) {
  const std::string base = LogFileBase(modulePath, programPath);
  auto [mainConnections, errorConnections] =
      InstanceConnections(settings.Connections, settings.LogDir, base, platform::CurrentProcessId(),
                          std::chrono::system_clock::now());
  std::vector<std::string> failures;
  auto mainLogger =
      MakeKitLogger("Main", mainConnections, settings.Level, settings.DefaultLevel, failures);
  auto errorLogger =
      MakeKitLogger("Error", errorConnections, settings.Level, settings.DefaultLevel, failures);
  // The process marker and the header go to the new loggers before the instances are switched
  // on, so that no entry of another thread comes before them.
  if (IsProgram(modulePath, programPath)) {
    for (auto* logger : {mainLogger.get(), errorLogger.get()}) {
      logger->log(spdlog::level::trace, "{}{}", EntryKindTag(TEntryKind::EnterProcess),
                  programPath);
    }
  }
  // The header describes the process, not the thread that happens to switch logging on: its
  // lines carry no thread context prefix.
  for (const std::string& line : LogHeaderLines(modulePath, programPath, StartTime())) {
    mainLogger->log(spdlog::level::info, "{}{}", EntryKindTag(TEntryKind::Message), line);
  }
  MainLog().SetLogger(mainLogger);
  ErrorLog().SetLogger(errorLogger);
  MainLog().SetEnabled(true);
  ErrorLog().SetEnabled(true);
  for (const std::string& failure : failures) {
    // A connection that could not be made may be the only one: say so where someone can see it.
    std::fprintf(stderr, "%s: log connection failed: %s\n", FileNameOf(modulePath).c_str(),
                 failure.c_str());
    LogWarning("Log connection failed: " + failure);
  }
  State().AppliedDir = settings.LogDir;
  State().AppliedConnections = settings.Connections;
}

// Switches both instances off first and then writes the last entries to their loggers, so that
// nothing of another thread follows "Log is turned off" and the process marker.
void SwitchInstancesOff(const std::string& modulePath, const std::string& programPath,
                        bool announce) {
  std::shared_ptr<spdlog::logger> mainLogger = MainLog().Logger();
  std::shared_ptr<spdlog::logger> errorLogger = ErrorLog().Logger();
  const bool wasEnabled = MainLog().Enabled();
  MainLog().SetEnabled(false);
  ErrorLog().SetEnabled(false);
  MainLog().WaitForWriters();
  ErrorLog().WaitForWriters();
  if (wasEnabled) {
    if (announce) {
      mainLogger->log(spdlog::level::info, "{}{}", EntryKindTag(TEntryKind::Message),
                      Decorate("Log is turned off"));
    }
    if (IsProgram(modulePath, programPath)) {
      for (auto* logger : {mainLogger.get(), errorLogger.get()}) {
        logger->log(spdlog::level::trace, "{}{}", EntryKindTag(TEntryKind::LeaveProcess),
                    programPath);
      }
    }
    mainLogger->flush();
    errorLogger->flush();
  }
  MainLog().SetLogger(NullLogger("Main"));
  ErrorLog().SetLogger(NullLogger("Error"));
  State().AppliedDir.clear();
  State().AppliedConnections.clear();
}

void FlushMemoryLog(const std::string& dir, const std::string& modulePath,
                    const std::string& programPath) {
  try {
    std::shared_ptr<spdlog::logger> logger = MainLog().Logger();
    if (!logger) return;
    std::string path =
        FlushFileName(dir, modulePath, programPath, std::chrono::system_clock::now());
    std::size_t written = 0;
    {
      platform::TAppendFile created; // the file exists even when there is nothing to write
      created.Open(path);
    }
    for (const auto& sink : logger->sinks()) {
      if (auto memory = std::dynamic_pointer_cast<TMemorySink>(sink)) {
        written += memory->Dump(path);
      }
    }
    if (written == 0) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } catch (...) {
    // The dump is a convenience; it never stands in the way of the configuration.
  }
}

// Reads the settings and switches the instances. Runs under the state lock.
void ApplyConfiguration() {
  TConfigState& state = State();
  const std::string dir = LogDirectory();
  const std::string modulePath = ModulePath();
  const std::string programPath = platform::ProgramPath();
  TLogSettings settings = ReadLogSettings(dir + state.IniBaseName + ".ini", FileNameOf(modulePath),
                                          dir, DefaultConnections());
  if (settings.Enabled && settings.Flush) FlushMemoryLog(settings.LogDir, modulePath, programPath);

  const bool wasOn = GLoggingEnabled.load();
  if (settings.Enabled != wasOn) {
    if (settings.Enabled) {
      SwitchInstancesOn(settings, modulePath, programPath);
      GLoggingEnabled = true;
    } else {
      GLoggingEnabled = false;
      SwitchInstancesOff(modulePath, programPath, wasOn);
    }
  } else if (settings.Enabled) {
    if (settings.LogDir != state.AppliedDir || settings.Connections != state.AppliedConnections) {
      // Redirected while on: the output moves to the new connections.
      SwitchInstancesOff(modulePath, programPath, false);
      SwitchInstancesOn(settings, modulePath, programPath);
    } else {
      for (TLogInstance* instance : {&MainLog(), &ErrorLog()}) {
        if (auto kit = std::dynamic_pointer_cast<TKitLogger>(instance->Logger())) {
          kit->SetLevels(settings.Level, settings.DefaultLevel);
        }
      }
    }
  }
  state.CurrentDir = settings.LogDir;
  LogTypeMask = settings.LogTypeMask;
}

} // namespace

// --- settings --------------------------------------------------------------------------------

bool ParseIniBool(const std::string& text, bool fallback) {
  std::string t = Lower(Trim(text));
  if (t == "true") return true;
  if (t == "false") return false;
  std::uint32_t number = 0;
  if (ParseIniInteger(t, number)) return number != 0;
  return fallback;
}

bool ParseIniInteger(const std::string& text, std::uint32_t& value) {
  std::string t = Trim(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    base = 16;
    t.erase(0, 1);
  } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.erase(0, 2);
  }
  if (t.empty() || t.size() > 10) return false;
  std::uint64_t number = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return false;
    }
    number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  if (negative ? number > 0x80000000ull : number > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(negative ? (~number + 1) : number);
  return true;
}

TLogSettings ReadLogSettings(const std::string& iniPath, const std::string& moduleFile,
                             const std::string& defaultDir, const std::string& defaultConnections) {
  CSimpleIniA ini; // sections and keys without regard to case, as ini files are read elsewhere
  const bool loaded = ini.LoadFile(iniPath.c_str()) >= 0;
  auto read = [&](const char* section, const char* key) -> std::optional<std::string> {
    if (!loaded) return std::nullopt;
    const char* value = ini.GetValue(section, key, nullptr);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  const char* module = moduleFile.c_str();
  const char* debug = "DEBUG";
  auto readBool = [&](const char* key) {
    bool general = ParseIniBool(read(debug, key).value_or(""), false);
    return ParseIniBool(read(module, key).value_or(""), general);
  };
  auto readInt = [&](const char* key, int fallback) {
    std::uint32_t general = static_cast<std::uint32_t>(fallback);
    std::uint32_t value = 0;
    if (ParseIniInteger(read(debug, key).value_or(""), value)) general = value;
    std::uint32_t result = general;
    if (ParseIniInteger(read(module, key).value_or(""), value)) result = value;
    return static_cast<int>(result);
  };

  TLogSettings s;
  s.Enabled = ParseIniBool(read(debug, "Enabled").value_or(""), false) ||
              ParseIniBool(read(module, "Enabled").value_or(""), false);

  std::string dir = Trim(read(module, "LogDir").value_or(""));
  if (dir.empty()) dir = Trim(read(debug, "LogDir").value_or(""));
  s.LogDir = WithDelimiter(dir.empty() ? defaultDir : dir);

  std::uint32_t mask = DEFAULT_LOG_TYPE_MASK;
  std::uint32_t value = 0;
  if (ParseIniInteger(read(debug, "LogTypeMask").value_or(""), value)) mask = value;
  if (ParseIniInteger(read(module, "LogTypeMask").value_or(""), value)) mask = value;
  s.LogTypeMask = mask;

  if (s.Enabled) {
    std::string connections = Trim(read(module, "Connections").value_or(""));
    if (connections.empty()) connections = Trim(read(debug, "Connections").value_or(""));
    s.Connections = connections.empty() ? defaultConnections : connections;
    s.Level = readInt("Level", 0);
    s.DefaultLevel = readInt("DefaultLevel", 0);
    s.Flush = readBool("Flush");
  }
  return s;
}

std::string DefaultConnections() {
  std::optional<std::string> key = platform::ReadMachineSetting(
      platform::UsesWow64SettingsView() ? LOG_SETTINGS_KEY_WOW64 : LOG_SETTINGS_KEY, LOG_KEY_VALUE);
  return "file(filename=\"%s.sil\",key=\"" + QuotedValue(key.value_or("")) +
         "\",encrypt=true,maxsize=\"100MB\",maxparts=999999)";
}

std::string LogFileBase(const std::string& modulePath, const std::string& programPath) {
  const std::string module = FileNameOf(modulePath);
  if (IsProgram(modulePath, programPath)) {
    const std::string ext = platform::ProgramFileExtension();
    if (!ext.empty() && module.size() > ext.size() &&
        Lower(module.substr(module.size() - ext.size())) == Lower(ext)) {
      return module.substr(0, module.size() - ext.size());
    }
    return module;
  }
  size_t dot = module.rfind('.');
  std::string base = dot == std::string::npos || dot == 0 ? module : module.substr(0, dot);
  return base + "_" + FileNameOf(programPath);
}

std::pair<std::string, std::string>
InstanceConnections(const std::string& connections, const std::string& dir, const std::string& base,
                    std::uint32_t processId, std::chrono::system_clock::time_point now) {
  if (connections.find("file") == std::string::npos ||
      connections.find("%s") == std::string::npos) {
    return {connections, connections};
  }
  std::string mainName = WithDelimiter(dir) + base + "_" + std::to_string(processId);
  std::string errorName;
  if (connections.find("maxsize") == std::string::npos &&
      connections.find("rotate") == std::string::npos) {
    mainName += "_" + Stamp(now);
    errorName = mainName + "_error";
  } else {
    errorName = mainName + "-error";
  }
  return {ReplaceFirst(connections, "%s", QuotedValue(mainName)),
          ReplaceFirst(connections, "%s", QuotedValue(errorName))};
}

std::string FlushFileName(const std::string& dir, const std::string& modulePath,
                          const std::string& programPath,
                          std::chrono::system_clock::time_point now) {
  std::string name = FileNameOf(programPath);
  if (!IsProgram(modulePath, programPath)) name += "_" + FileNameOf(modulePath);
  return WithDelimiter(dir) + name + "_" + Stamp(now) + ".sil";
}

namespace {
std::string ProductTypeText(int type) {
  switch (type) {
  case 1:
    return "NT WORKSTATION";
  case 2:
    return "DOMAIN CONTROLLER";
  case 3:
    return "NT SERVER";
  default:
    return Format("UNKNOWN (%d)", type);
  }
}
} // namespace

std::vector<std::string> LogHeaderLines(const std::string& modulePath,
                                        const std::string& programPath,
                                        std::chrono::system_clock::time_point startTime) {
  const bool program = IsProgram(modulePath, programPath);
  std::vector<std::string> lines;
  lines.push_back("Exe.Name: " + programPath + " [v " + VersionText(programPath) + "]");
  lines.push_back("Lib.Name: " + modulePath + " [v " + VersionText(modulePath) + "]");
  if (program) {
    std::vector<std::string> args = platform::CommandLineArguments();
    for (size_t i = 0; i < args.size(); ++i) {
      lines.push_back(Format("Exe.Param[%d]: %s", static_cast<int>(i + 1), args[i].c_str()));
    }
  }
  lines.push_back(Format("Exe.ProcessId: %d", static_cast<int>(platform::CurrentProcessId())));
  lines.push_back(Format("Exe.CurrentDir: %s", platform::CurrentDirectory().c_str()));
  platform::TLocalTime t = platform::LocalTimeOf(startTime);
  lines.push_back(Format("%s.StartTime: %04d-%02d-%02d %02d:%02d:%02d.%03d",
                         program ? "Exe" : "Lib", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                         t.Second, t.Millisecond));
#ifdef NDEBUG
  lines.push_back("Lib.Configuration: RELEASE");
#else
  lines.push_back("Lib.Configuration: DEBUG");
#endif
  lines.push_back("Lib.Plaform: " + platform::BuildPlatformName());
  // The operating system's facts under the labels the logs have always used; those a system has
  // no notion of (service pack, suite mask, product type on Linux) are left out.
  if (std::optional<platform::TOsVersion> os = platform::OsVersion()) {
    lines.push_back("Windows.Platform: " + os->Platform);
    lines.push_back(Format("Windows.Version: v%d.%d Build %d %s", os->Major, os->Minor, os->Build,
                           os->Text.c_str()));
    if (os->ServicePackMajor && os->ServicePackMinor) {
      lines.push_back(
          Format("Windows.ServicePack: %d.%d", *os->ServicePackMajor, *os->ServicePackMinor));
    }
    if (os->SuiteMask) lines.push_back(Format("Windows.SuiteMask: %d", *os->SuiteMask));
    if (os->ProductType)
      lines.push_back("Windows.ProductType: " + ProductTypeText(*os->ProductType));
  }
  lines.push_back("Env.Session.ConsoleId: " + platform::ConsoleSessionId().value_or("UNKNOWN"));
  if (std::optional<std::string> session = platform::CurrentSessionId()) {
    lines.push_back("Env.Session.CurrentId: " + *session);
  }
  lines.push_back("Env.ComputerName: " + platform::ComputerName().value_or("UNKNOWN"));
  lines.push_back("Env.UserName: " + platform::UserName().value_or("SYSTEM"));
  lines.push_back("Env.DesktopName: " + platform::DesktopName().value_or("default"));
  return lines;
}

// --- directories and names -------------------------------------------------------------------

std::string LogDirectory() {
  std::optional<std::string> path = platform::ReadMachineSetting(
      platform::UsesWow64SettingsView() ? LOG_SETTINGS_KEY_WOW64 : LOG_SETTINGS_KEY,
      LOG_DEBUG_PATH_VALUE);
  if (path && !Trim(*path).empty()) return WithDelimiter(Trim(*path));
  return FolderOf(ModulePath());
}

std::string CurrentLogDirectory() {
  TConfigState& state = State();
  std::lock_guard lock(state.Lock);
  return state.CurrentDir.empty() ? LogDirectory() : state.CurrentDir;
}

void SetIniBaseName(const std::string& name) {
  TConfigState& state = State();
  std::lock_guard lock(state.Lock);
  state.IniBaseName = name;
}

std::string IniBaseName() {
  TConfigState& state = State();
  std::lock_guard lock(state.Lock);
  return state.IniBaseName;
}

std::string LogIniFileName() {
  return LogDirectory() + IniBaseName() + ".ini";
}

// --- entry points ----------------------------------------------------------------------------

void ConfigureLogging(const std::string& iniBaseName) {
  {
    TConfigState& state = State();
    std::lock_guard lock(state.Lock);
    if (state.ShutDown) return;
  }
  SetIniBaseName(iniBaseName);
  ConfigureLogging();
}

void ConfigureLogging() {
  StartTime(); // the first configuration is the module's start
  ModulePath();
  TConfigState& state = State();
  std::lock_guard lock(state.Lock);
  if (state.ShutDown) return;
  if (!state.Monitor) {
    state.Monitor = std::make_unique<TLogMonitor>();
    state.Monitor->Start();
  }
  ApplyConfiguration();
}

void ShutdownLogging() {
  TConfigState& state = State();
  std::unique_ptr<TLogMonitor> monitor;
  {
    std::lock_guard lock(state.Lock);
    state.ShutDown = true;
    monitor = std::move(state.Monitor);
  }
  // Unsubscribing waits for a delivery in progress, which may itself wait for the state lock.
  monitor.reset();
  {
    std::lock_guard lock(state.Lock);
    if (GLoggingEnabled.load()) {
      GLoggingEnabled = false;
      SwitchInstancesOff(ModulePath(), platform::ProgramPath(), false);
    }
  }
  FreeFilesMonitor();
}

// --- TLogMonitor -----------------------------------------------------------------------------

void TLogMonitor::Start() {
  TFilesMonitor& files = FilesMonitor();
  // The configuration has no business on the main thread, and a main thread that shuts logging
  // down must not wait for a delivery that waits for it.
  files.SetSynchronized(false);
  FManagedFile =
      files.AddManagedFile(0, LogDirectory() + State().IniBaseName + ".ini",
                           MakeNotifyEvent<TLogMonitor, &TLogMonitor::OnIniChanged>(this));
  files.Start();
}

void TLogMonitor::Stop() {
  if (FManagedFile == nullptr) return;
  try {
    FManagedFile->Suscriptors().Remove(
        MakeNotifyEvent<TLogMonitor, &TLogMonitor::OnIniChanged>(this));
  } catch (...) {
    LogException("TLogMonitor.Stop");
  }
  FManagedFile = nullptr;
}

void TLogMonitor::OnIniChanged(void*) {
  try {
    ConfigureLogging();
  } catch (...) {
    LogException("TLogMonitor.OnIniChanged");
  }
}

} // namespace tolvik
