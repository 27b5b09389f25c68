// One Agent per user login session and command line: the first process holds a marker named
// after its command line until it ends; a second start with the same command line finds it held.
#pragma once

#include <string>

namespace tolvik {

// Object names longer than this are refused, as the operating systems' named objects are.
inline constexpr std::size_t INSTANCE_NAME_MAX = 260;

// The instance name of a command line: spaces removed, lower case, UTF-8 bytes in base64 with
// "/" and "+" replaced by "_". Only letters, digits, "_" and "=" remain.
std::string InstanceName(const std::string& source);

// True when this process is the first holder of its instance name (in the current login
// session's namespace, or the machine-wide one when global). The name comes from the process's
// command line (useCommandLine), else from the program's file name. A name longer than
// INSTANCE_NAME_MAX, or a marker that cannot be held, fails like a running instance. Logs
// "RegisterInstance %s Result:%s". The marker stays held until ReleaseInstance or process end.
bool RegisterInstance(bool useCommandLine, bool global);

// The check itself for a given instance name (RegisterInstance without the name's derivation).
bool HoldInstanceName(const std::string& name, bool global);

// Gives the name up for the next start (program end).
void ReleaseInstance();

} // namespace tolvik
