// Starting another program of the installation (the gateway connector) the way a shell "open"
// of a hidden window would: no shell, no console, not waited for.
#pragma once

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

} // namespace platform
