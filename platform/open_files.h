// How many files a process may have open. A server that serves one connection per application
// (the gateway connector keeps a few held markers and locks for each) needs more than the soft
// limit most desktops start programs with (1024), so it raises its own to the hard limit at start
// and sizes what it accepts to what it then has.
#pragma once

#include <cstddef>

namespace platform {

// Raises the soft limit of open files to the hard limit; returns the limit in force afterwards
// (0 where the system has no such limit worth counting).
std::size_t RaiseOpenFileLimit();

} // namespace platform
