/*
 * Answers and changes whether the Agent starts at login, by combining registry values: the user's
 * Run entry, the machine's Run entry and the user's refusal of the latter. Nothing is cached, so
 * each question reads the registry again. The machine's entry is only read here; changes go to the
 * current user's keys. SetEnabled looks at the machine's entry first and then leaves the writing
 * to two helpers, which throw with a translated text on failure. The command-line functions
 * recognise and strip the argument that marks a start by the machine's entry.
 */
#include "agent/win32/run_key_autostart.h"

#include "platform/process.h"
#include "platform/win32/wide.h"
#include "runtime/exceptions.h"
#include "runtime/translate.h"

#include <cctype>
#include <vector>

namespace pylox {

using platform::win32::ErrorText;
using platform::win32::Narrow;
using platform::win32::Widen;
using tolvik::FillIn;

TRunKeyAutostart::TRunKeyAutostart(std::string programPath, std::wstring keyPath,
                                   std::wstring machineKeyPath, std::wstring settingsKeyPath)
    : FProgramPath(std::move(programPath)), FKeyPath(std::move(keyPath)),
      FMachineKeyPath(std::move(machineKeyPath)), FSettingsKeyPath(std::move(settingsKeyPath)) {}

// Only the given argument is lowered, so MACHINE_LOGIN_ARGUMENT itself has to stay in lower case.
// "/LOGIN" matches; "/logins" already fails on its length.
bool IsMachineLoginArgument(const std::string& argument) {
  const std::string expected = MACHINE_LOGIN_ARGUMENT;
  if (argument.size() != expected.size()) return false;
  for (std::size_t i = 0; i < argument.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(argument[i])) != expected[i]) return false;
  return true;
}

std::string WithoutMachineLoginArgument(const std::string& commandLine) {
  // The installation's entry puts it last.
  const std::size_t length = std::string(MACHINE_LOGIN_ARGUMENT).size() + 1;
  // The length is 7, the argument and the space before it. "agent.exe /login" has 16 characters:
  // the argument starts at 10, the space is at 9, and the first 9 remain. The strict comparison
  // keeps the result from becoming empty, and an argument anywhere but last stays.
  if (commandLine.size() > length &&
      IsMachineLoginArgument(commandLine.substr(commandLine.size() - length + 1)) &&
      commandLine[commandLine.size() - length] == ' ')
    return commandLine.substr(0, commandLine.size() - length);
  return commandLine;
}

// Without the quotes a path with spaces could be split at the first one.
std::string TRunKeyAutostart::CommandText(const std::string& programPath) {
  return "\"" + programPath + "\"";
}

bool TRunKeyAutostart::Enabled() const {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, FKeyPath.c_str(), RUN_VALUE_NAME, RRF_RT_REG_SZ, nullptr,
                   nullptr, &bytes) == ERROR_SUCCESS) {
    // The first call gave the size in bytes; one more element keeps the text terminated. 20 bytes
    // make 11 characters.
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, FKeyPath.c_str(), RUN_VALUE_NAME, RRF_RT_REG_SZ, nullptr,
                     data.data(), &bytes) == ERROR_SUCCESS) {
      // Paths on Windows are compared without regard to case, as the system opens them.
      const std::wstring expected = Widen(CommandText(FProgramPath));
      // An entry that names another program path does not count, and the answer then depends on
      // the machine's entry.
      if (CompareStringOrdinal(data.data(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL)
        return true;
    }
  }
  return MachineEntryExists() && !MachineStartTurnedOff(FSettingsKeyPath);
}

void TRunKeyAutostart::SetEnabled(bool enabled) {
  const bool machine = MachineEntryExists();
  if (enabled) {
    // Cleared even where the machine has no entry, so that an old refusal does not take effect if
    // one is installed later.
    SetMachineStartOff(false);
    // The machine's entry starts it already: a second entry would only start it twice.
    SetUserEntry(!machine);
  } else {
    SetUserEntry(false);
    // Without a machine entry there is nothing to refuse, and no refusal is stored.
    if (machine) SetMachineStartOff(true);
  }
}

bool TRunKeyAutostart::MachineEntryExists() const {
  HKEY key = nullptr;
  // The flag selects the 32-bit view in a 64-bit program too. A key that cannot be opened counts
  // as no entry.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, FMachineKeyPath.c_str(), 0,
                    KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return false;
  const bool exists =
      RegQueryValueExW(key, RUN_VALUE_NAME, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return exists;
}

bool TRunKeyAutostart::MachineStartTurnedOff(const std::wstring& settingsKeyPath) {
  DWORD value = 1;
  DWORD bytes = sizeof value;
  // A missing value, or one of another type, means not turned off; so does any number but 0.
  if (RegGetValueW(HKEY_CURRENT_USER, settingsKeyPath.c_str(), MACHINE_START_VALUE,
                   RRF_RT_REG_DWORD, nullptr, &value, &bytes) != ERROR_SUCCESS)
    return false;
  return value == 0;
}

void TRunKeyAutostart::SetUserEntry(bool present) const {
  HKEY key = nullptr;
  // Opens the key or creates it, so a missing key is no error, even when the entry is to be
  // removed.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, FKeyPath.c_str(), 0, nullptr, 0,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    // The user reads these in the Agent's warning: in the user's language.
    throw tolvik::Exception(FillIn(tolvik::Tr("Cannot open the Run key of this user: %1"),
                                   {ErrorText(static_cast<DWORD>(rc))}));
  }
  if (present) {
    const std::wstring command = Widen(CommandText(FProgramPath));
    // The registry wants the size in bytes with the terminator: 10 characters take 22.
    rc = RegSetValueExW(key, RUN_VALUE_NAME, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(key, RUN_VALUE_NAME);
    // An entry that is already gone is the wanted result.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  // Closed before the check, so that the throw does not leak the key.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    throw tolvik::Exception(FillIn(present
                                       ? tolvik::Tr("Cannot add the Agent's start at login: %1")
                                       : tolvik::Tr("Cannot remove the Agent's start at login: %1"),
                                   {ErrorText(static_cast<DWORD>(rc))}));
  }
}

// Turning the start on again deletes the value instead of writing 1, since MachineStartTurnedOff
// takes a missing value as not turned off.
void TRunKeyAutostart::SetMachineStartOff(bool off) const {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, FSettingsKeyPath.c_str(), 0, nullptr, 0,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    throw tolvik::Exception(FillIn(tolvik::Tr("Cannot open the Agent's settings of this user: %1"),
                                   {ErrorText(static_cast<DWORD>(rc))}));
  }
  if (off) {
    const DWORD zero = 0;
    rc = RegSetValueExW(key, MACHINE_START_VALUE, 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&zero), sizeof zero);
  } else {
    rc = RegDeleteValueW(key, MACHINE_START_VALUE);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    throw tolvik::Exception(
        FillIn(off ? tolvik::Tr("Cannot turn off this computer's start of the Agent at login: %1")
                   : tolvik::Tr("Cannot turn on this computer's start of the Agent at login: %1"),
               {ErrorText(static_cast<DWORD>(rc))}));
  }
}

std::unique_ptr<IAutostart> NewSystemAutostart() {
  return std::make_unique<TRunKeyAutostart>(platform::ProgramPath());
}

} // namespace pylox
