// Test helper: machine settings (the registry's values under HKEY_LOCAL_MACHINE on Windows) that a
// test sets up and takes away again. On Linux they live in an ini file named by $SOLVANTA_REGISTRY,
// set for this process and handed to child processes through ChildEnvironment(). On Windows they
// are written under HKEY_LOCAL_MACHINE (which needs an administrator, or a wine prefix) and the
// values set are removed at the end; tests that use them must not run at the same time as each
// other (RESOURCE_LOCK machine_settings).
#pragma once

#include "support/environment.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class MachineSettings {
public:
  // file: where the Linux ini file goes (unused on Windows).
  explicit MachineSettings(std::filesystem::path file) : FFile(std::move(file)) {
#ifndef _WIN32
    std::ofstream(FFile, std::ios::trunc).flush(); // no settings yet
    SetEnv("SOLVANTA_REGISTRY", FFile.string());
#endif
  }
  ~MachineSettings() {
#ifdef _WIN32
    for (const auto& [key, values] : FKeys) {
      HKEY handle = nullptr;
      if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(KeyPath(key)).c_str(), 0, KEY_SET_VALUE,
                          &handle) != ERROR_SUCCESS) {
        continue;
      }
      for (const auto& [name, value] : values)
        ::RegDeleteValueW(handle, Wide(name).c_str());
      ::RegCloseKey(handle);
    }
#else
    UnsetEnv("SOLVANTA_REGISTRY");
#endif
  }
  MachineSettings(const MachineSettings&) = delete;
  MachineSettings& operator=(const MachineSettings&) = delete;

  // Sets string values under key ("\Software\Ostrel Software"), beside those set before.
  void Set(const std::string& key, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
      FKeys[key][name] = value;
#ifdef _WIN32
    HKEY handle = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(KeyPath(key)).c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE, nullptr, &handle, nullptr) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot create the machine key " + key);
    }
    for (const auto& [name, value] : values) {
      const std::wstring text = Wide(value);
      ::RegSetValueExW(handle, Wide(name).c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    ::RegCloseKey(handle);
#else
    std::ofstream out(FFile, std::ios::trunc);
    for (const auto& [section, entries] : FKeys) {
      out << "[" << section << "]\n";
      for (const auto& [name, value] : entries)
        out << name << "=" << value << "\n";
    }
#endif
  }

  // What a child process's environment needs to see the same settings.
  std::map<std::string, std::string> ChildEnvironment() const {
#ifdef _WIN32
    return {};
#else
    return {{"SOLVANTA_REGISTRY", FFile.string()}};
#endif
  }

private:
#ifdef _WIN32
  static std::string KeyPath(const std::string& key) {
    const std::size_t first = key.find_first_not_of('\\');
    return first == std::string::npos ? std::string() : key.substr(first);
  }
  static std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
  }
#endif

  std::filesystem::path FFile;
  std::map<std::string, std::map<std::string, std::string>> FKeys;
};

} // namespace testing_support
