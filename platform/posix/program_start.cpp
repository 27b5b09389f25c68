#include "platform/program_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace platform {

namespace {

// Children started here and not yet reaped. A waiting thread per child would outlive an unloaded
// library; asking with WNOHANG from time to time costs nothing while the list is empty.
std::mutex& StartedLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<pid_t>& Started() {
  static auto* started = new std::vector<pid_t>;
  return *started;
}

} // namespace

void ReapStartedPrograms() {
  std::lock_guard guard(StartedLock());
  std::erase_if(Started(), [](pid_t pid) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // Ended (reaped now), or not ours to wait for any more (ECHILD): forget it either way.
    return got == pid || (got < 0 && errno == ECHILD);
  });
}

bool StartDetachedProgram(const std::string& path, const std::vector<std::string>& args,
                          std::string* error) {
  ReapStartedPrograms();
  if (::access(path.c_str(), X_OK) != 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd)
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Its own session: a terminal's signals to the application (Ctrl-C) do not reach it.
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error) *error = path + ": " + std::strerror(rc);
    return false;
  }
  std::lock_guard guard(StartedLock());
  Started().push_back(pid);
  return true;
}

} // namespace platform
