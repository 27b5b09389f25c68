/*
 * Reads and writes the plug-in's settings in the shared LocalServer.ini: the selected printer, the
 * redirected printers and the print limits. Each reader loads the file anew, so no state is held
 * between calls. Both writers make their changes inside UpdateLocalServerIni and touch the two
 * printer sections, not the limits. The redirected printers are stored under numbered keys, so
 * saving and reading must keep to the same numbering.
 */
#include "print/print_config.h"

#include "runtime/format.h"
#include "runtime/log.h"

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print.Setup";

// Takes plain digits only: "250" grows through 2, 25 and 250, while "25k" fails at the k and gives
// the fallback. A missing or empty setting gives the fallback without a log line; 0 is logged like
// any other bad text.
std::uint64_t LimitSetting(platform::TIniFile& ini, const char* key, std::uint64_t fallback) {
  const std::string text = ini.GetValue(CFG_SECTION_PRINT_LIMITS, key, "");
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  // At most 19 digits, because 9999999999999999999 still fits in 64 unsigned bits; the loop below
  // therefore cannot overflow.
  bool valid = text.size() <= 19;
  for (char c : text) {
    valid = valid && c >= '0' && c <= '9';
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
  if (ini.GetSectionSize(CFG_SECTION_PRINT_LIST) < 0) return std::nullopt;
  std::vector<std::string> names;
  // Stops at the first missing or empty key, so the numbers must run from 0 without a gap: with
  // keys 0, 1 and 3, two names come back.
  for (int i = 0;; ++i) {
    const std::string key = "SharedPrinter" + std::to_string(i);
    const std::string value = ini.GetValue(CFG_SECTION_PRINT_LIST, key.c_str(), "");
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
    // Must come before the new keys: saving one name over a list of three would otherwise leave
    // SharedPrinter1 and SharedPrinter2 to be read again.
    ini.Delete(CFG_SECTION_PRINT_LIST, nullptr);
    // An empty list is a section without keys: "offer no printer", unlike a missing section.
    ini.SetValue(CFG_SECTION_PRINT_LIST, nullptr, nullptr);
    for (std::size_t i = 0; i < shared.size(); ++i) {
      const std::string key = "SharedPrinter" + std::to_string(i);
      ini.SetValue(CFG_SECTION_PRINT_LIST, key.c_str(), shared[i].c_str());
    }
  });
}

void Cfg_ClearConfig() {
  auto scope = tolvik::LogNamedScope(kUnit, "ClearConfig");
  UpdateLocalServerIni([](platform::TIniFile& ini) {
    ini.Delete(CFG_SECTION_PRINT, nullptr);
    // With the section gone, Cfg_GetSharedPrinters gives nothing rather than an empty list.
    ini.Delete(CFG_SECTION_PRINT_LIST, nullptr);
  });
}

} // namespace solvanta::print
