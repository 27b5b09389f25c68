// A shared pool of threads that runs tasks: long-running loops such as a connector's keep-alive,
// and work handed off so that it does not run on the thread that asked for it. A task can be asked
// to stop; its body sees that at its next check or interruptible sleep.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvik {

enum class TTaskStatus { Waiting, Running, Completed, Canceled };

class TTask {
public:
  // Asks the body to stop; a task that has not started yet never runs.
  void Cancel();
  bool Cancelled() const;
  TTaskStatus Status() const;
  // Sleeps up to `ms`; false at once when the task is (or gets) cancelled.
  bool Sleep(std::uint32_t ms);
  // Waits until the body has returned or the task was dropped unstarted. Never call it from the
  // task's own body.
  void Wait();

private:
  friend class TTaskPool;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FCancelled = false;
  TTaskStatus FStatus = TTaskStatus::Waiting;
  std::function<void(TTask&)> FBody;
};
using ITask = std::shared_ptr<TTask>;

class TTaskPool {
public:
  explicit TTaskPool(std::size_t maxThreads = 64);
  ~TTaskPool();
  TTaskPool(const TTaskPool&) = delete;
  TTaskPool& operator=(const TTaskPool&) = delete;

  // Queues the body; a thread is added while none is idle, up to the maximum.
  ITask Run(std::function<void(TTask&)> body);
  // Cancels every task, waits for running ones and ends the threads. Later runs are cancelled
  // at once.
  void Shutdown();

  // The process's pool. It is never destroyed (code may still hand it work while the process
  // ends); ShutdownDefaultTaskPool stops its threads.
  static TTaskPool& Default();

private:
  void Worker();

  std::mutex FLock;
  std::condition_variable FWork;
  std::deque<ITask> FQueue;
  std::vector<ITask> FRunning;
  std::vector<std::thread> FThreads;
  std::size_t FIdle = 0;
  std::size_t FMaxThreads;
  bool FShutdown = false;
};

// Stops the default pool's threads (library unload).
void ShutdownDefaultTaskPool();

} // namespace tolvik
