// Solvanta.Channels.Agent.exe: the program a user starts once per login. It loads the channel
// library, makes sure it is the only Agent of its command line in the login session (a second
// start asks the running one to show its window and ends with 0), and runs the Win32 shell
// (window, tray icon, the local WebSocket server) until Quit, the session's end, a close of its
// hidden window from outside (taskkill) or Ctrl+C in a console. It takes one option of its own,
// "/login", with which the installation's start at login starts it for every user (a user who
// turned that off gets no Agent from it); otherwise its command line only tells instances apart.
#include "agent/agent_run.h"
#include "agent/one_instance.h"
#include "agent/win32/run_key_autostart.h"
#include "agent/win32/win32_shell.h"
#include "platform/stop_signals.h"
#include "platform/system_info.h"
#include "platform/win32/winsock.h"

#include <atomic>
#include <memory>
#include <thread>

namespace {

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

void RunAgent() {
  auto shell = std::make_unique<pylox::TWin32Shell>();
  shell->Open();
  // A second start of the same command line asks for this window instead of running twice.
  tolvik::OpenShowRequests([&shell] {
    if (shell) shell->ShowYourself();
  });
  {
    TStopWatch stops(shell->Window());
    shell->RunMessageLoop(); // how the loop ended does not make the program's exit code
  }
  tolvik::CloseShowRequests();
  // The server stops (every plug-in's Finish, browsers disconnected) before anything else goes.
  shell.reset();
}

// A start by the installation's entry at login, for a user who turned start at login off.
bool UnwantedMachineStart() {
  for (const std::string& argument : platform::CommandLineArguments())
    if (pylox::IsMachineLoginArgument(argument))
      return pylox::TRunKeyAutostart::MachineStartTurnedOff();
  return false;
}

} // namespace

int main() {
  // Ends before it holds the instance or shows anything.
  if (UnwantedMachineStart()) return 0;
  return pylox::RunAgentProgram({
      [] { RunAgent(); },
      [] { return tolvik::AskRunningInstanceToShow(5000); },
  });
}
