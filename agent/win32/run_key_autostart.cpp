#include "agent/win32/run_key_autostart.h"

#include "platform/process.h"
#include "platform/win32/wide.h"
#include "runtime/exceptions.h"

#include <vector>

namespace pylox {

using platform::win32::ErrorText;
using platform::win32::Narrow;
using platform::win32::Widen;

TRunKeyAutostart::TRunKeyAutostart(std::string programPath, std::wstring keyPath)
    : FProgramPath(std::move(programPath)), FKeyPath(std::move(keyPath)) {}

std::string TRunKeyAutostart::CommandText(const std::string& programPath) {
  return "\"" + programPath + "\"";
}

bool TRunKeyAutostart::Enabled() const {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, FKeyPath.c_str(), RUN_VALUE_NAME, RRF_RT_REG_SZ, nullptr,
                   nullptr, &bytes) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, FKeyPath.c_str(), RUN_VALUE_NAME, RRF_RT_REG_SZ, nullptr,
                   data.data(), &bytes) != ERROR_SUCCESS) {
    return false;
  }
  // Paths on Windows are compared without regard to case, as the system opens them.
  const std::wstring expected = Widen(CommandText(FProgramPath));
  return CompareStringOrdinal(data.data(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL;
}

void TRunKeyAutostart::SetEnabled(bool enabled) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, FKeyPath.c_str(), 0, nullptr, 0,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    throw tolvik::Exception("Cannot open the Run key of this user: " +
                            ErrorText(static_cast<DWORD>(rc)));
  }
  if (enabled) {
    const std::wstring command = Widen(CommandText(FProgramPath));
    rc = RegSetValueExW(key, RUN_VALUE_NAME, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(key, RUN_VALUE_NAME);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    throw tolvik::Exception(std::string(enabled ? "Cannot add" : "Cannot remove") +
                            " the Agent's start at login: " + ErrorText(static_cast<DWORD>(rc)));
  }
}

std::unique_ptr<IAutostart> NewSystemAutostart() {
  return std::make_unique<TRunKeyAutostart>(platform::ProgramPath());
}

} // namespace pylox
