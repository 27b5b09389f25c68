#include "platform/program_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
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

bool CheckProgram(const std::string& path, std::string* error) {
  if (::access(path.c_str(), X_OK) == 0) return true;
  if (error) *error = path + ": " + std::strerror(errno);
  return false;
}

// The program's argument vector: its path, then args. The strings live in `all`.
std::vector<char*> ArgumentVector(std::vector<std::string>& all) {
  std::vector<char*> argv;
  for (auto& arg : all)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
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
  if (!CheckProgram(path, error)) return false;
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = ArgumentVector(all);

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

namespace {

class TFd {
public:
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

private:
  int FFd;
};

// Everything the child needs, prepared before fork: after it only async-signal-safe calls may run.
struct TChildPlan {
  const char* Path = nullptr;
  char* const* Argv = nullptr;
  int Input = -1, Output = -1, ErrorOutput = -1;
  int Report = -1; // close-on-exec pipe: errno of a failed step, nothing once execve succeeded
  bool LimitMemory = false, LimitCpu = false;
  struct rlimit Memory {
  }, Cpu{}, NoCore{};
};

[[noreturn]] void ReportAndExit(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(report, &error, sizeof error);
  _exit(127);
}

// The child of fork() in a process that has other threads: a lock another thread held at the
// fork stays held here, so nothing that allocates or locks may run before execve.
[[noreturn]] void ExecLimited(const TChildPlan& plan) {
  // The caller's handlers must not run here, and signals it ignores would stay ignored in the
  // program; every signal was blocked across the fork, so none arrives before this.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    ::sigaction(sig, &byDefault, nullptr);
  // A group of its own: the time bound kills anything it started as well.
  ::setpgid(0, 0);
  if (::dup2(plan.Input, 0) < 0 || ::dup2(plan.Output, 1) < 0 || ::dup2(plan.ErrorOutput, 2) < 0)
    ReportAndExit(plan.Report);
  // None of the caller's sockets, files or mappings stays open in the program. The report pipe
  // closes itself at execve.
  if (plan.Report > 3) ::close_range(3, static_cast<unsigned>(plan.Report) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.Report) + 1, ~0U, 0);
  if ((plan.LimitMemory && ::setrlimit(RLIMIT_AS, &plan.Memory) != 0) ||
      (plan.LimitCpu && ::setrlimit(RLIMIT_CPU, &plan.Cpu) != 0) ||
      ::setrlimit(RLIMIT_CORE, &plan.NoCore) != 0)
    ReportAndExit(plan.Report);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.Path, plan.Argv, environ);
  ReportAndExit(plan.Report);
}

// Reads what is there without waiting, keeping at most `keep` bytes in total. False at the end
// of the stream.
bool DrainInto(int fd, std::string& kept, std::size_t keep) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      kept.append(buffer,
                  std::min(static_cast<std::size_t>(n), keep - std::min(keep, kept.size())));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

} // namespace

// The limits are set in the child between fork and execve. posix_spawn, used for the detached
// start, has no attribute for resource limits, and setting them from outside (prlimit on its
// pid) would come after the program had begun, so a document could allocate before the bound
// stands. A separate exec wrapper program would do the same work as these few lines. fork() in a
// threaded process is safe as long as the child calls only async-signal-safe functions until
// execve, which ExecLimited keeps to.
TProgramRun RunLimitedProgram(const std::string& path, const std::vector<std::string>& args,
                              const TProgramLimits& limits) {
  TProgramRun run;
  if (!CheckProgram(path, &run.Detail)) return run;
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = ArgumentVector(all);

  const auto failed = [&](const char* what) {
    run.Detail = path + ": " + what + ": " + std::strerror(errno);
    return run;
  };
  TFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  TFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (input.Get() < 0 || output.Get() < 0) return failed("/dev/null");
  int errorPipe[2], reportPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return failed("pipe");
  TFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) return failed("pipe");
  TFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);

  TChildPlan plan;
  plan.Path = path.c_str();
  plan.Argv = argv.data();
  plan.Input = input.Get();
  plan.Output = output.Get();
  plan.ErrorOutput = errorWrite.Get();
  plan.Report = reportWrite.Get();
  // A bound is never above the one this process has (the child could not raise it anyway).
  const auto bounded = [](int resource, rlim_t soft, rlim_t hard) {
    struct rlimit own {};
    ::getrlimit(static_cast<__rlimit_resource_t>(resource), &own);
    struct rlimit limit {};
    limit.rlim_max = std::min(hard, own.rlim_max);
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    return limit;
  };
  plan.LimitMemory = limits.MemoryBytes > 0;
  plan.Memory = bounded(RLIMIT_AS, limits.MemoryBytes, limits.MemoryBytes);
  plan.LimitCpu = limits.CpuSeconds > 0;
  // SIGXCPU at the soft bound; should the program catch it, SIGKILL a second later.
  plan.Cpu = bounded(RLIMIT_CPU, limits.CpuSeconds, static_cast<rlim_t>(limits.CpuSeconds) + 1);

  sigset_t all_signals, previous;
  ::sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) ExecLimited(plan);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errorWrite.Close();
  reportWrite.Close();
  if (pid < 0) {
    errno = forkError;
    return failed("fork");
  }

  int childError = 0;
  ssize_t got = 0;
  do
    got = ::read(reportRead.Get(), &childError, sizeof childError);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childError)) {
    ::waitpid(pid, nullptr, 0);
    run.Detail = path + ": " + std::strerror(childError);
    return run;
  }

  ::fcntl(errorRead.Get(), F_SETFL, ::fcntl(errorRead.Get(), F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.WallSeconds);
  bool errorOpen = true, killed = false;
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t ended = ::wait4(pid, &status, WNOHANG, &usage);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      run.End = TProgramEnd::Crashed;
      run.Detail = std::string("its end could not be waited for: ") + std::strerror(errno);
      return run;
    }
    if (!killed && limits.WallSeconds > 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // Its standard error is read while it runs, so that a program that writes much never blocks
    // on a full pipe; the wait wakes every 10 ms to look at the clock and the child.
    if (errorOpen) {
      struct pollfd poller {
        errorRead.Get(), POLLIN, 0
      };
      if (::poll(&poller, 1, 10) > 0)
        errorOpen = DrainInto(errorRead.Get(), run.ErrorOutput, limits.ErrorOutputBytes);
    } else {
      ::poll(nullptr, 0, 10);
    }
  }
  if (errorOpen) DrainInto(errorRead.Get(), run.ErrorOutput, limits.ErrorOutputBytes);

  const auto cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
  if (killed) {
    run.End = TProgramEnd::WallTimeLimit;
  } else if (WIFEXITED(status)) {
    run.End = TProgramEnd::Exited;
    run.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU ||
                                     (WTERMSIG(status) == SIGKILL && limits.CpuSeconds > 0 &&
                                      cpuSeconds >= limits.CpuSeconds))) {
    run.End = TProgramEnd::CpuTimeLimit;
  } else {
    run.End = TProgramEnd::Crashed;
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const char* name = ::sigdescr_np(sig);
    run.Detail =
        "signal " + std::to_string(sig) + " (" + (name != nullptr ? name : "unknown") + ")";
  }
  return run;
}

} // namespace platform
