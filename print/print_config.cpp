/*
 * Reads and changes the print settings in the shared ini file, with no copy kept in memory between
 * calls. Each getter loads the file afresh without a lock, relying on its replacement by rename.
 * Both writers pass an edit to UpdateLocalServerIni, which locks, loads, edits, saves to a
 * temporary file and renames it. The redirected printers are stored under numbered keys starting
 * at SharedPrinter0.
 */
#include "print/print_config.h"

#include "platform/files.h"
#include "platform/process_lock.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <filesystem>
#include <mutex>

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print.Setup";
constexpr int CSIDL_APPDATA = 0x1A;
constexpr std::uint32_t kLockTimeoutMs = 30000;

// Threads of this process queue here first: the process lock is not re-entrant.
std::mutex GWriterLock;

// Holds the process lock for its lifetime. When the constructor throws, the destructor does not
// run, so Release is called only for a lock that was obtained.
class TIniWriterLock {
public:
  TIniWriterLock() {
    if (!FLock.Open(LOCAL_SERVER_INI_LOCK))
      throw tolvik::Exception("LocalServer.ini lock cannot be opened: " + FLock.ErrorText());
    const platform::TLockResult result = FLock.Acquire(kLockTimeoutMs);
    // A lock whose last holder died is accepted: the ini file changes only by rename, so an
    // interrupted writer leaves it whole, with at most a temporary file beside it.
    if (result != platform::TLockResult::Acquired &&
        result != platform::TLockResult::AcquiredOwnerDied)
      throw tolvik::Exception("LocalServer.ini is locked by another writer");
  }
  ~TIniWriterLock() { FLock.Release(); }
  TIniWriterLock(const TIniWriterLock&) = delete;
  TIniWriterLock& operator=(const TIniWriterLock&) = delete;

private:
  platform::TProcessLock FLock;
};

} // namespace

std::string GetCfgfileName() {
  const std::string appData = platform::ShellFolderPath(CSIDL_APPDATA);
  if (appData.empty()) throw tolvik::Exception("The application data folder is not known");
  const std::filesystem::path folder = std::filesystem::path(appData) / "Solvanta";
  std::error_code error;
  // Succeeds when the folder already exists, so only the error code is tested. Readers come
  // through here too, so even a read creates the folder.
  std::filesystem::create_directories(folder, error);
  if (error)
    throw tolvik::Exception("Cannot create the folder " + folder.string() + ": " + error.message());
  const std::string file = (folder / "LocalServer.ini").string();
  tolvik::LogMessage(tolvik::Format("GetCfgfileName: %s", file.c_str()));
  return file;
}

void LoadLocalServerIni(platform::TIniFile& ini) {
  const std::string file = GetCfgfileName();
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return;
  // Raising matters for updates: if an unreadable file passed as empty, the save that follows
  // would drop the sections of the other writers.
  if (ini.LoadFile(file.c_str()) < 0) throw tolvik::Exception("Cannot read " + file);
}

void UpdateLocalServerIni(const std::function<void(platform::TIniFile&)>& change) {
  // The mutex is taken before the process lock and, by reverse destruction, released after it. The
  // load has to follow both, or another writer's change made in between would be overwritten.
  std::lock_guard local(GWriterLock);
  TIniWriterLock lock;
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  // Runs with both locks held, so it must not call UpdateLocalServerIni again. If it throws,
  // nothing has been written yet and the file stays as it was.
  change(ini);
  const std::string file = GetCfgfileName();
  // In the same folder as the target, so the rename stays within one file system. One fixed name
  // is enough because writers hold the lock.
  const std::string temp = file + ".tmp";
  if (ini.SaveFile(temp.c_str()) < 0) throw tolvik::Exception("Cannot write " + temp);
  std::error_code error;
  std::filesystem::rename(temp, file, error);
  if (error) throw tolvik::Exception("Cannot replace " + file + ": " + error.message());
}

