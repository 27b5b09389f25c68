// The machine settings live in a read-only ini file: $SOLVANTA_REGISTRY, else
// /etc/solvanta/registry.ini. A section is named after a key path, its entries are the values.
#include "platform/registry.h"

#include "platform/ini.h"

#include <cstdlib>
#include <list>
#include <strings.h>

namespace platform {

namespace {

std::string SettingsFile() {
  const char* path = std::getenv("SOLVANTA_REGISTRY");
  if (path != nullptr && path[0] != '\0') return path;
  return "/etc/solvanta/registry.ini";
}

std::string NormalisedKey(const std::string& key) {
  size_t first = key.find_first_not_of('\\');
  if (first == std::string::npos) return {};
  size_t last = key.find_last_not_of('\\');
  return key.substr(first, last - first + 1);
}

// The section of the key, found without regard to case, or null.
const char* FindKeySection(const CSimpleIniA& ini, const std::string& keyPath) {
  const std::string wanted = NormalisedKey(keyPath);
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section : sections)
    if (::strcasecmp(NormalisedKey(section.pItem).c_str(), wanted.c_str()) == 0)
      return section.pItem;
  return nullptr;
}

} // namespace

std::optional<std::string> ReadMachineSetting(const std::string& keyPath,
                                              const std::string& valueName) {
  CSimpleIniA ini; // case-insensitive sections and keys, as registry keys are
  if (ini.LoadFile(SettingsFile().c_str()) < 0) return std::nullopt;
  const char* section = FindKeySection(ini, keyPath);
  if (section == nullptr) return std::nullopt;
  const char* value = ini.GetValue(section, valueName.c_str(), nullptr);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool MachineKeyExists(const std::string& keyPath) {
  CSimpleIniA ini;
  if (ini.LoadFile(SettingsFile().c_str()) < 0) return false;
  return FindKeySection(ini, keyPath) != nullptr;
}

bool UsesWow64SettingsView() {
  return false;
}

} // namespace platform
