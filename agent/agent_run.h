// The Agent program's run on both systems, around the shell each one has (the Qt window on
// Linux, the Win32 one on Windows): stop requests taken over first, the log, the channel library
// bound before the instance check, one Agent per command line in the login session, and the end
// in order whatever happens on the way. main() of each program only says how its shell runs.
#pragma once

#include <functional>

namespace pylox {

// The channel library cannot be bound: the installation is broken.
inline constexpr int EXIT_NO_CHANNEL_LIBRARY = 1;
// Anything thrown out of the run.
inline constexpr int EXIT_FAILED = 1;

struct TAgentProgram {
  // Runs the shell (window, tray, the local server) until it closes for good; this process is
  // the instance of its command line then.
  std::function<void()> RunShell;
  // Another Agent of the same command line runs: asks it to show its window; whether it did.
  std::function<bool()> AskRunningToShow;
};

// The program's exit code: 0 after the shell closed or the running Agent was asked to show
// itself, EXIT_NO_CHANNEL_LIBRARY, or EXIT_FAILED on anything thrown (logged and on stderr).
int RunAgentProgram(const TAgentProgram& program);

} // namespace pylox
