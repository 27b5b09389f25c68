// Keys are the sections of the machine settings file ($SOLVANTA_REGISTRY, else
// /etc/solvanta/registry.ini), compared as platform/posix/registry.cpp compares them.
#include "platform/machine_key.h"

#include "platform/ini.h"

#include <cstdlib>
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

} // namespace

bool MachineKeyExists(const std::string& keyPath) {
  CSimpleIniA ini;
  // A negative result is a load error, so without a readable settings file no key exists.
  if (ini.LoadFile(SettingsFile().c_str()) < 0) return false;
  const std::string wanted = NormalisedKey(keyPath);
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section : sections) {
    // Whole names are compared without regard to case: a section A\B does not make the key A
    // exist.
    if (::strcasecmp(NormalisedKey(section.pItem).c_str(), wanted.c_str()) == 0) return true;
  }
  return false;
}

} // namespace platform
