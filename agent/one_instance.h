// One Agent per user login session and command line: the first process holds a marker named
// after its command line until it ends; a second start with the same command line finds it held.
#pragma once

#include <functional>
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

// The running instance's door for a later start of the same command line: while this process
// holds its instance name, a second start can ask it to show itself. The door is a local socket
// in the user's own folder (owner-only), named after the instance name; it takes one short line
// per connection ("show"), within SHOW_REQUEST_TIMEOUT_MS, from at most SHOW_REQUESTS_AT_ONCE
// connections at a time, and answers "ok" before it calls onShow. Main thread, with a Qt event
// loop; onShow runs there.
inline constexpr int SHOW_REQUEST_TIMEOUT_MS = 2000;
inline constexpr int SHOW_REQUESTS_AT_ONCE = 4;
bool OpenShowRequests(std::function<void()> onShow);
void CloseShowRequests();

// The second start's side: asks the holder of this process's instance name to show itself,
// trying for up to waitMs while it may still be starting. True when it answered.
bool AskRunningInstanceToShow(int waitMs);

// The local socket name of an instance name (short enough for any socket path).
std::string ShowRequestSocketName(const std::string& instanceName);

} // namespace tolvik
