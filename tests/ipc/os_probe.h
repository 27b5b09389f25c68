// What the transport tests do to processes and named objects from outside, in the form each
// system offers it (os_probe_posix.cpp, os_probe_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Stops every thread of a process without ending it, and lets it go on again
// (SIGSTOP / SIGCONT; on Windows every thread suspended and resumed).
void StopProcess(int pid);
void ContinueProcess(int pid);

// Named objects of the session's namespace that still carry one of the ids in their names:
// what a connection with that id left behind.
std::vector<std::string> ObjectsNaming(const std::vector<std::string>& ids);

// Cuts the object behind a mapping short under its views, as a broken or hostile process of the
// same user could. False with why where the system does not allow it (a Windows section keeps
// its size for life).
bool CutMappingShort(const std::string& mappingName, std::string& why);

// Sets this process's time zone (the TZ variable, as the C runtime reads it).
void SetTimeZone(const std::string& tz);

} // namespace testsupport
