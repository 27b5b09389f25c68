// The Agent's autostart entry on Windows: a value of the user's Run key naming the program, or the
// installation's value of the same name under the machine's Run key, which starts the Agent for
// every user and which a user turns off for themselves with a value of their own.
#pragma once

#include "agent/autostart.h"

#include <string>

namespace pylox {

inline constexpr const wchar_t* RUN_KEY_PATH = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* RUN_VALUE_NAME = L"Solvanta Channels Agent";
// The machine's entry starts the Agent with this argument, so that the Agent tells such a start
// from one of the user's and ends at once for a user who turned it off. The instance it makes is
// the same as without it.
inline constexpr const char* MACHINE_LOGIN_ARGUMENT = "/login";
// Whether a command-line argument is that one (in any case, as Windows options go).
bool IsMachineLoginArgument(const std::string& argument);
// A command line (its arguments joined by single spaces) without that argument.
std::string WithoutMachineLoginArgument(const std::string& commandLine);
// The user's answer to the machine's entry (HKEY_CURRENT_USER): a DWORD 0 turns it off.
inline constexpr const wchar_t* AGENT_USER_KEY_PATH = L"Software\\Ostrel Software\\Solvanta\\Agent";
inline constexpr const wchar_t* MACHINE_START_VALUE = L"MachineStartAtLogin";

// The value RUN_VALUE_NAME under HKEY_CURRENT_USER\<keyPath>, starting programPath (quoted)
// without arguments; beside it the installation's value under HKEY_LOCAL_MACHINE\<machineKeyPath>
// (the 32-bit view, where the installer writes) and the user's answer to it under
// HKEY_CURRENT_USER\<settingsKeyPath>. Other key paths serve the tests.
class TRunKeyAutostart : public IAutostart {
public:
  explicit TRunKeyAutostart(std::string programPath, std::wstring keyPath = RUN_KEY_PATH,
                            std::wstring machineKeyPath = RUN_KEY_PATH,
                            std::wstring settingsKeyPath = AGENT_USER_KEY_PATH);
  // On when the user's entry starts this program, or the machine's entry exists and the user
  // has not turned it off.
  bool Enabled() const override;
  // On: the user's "off" goes, and the user's own entry is written only where the machine has
  // none. Off: the user's entry goes, and the machine's is turned off for this user.
  void SetEnabled(bool enabled) override;
  // The value's data for a program path: the path in double quotes.
  static std::string CommandText(const std::string& programPath);
  // Whether the user turned the machine's entry off (checked by a start with
  // MACHINE_LOGIN_ARGUMENT before anything else happens).
  static bool MachineStartTurnedOff(const std::wstring& settingsKeyPath = AGENT_USER_KEY_PATH);

private:
  bool MachineEntryExists() const;
  void SetUserEntry(bool present) const;
  void SetMachineStartOff(bool off) const;

  std::string FProgramPath;
  std::wstring FKeyPath;
  std::wstring FMachineKeyPath;
  std::wstring FSettingsKeyPath;
};

} // namespace pylox
