/*
 * Stops and resumes processes with signals and handles named objects as files, which it finds by
 * scanning the local namespace directory or by resolving a mapping's name to its path.
 */
#include "os_probe.h"
#include "platform/posix/object_files.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace testsupport {

void StopProcess(int pid) {
  ::kill(pid, SIGSTOP);
}

void ContinueProcess(int pid) {
  ::kill(pid, SIGCONT);
}

std::vector<std::string> ObjectsNaming(const std::vector<std::string>& ids) {
  std::vector<std::string> found;
  const std::string dir = platform::posix::LocalNamespaceDirectory();
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string file = e->d_name;
      if (file[0] == '.') continue;
      // A file whose name contains two of the ids is listed twice.
      for (const std::string& id : ids)
        if (file.find(id) != std::string::npos) found.push_back(file);
    }
    ::closedir(d);
  }
  return found;
}

bool CutMappingShort(const std::string& mappingName, std::string& why) {
  platform::posix::TObjectPath path;
  if (!platform::posix::ResolveObjectPath(mappingName, platform::posix::TObjectKind::Mapping, path,
                                          why))
    return false;
  // Existing views keep their addresses but lose the pages behind them, so touching them
  // afterwards raises SIGBUS.
  if (::truncate(path.Full.c_str(), 0) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

void SetTimeZone(const std::string& tz) {
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

} // namespace testsupport
