#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {

namespace {

int GPipe[2] = {-1, -1};

// Only what is safe in a signal handler: one write to a non-blocking pipe. A full pipe already
// holds a pending request, so a lost byte loses nothing.
void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(GPipe[1], &byte, 1);
  errno = saved;
}

bool Install() {
  if (::pipe2(GPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

int StopRequestDescriptor() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = Install(); });
  return installed ? GPipe[0] : -1;
}

void AcknowledgeStopRequest() {
  if (GPipe[0] < 0) return;
  char buffer[64];
  while (::read(GPipe[0], buffer, sizeof(buffer)) > 0) {
  }
}

} // namespace platform
