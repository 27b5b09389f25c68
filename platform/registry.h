// Read-only access to machine-wide settings of the installation (the registry on Windows).
#pragma once

#include <optional>
#include <string>

namespace platform {

// The string value valueName under the machine-wide key keyPath (for example
// "\Software\Ostrel Software"), or nothing when the key or the value does not exist or cannot be
// read. Key paths and value names compare without regard to case; leading and trailing
// backslashes of the key path do not matter.
std::optional<std::string> ReadMachineSetting(const std::string& keyPath,
                                              const std::string& valueName);

// Whether the key keyPath exists, apart from its values: a key may be present without the value
// a caller looks for, and callers tell the two apart. Compared as above.
bool MachineKeyExists(const std::string& keyPath);

// Whether machine settings are read through the 32-bit view of a 64-bit system (a 32-bit process
// on 64-bit Windows); never on this platform.
bool UsesWow64SettingsView();

} // namespace platform
