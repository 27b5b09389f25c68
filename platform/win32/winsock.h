// Windows Sockets must be started once per process before the first socket call.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform::win32 {

// Starts Winsock 2.2 the first time it is called; false when the system refuses. Never cleaned
// up: sockets may be used until the process ends, and the system releases it then.
bool StartWinsock();

} // namespace platform::win32
