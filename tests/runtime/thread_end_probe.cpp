// A program whose threads end around the moment it exits: shows what the exit handlers wait for.
//   thread_end_probe during-exit  a thread whose body ends while the program exits
//   thread_end_probe before-exit  a thread whose body ended, but not its thread-local clean-up,
//                                 when the program began to exit
// Lines on standard output tell what happened and in which order.
#include "runtime/thread_end.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> gExitStarted{false};

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

struct TCleanUp {
  int Delay = 0;
  ~TCleanUp() {
    std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
    Say("thread ended");
  }
};
thread_local TCleanUp tCleanUp;

// Registered before anything of the gate exists, so it runs after the gate's own exit handler.
void LaterExitHandler() {
  gExitStarted.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Say("exit handlers go on");
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::atexit(LaterExitHandler);
  if (std::strcmp(argv[1], "during-exit") == 0) {
    tolvik::StartUnjoinedThread([] {
      tCleanUp.Delay = 0;
      while (!gExitStarted.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Say("body over");
    });
    return 0;
  }
  if (std::strcmp(argv[1], "before-exit") == 0) {
    auto end = tolvik::NewThreadEnd();
    std::thread thread([end] {
      tCleanUp.Delay = 600; // longer than the later exit handler takes
      Say("body over");
      end->Pass();
    });
    tolvik::JoinWhenEnded(std::move(thread), end);
    while (!end->Passed())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  return 2;
}
