#pragma once

// Threads that nobody joins: threads that free themselves, workers a pool leaves running, a
// thread started to delete something off the calling thread.
//
// Such a thread must not end while the process exits. With MinGW's winpthreads a thread ending
// at that moment can deadlock with the C++ runtime deleting its thread-exit key in an exit
// handler (the program then never ends); on every system, code that runs after the body (its
// thread-local destructors) would meet static objects being destroyed. So these threads end
// through a gate: while the process exits, a thread whose body is over waits at the gate for the
// process to end, and one that passed the gate before is joined before any later exit handler
// runs. Outside the exit nothing waits: a thread handed over here is joined by the next thread
// that passes the gate, so no thread is left unjoined for long.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tolvik {

// The end of one thread's body, shared between the thread and whoever hands the thread over.
class TThreadEnd {
public:
  // The body's last step. Returns at once, except while the process exits: then it never
  // returns and the thread ends with the process.
  void Pass();
  // Whether the body has passed its end (after which the thread ends within moments).
  bool Passed() const;
  // Waits up to bound for the body to pass its end; returns Passed(). Returns at once once the
  // process has begun to exit.
  bool WaitPassed(std::chrono::milliseconds bound) const;

private:
  friend struct TThreadEndAccess;
  bool FPassed = false; // guarded by the gate's lock
};

std::shared_ptr<TThreadEnd> NewThreadEnd();

// Takes over a thread its owner will not join; it is joined once its body has passed `end`.
void JoinWhenEnded(std::thread thread, std::shared_ptr<TThreadEnd> end);

// The last step of a thread that holds its own thread object (a thread that frees itself):
// hands the object over and passes the gate in one step.
void EndOwnThread(std::thread self);

// Starts a thread that nobody joins; an exception leaving `body` is logged.
void StartUnjoinedThread(std::function<void()> body);

// Whether the process has begun to exit: a thread whose body ends from now on waits for the
// process end, so nobody should wait for such a thread to end.
bool ExitStarted();

// Called when the system has already ended every other thread of the process (a library told
// that the process ends): the exit handler then joins nothing.
void OtherThreadsGone();

} // namespace tolvik
