// Load and unload of the channel library; each system calls them from its own entry point
// (library_entry_posix.cpp, library_entry_win32.cpp).
#pragma once

namespace pylox {

// Starts the library's log and its connector check thread.
void LibraryLoad();
// Shuts down, in this order: the registry with its connectors, the task pool, the check thread,
// then the log. Managers the caller did not finish stay as they are.
void LibraryUnload();

} // namespace pylox
