// Machine settings are values under HKEY_LOCAL_MACHINE, opened read-only. A 32-bit process on
// 64-bit Windows is given the 32-bit view by the system; callers that name the Wow6432Node path
// themselves (see UsesWow64SettingsView) reach the same key.
#include "platform/registry.h"

#include "platform/win32/wide.h"

#include <cstring>

namespace platform {

namespace {

std::wstring KeyPath(const std::string& keyPath) {
  const size_t first = keyPath.find_first_not_of('\\');
  if (first == std::string::npos) return {};
  const size_t last = keyPath.find_last_not_of('\\');
  return win32::Widen(keyPath.substr(first, last - first + 1));
}

class TKey {
public:
  explicit TKey(const std::string& keyPath) {
    const std::wstring path = KeyPath(keyPath);
    if (path.empty() ||
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &FKey) != ERROR_SUCCESS) {
      FKey = nullptr;
    }
  }
  ~TKey() {
    if (FKey != nullptr) ::RegCloseKey(FKey);
  }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  HKEY Get() const { return FKey; }

private:
  HKEY FKey = nullptr;
};

std::wstring ExpandEnvironment(const std::wstring& text) {
  const DWORD needed = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (needed == 0) return text;
  std::wstring out(needed, L'\0');
  const DWORD n = ::ExpandEnvironmentStringsW(text.c_str(), out.data(), needed);
  if (n == 0 || n > needed) return text;
  out.resize(n - 1);
  return out;
}

} // namespace

std::optional<std::string> ReadMachineSetting(const std::string& keyPath,
                                              const std::string& valueName) {
  TKey key(keyPath);
  if (key.Get() == nullptr) return std::nullopt;
  const std::wstring name = win32::Widen(valueName);
  // The value may change between the size query and the read; ask again when it grew.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LONG rc = ::RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(buffer.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) return std::nullopt;
    if (type == REG_DWORD && got >= sizeof(DWORD)) {
      DWORD value = 0;
      std::memcpy(&value, buffer.data(), sizeof(value));
      return std::to_string(value);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // A stored string need not carry its terminator; cut at the first one if it does.
    buffer.resize(got / sizeof(wchar_t));
    const size_t end = buffer.find(L'\0');
    if (end != std::wstring::npos) buffer.resize(end);
    if (type == REG_EXPAND_SZ) buffer = ExpandEnvironment(buffer);
    return win32::Narrow(buffer);
  }
  return std::nullopt;
}

bool MachineKeyExists(const std::string& keyPath) {
  return TKey(keyPath).Get() != nullptr;
}

// IsWow64Process is looked up at run time: it is missing on the oldest systems, which have no
// 64-bit view to speak of.
bool UsesWow64SettingsView() {
  using TIsWow64Process = BOOL(WINAPI*)(HANDLE, BOOL*);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return false;
  auto isWow64 = reinterpret_cast<TIsWow64Process>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "IsWow64Process")));
  BOOL wow64 = FALSE;
  return isWow64 != nullptr && isWow64(::GetCurrentProcess(), &wow64) && wow64;
}

} // namespace platform