namespace {

std::uint64_t LimitSetting(platform::TIniFile& ini, const char* key, std::uint64_t fallback) {
  const std::string text = ini.GetValue(CFG_SECTION_PRINT_LIMITS, key, "");
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  // Nineteen digits always fit: 9999999999999999999 is below the 64-bit maximum of
  // 18446744073709551615, so the multiplication cannot overflow. Longer text is refused, even with
  // leading zeros.
  bool valid = text.size() <= 19;
  for (char c : text) {
    valid = valid && c >= '0' && c <= '9';
    // "16" gives 1, then 16. "12x" stops at 12 with valid false, so the fallback applies, as it
    // does for "0" and "-5".
    if (valid) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (valid && value > 0) return value;
  tolvik::LogWarning(tolvik::Format("[%s] %s=%s is not a positive whole number; %llu applies",
                                    CFG_SECTION_PRINT_LIMITS, key, text.c_str(),
                                    static_cast<unsigned long long>(fallback)));
  return fallback;
}

} // namespace

TPrintLimits Cfg_GetPrintLimits() {
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  // An untouched instance supplies the fallbacks, so the default numbers are kept only in the
  // struct.
  const TPrintLimits defaults;
  TPrintLimits limits;
  limits.JobsPerChannel = LimitSetting(ini, CFG_MAX_JOBS_PER_CHANNEL, defaults.JobsPerChannel);
  limits.JobBytes = LimitSetting(ini, CFG_MAX_JOB_BYTES, defaults.JobBytes);
  limits.TotalBytes = LimitSetting(ini, CFG_MAX_TOTAL_BYTES, defaults.TotalBytes);
  limits.ImagePixels = LimitSetting(ini, CFG_MAX_IMAGE_PIXELS, defaults.ImagePixels);
  limits.StreamingJobs = LimitSetting(ini, CFG_MAX_STREAMING_JOBS, defaults.StreamingJobs);
  return limits;
}

TPrinterRecord Cfg_GetSelectedPrinter() {
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  // Missing keys read as empty strings, so a file without a selection gives an empty record and no
  // error.
  TPrinterRecord record{ini.GetValue(CFG_SECTION_PRINT, CFG_SELECTED_NAME, ""),
                        ini.GetValue(CFG_SECTION_PRINT, CFG_SELECTED_DRIVER, ""),
                        ini.GetValue(CFG_SECTION_PRINT, CFG_SELECTED_PORT, "")};
  tolvik::LogMessage(tolvik::Format("Cfg_GetSelectedPrinter Name: %s, Driver: %s, Port: %s",
                                    record.Name.c_str(), record.Driver.c_str(),
                                    record.Port.c_str()));
  return record;
}

std::optional<std::vector<std::string>> Cfg_GetSharedPrinters() {
  auto scope = tolvik::LogNamedScope(kUnit, "Cfg_GetSharedPrinters");
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  // A negative size means the section is absent; zero is a present section without keys and goes
  // on to return an empty list.
  if (ini.GetSectionSize(CFG_SECTION_PRINT_LIST) < 0) return std::nullopt;
  std::vector<std::string> names;
  for (int i = 0;; ++i) {
    const std::string key = "SharedPrinter" + std::to_string(i);
    const std::string value = ini.GetValue(CFG_SECTION_PRINT_LIST, key.c_str(), "");
    // The first missing or empty key ends the list: with keys 0, 1 and 3 present, two names are
    // returned.
    if (value.empty()) break;
    names.push_back(value);
  }
  return names;
}

void Cfg_SaveConfig(const TPrinterRecord& selected, const std::vector<std::string>& shared) {
  auto scope = tolvik::LogNamedScope(kUnit, "SaveConfig");
  UpdateLocalServerIni([&](platform::TIniFile& ini) {
    ini.SetValue(CFG_SECTION_PRINT, CFG_SELECTED_NAME, selected.Name.c_str());
    ini.SetValue(CFG_SECTION_PRINT, CFG_SELECTED_DRIVER, selected.Driver.c_str());
    ini.SetValue(CFG_SECTION_PRINT, CFG_SELECTED_PORT, selected.Port.c_str());
    // Old keys go first; otherwise saving one printer over three would leave SharedPrinter1 and
    // SharedPrinter2 to be read back.
    ini.Delete(CFG_SECTION_PRINT_LIST, nullptr);
    // An empty list is a section without keys: "offer no printer", unlike a missing section.
    ini.SetValue(CFG_SECTION_PRINT_LIST, nullptr, nullptr);
    // Numbering is contiguous from 0, as the reader expects. Names must not be empty, since an
    // empty value ends the list on reading.
    for (std::size_t i = 0; i < shared.size(); ++i) {
      const std::string key = "SharedPrinter" + std::to_string(i);
      ini.SetValue(CFG_SECTION_PRINT_LIST, key.c_str(), shared[i].c_str());
    }
  });
}

void Cfg_ClearConfig() {
  auto scope = tolvik::LogNamedScope(kUnit, "ClearConfig");
  // Both sections go in one update, so no reader sees just one erased. Afterwards
  // Cfg_GetSharedPrinters returns nothing rather than an empty list.
  UpdateLocalServerIni([](platform::TIniFile& ini) {
    ini.Delete(CFG_SECTION_PRINT, nullptr);
    ini.Delete(CFG_SECTION_PRINT_LIST, nullptr);
  });
}

} // namespace solvanta::print
