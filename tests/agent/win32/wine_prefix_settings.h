// For the tests that start the Windows Agent as a process: without an X display, wine's null
// graphics driver for the prefix (the Agent gets windows without a screen) and no crash dialog
// (with windows nobody sees, a crashing program of another test would wait on its dialog for ever).
#pragma once

#include <windows.h>

inline void UseHeadlessWinePrefixSettings() {
  if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) != 0) return;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    const wchar_t value[] = L"null";
    RegSetValueExW(key, L"Graphics", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   sizeof value);
    RegCloseKey(key);
  }
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", 0, nullptr, 0,
                      KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    const DWORD no = 0;
    RegSetValueExW(key, L"ShowCrashDialog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&no),
                   sizeof no);
    RegCloseKey(key);
  }
}
