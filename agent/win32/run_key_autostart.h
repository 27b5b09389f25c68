// The Agent's autostart entry on Windows: a value of the user's Run key naming the program.
#pragma once

#include "agent/autostart.h"

#include <string>

namespace pylox {

inline constexpr const wchar_t* RUN_KEY_PATH = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* RUN_VALUE_NAME = L"Solvanta Channels Agent";

// The value RUN_VALUE_NAME under HKEY_CURRENT_USER\<keyPath>, starting programPath (quoted)
// without arguments. Another key path serves the tests.
class TRunKeyAutostart : public IAutostart {
public:
  explicit TRunKeyAutostart(std::string programPath, std::wstring keyPath = RUN_KEY_PATH);
  bool Enabled() const override;
  void SetEnabled(bool enabled) override;
  // The value's data for a program path: the path in double quotes.
  static std::string CommandText(const std::string& programPath);

private:
  std::string FProgramPath;
  std::wstring FKeyPath;
};

} // namespace pylox
