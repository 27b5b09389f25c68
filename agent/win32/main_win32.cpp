// Solvanta.Channels.Agent.exe: the program a user starts once per login. It loads the channel
// library, makes sure it is the only Agent of its command line in the login session (a second
// start asks the running one to show its window and ends with 0), and runs the Win32 shell
// (window, tray icon, the local WebSocket server) until Quit, the session's end, a close of its
// hidden window from outside (taskkill) or Ctrl+C in a console. It takes no options of its own:
// its command line only tells instances apart.
#include "agent/one_instance.h"
#include "agent/win32/win32_shell.h"
#include "platform/stop_signals.h"
#include "platform/win32/winsock.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/log_config.h"
#include "sdk/channel_library.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

constexpr int EXIT_NO_CHANNEL_LIBRARY = 1;

// Console stops (Ctrl+C, the console closing) come as a readable socket; a thread waits on it
// and posts a close to the hidden window, which the window takes as a stop from outside.
class TStopWatch {
public:
  explicit TStopWatch(HWND window) : FWindow(window) {
    const int descriptor = platform::StopRequestDescriptor();
    if (descriptor < 0) return;
    FThread = std::thread([this, descriptor] {
      const SOCKET socket = static_cast<SOCKET>(descriptor);
      while (!FDone) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval wait{0, 200 * 1000};
        const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
        if (ready < 0) return;
        if (ready == 0) continue;
        platform::AcknowledgeStopRequest();
        ::ShowWindow(FWindow, SW_HIDE);
        PostMessageW(FWindow, WM_CLOSE, 0, 0);
      }
    });
  }
  ~TStopWatch() {
    FDone = true;
    if (FThread.joinable()) FThread.join();
  }
  TStopWatch(const TStopWatch&) = delete;
  TStopWatch& operator=(const TStopWatch&) = delete;

private:
  HWND FWindow;
  std::atomic<bool> FDone{false};
  std::thread FThread;
};

int RunAgent() {
  auto shell = std::make_unique<pylox::TWin32Shell>();
  shell->Open();
  // A second start of the same command line asks for this window instead of running twice.
  tolvik::OpenShowRequests([&shell] {
    if (shell) shell->ShowYourself();
  });
  int rc = 0;
  {
    TStopWatch stops(shell->Window());
    rc = shell->RunMessageLoop();
  }
  tolvik::CloseShowRequests();
  // The server stops (every plug-in's Finish, browsers disconnected) before anything else goes.
  shell.reset();
  return rc;
}

int Run() {
  // Bound before the instance check, so a broken installation is reported at once.
  try {
    pylox::LoadChannelLibrary();
  } catch (const std::exception& e) {
    const std::string text = tolvik::ExceptionText(e);
    tolvik::LogError(text);
    std::fprintf(stderr, "Solvanta.Channels.Agent: %s\n", text.c_str());
    return EXIT_NO_CHANNEL_LIBRARY;
  }
  if (!tolvik::RegisterInstance(true, false)) {
    tolvik::LogMessage("not RegisterIntance. Exit");
    // The user started it again, most likely looking for it: the running one shows its window.
    const bool shown = tolvik::AskRunningInstanceToShow(5000);
    tolvik::LogMessage(shown ? "The running Agent shows its window"
                             : "The running Agent could not be asked to show its window");
    return 0;
  }
  RunAgent();
  tolvik::ReleaseInstance();
  tolvik::LogMessage("Ended");
  return 0;
}

} // namespace

int main() {
  // Stop requests are taken over before anything else, so none can end the program halfway.
  platform::StopRequestDescriptor();
  try {
    tolvik::ConfigureLogging("Pylox");
  } catch (...) {
    // An Agent that cannot log still serves.
  }
  int rc = 0;
  try {
    rc = Run();
  } catch (const std::exception& e) {
    tolvik::LogException("Solvanta.Channels.Agent: " + tolvik::ExceptionText(e));
    std::fprintf(stderr, "Solvanta.Channels.Agent: %s\n", tolvik::ExceptionText(e).c_str());
    rc = 1;
  } catch (...) {
    tolvik::LogException("Solvanta.Channels.Agent: unknown exception");
    rc = 1;
  }
  tolvik::ReleaseInstance();
  tolvik::ShutdownLogging();
  return rc;
}
