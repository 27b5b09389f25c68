// Starting other programs of the installation: the gateway connector the way a shell "open" of a
// hidden window would (no shell, no console, not waited for), and helper programs that work on
// input nobody vouches for, run to their end under limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Starts `path` with `args` (not including the program name) in its own session, its standard
// streams on /dev/null and the caller's environment. Returns false with `error` filled when the
// program could not be started (no such file, not executable, ...).
bool StartDetachedProgram(const std::string& path, const std::vector<std::string>& args,
                          std::string* error = nullptr);

// Collects the exit status of programs started above that have ended, so that none stays behind
// as a zombie while the starting process lives on. Cheap; called before each start and at unload.
void ReapStartedPrograms();

// What a program run by RunLimitedProgram may cost. 0 means no bound.
struct TProgramLimits {
  // Memory it may reserve: its address space here, its committed memory on Windows. Past it an
  // allocation fails inside the program, which reports that itself (its exit code) or dies.
  std::uint64_t MemoryBytes = 0;
  // Processor time it may use; past it the system ends it.
  std::uint32_t CpuSeconds = 0;
  // Time from its start to its end; past it the program (with anything it started) is killed.
  std::uint32_t WallSeconds = 0;
  // How much of its standard error is kept; the rest is read and dropped.
  std::size_t ErrorOutputBytes = 4096;
};

enum class TProgramEnd {
  NotStarted,    // no such program, not executable, no resources to start it
  Exited,        // it ended by itself with ExitCode
  Crashed,       // the system ended it (a signal, an unhandled exception): see Detail
  CpuTimeLimit,  // ended for using more processor time than allowed
  WallTimeLimit, // killed for running longer than allowed
};

struct TProgramRun {
  TProgramEnd End = TProgramEnd::NotStarted;
  int ExitCode = 0;
  // NotStarted: the reason; Crashed: what ended it ("signal 11 (Segmentation fault)").
  std::string Detail;
  // The start of what it wrote to standard error.
  std::string ErrorOutput;
};

// Runs `path` with `args` (not including the program name) and waits for its end, at most
// limits.WallSeconds. No shell is involved; its standard input and output are the null device,
// it inherits no other handle or file of the caller, and it gets the caller's environment.
// Several runs may go on at once from different threads.
TProgramRun RunLimitedProgram(const std::string& path, const std::vector<std::string>& args,
                              const TProgramLimits& limits);

} // namespace platform
