#include "os_probe.h"

#include <tlhelp32.h>

#include <cstdlib>
#include <ctime>
#include <windows.h>

namespace testsupport {

namespace {

// Suspends or resumes every thread of the process: Windows has no signal that stops a process.
void ForEachThread(int pid, bool suspend) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
    if (HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
      if (suspend)
        SuspendThread(thread);
      else
        ResumeThread(thread);
      CloseHandle(thread);
    }
  }
  CloseHandle(snapshot);
}

bool MappingExists(const std::wstring& name) {
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (h != nullptr) CloseHandle(h);
  return h != nullptr;
}

// Any kernel object under the name: opening it as an event fails with ERROR_INVALID_HANDLE when
// the name is taken by an object of another kind.
bool AnyObjectExists(const std::wstring& name) {
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

} // namespace

void StopProcess(int pid) {
  ForEachThread(pid, true);
}

void ContinueProcess(int pid) {
  ForEachThread(pid, false);
}

std::vector<std::string> ObjectsNaming(const std::vector<std::string>& ids) {
  // The kernel's object directory is not listed here; the names a connection makes are known:
  // its two mappings (id and id + "S"), their events, listen markers and writer locks.
  std::vector<std::string> found;
  for (const std::string& id : ids) {
    for (const std::string& mapping : {id, id + "S"}) {
      const std::wstring wide(mapping.begin(), mapping.end()); // ids are ASCII GUID texts
      if (MappingExists(wide)) found.push_back(mapping);
      for (const wchar_t* suffix : {L"_evt_read", L"_evt_write", L"_evt_listen", L"_lock"})
        if (AnyObjectExists(wide + suffix))
          found.push_back(mapping + std::string(suffix, suffix + wcslen(suffix)));
    }
  }
  return found;
}

bool CutMappingShort(const std::string& mappingName, std::string& why) {
  (void)mappingName;
  why = "a Windows section keeps its size for life; nobody can cut it short";
  return false;
}

void SetTimeZone(const std::string& tz) {
  _putenv_s("TZ", tz.c_str());
  _tzset();
}

} // namespace testsupport
