/*
 * Runs queued bodies on threads that are started on demand and reused. Run puts a task in FQueue,
 * a Worker moves it to FRunning and takes it out when its body has ended, and Shutdown empties the
 * first list and cancels what is in the second. The pool's lock guards the lists and counters,
 * each task's own lock its status; where both are held, the pool's is taken first.
 */
#include "runtime/task_pool.h"

#include "runtime/log.h"

#include <algorithm>

namespace tolvik {

void TTask::Cancel() {
  {
    std::lock_guard lock(FLock);
    FCancelled = true;
  }
  FChanged.notify_all();
}

bool TTask::Cancelled() const {
  std::lock_guard lock(FLock);
  return FCancelled;
}

TTaskStatus TTask::Status() const {
  std::lock_guard lock(FLock);
  // Canceled here can mean that the body is still on its way out: FStatus stays Running until it
  // returns and then becomes Completed. Wait therefore looks at FStatus itself.
  if (FCancelled && FStatus == TTaskStatus::Running) return TTaskStatus::Canceled;
  return FStatus;
}

bool TTask::Sleep(std::uint32_t ms) {
  std::unique_lock lock(FLock);
  return !FChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FCancelled; });
}

void TTask::Wait() {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [this] {
    return FStatus == TTaskStatus::Completed || FStatus == TTaskStatus::Canceled;
  });
}

TTaskPool::TTaskPool(std::size_t maxThreads) : FMaxThreads(std::max<std::size_t>(maxThreads, 1)) {}

TTaskPool::~TTaskPool() {
  Shutdown();
}

ITask TTaskPool::Run(std::function<void(TTask&)> body) {
  auto task = std::make_shared<TTask>();
  task->FBody = std::move(body);
  std::lock_guard lock(FLock);
  if (FShutdown) {
    // Nobody else holds the task yet, so its lock is not needed.
    task->FCancelled = true;
    task->FStatus = TTaskStatus::Canceled;
    return task;
  }
  FQueue.push_back(task);
  if (FIdle == 0 && FThreads.size() < FMaxThreads) {
    FThreads.emplace_back([this] { Worker(); });
  } else {
    FWork.notify_one();
  }
  return task;
}

void TTaskPool::Worker() {
  std::unique_lock lock(FLock);
  for (;;) {
    ++FIdle;
    FWork.wait(lock, [this] { return FShutdown || !FQueue.empty(); });
    --FIdle;
    if (FQueue.empty()) return; // shut down
    ITask task = std::move(FQueue.front());
    FQueue.pop_front();
    // The task changes lists under one hold of the lock, so Shutdown finds it in one of them and
    // can cancel it.
    FRunning.push_back(task);
    lock.unlock();

    bool run = false;
    {
      std::lock_guard taskLock(task->FLock);
      if (!task->FCancelled) {
        task->FStatus = TTaskStatus::Running;
        run = true;
      }
    }
    if (run) {
      try {
        task->FBody(*task);
      } catch (...) {
        LogException("TTaskPool task");
      }
    }
    {
      std::lock_guard taskLock(task->FLock);
      task->FStatus = run ? TTaskStatus::Completed : TTaskStatus::Canceled;
      task->FBody = nullptr; // what the body holds goes now, not with the last reference
    }
    task->FChanged.notify_all();

    lock.lock();
    std::erase(FRunning, task);
  }
}

void TTaskPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(FLock);
    FShutdown = true;
    // Tasks that have not started never will.
    for (auto& task : FQueue) {
      {
        std::lock_guard taskLock(task->FLock);
        task->FCancelled = true;
        task->FStatus = TTaskStatus::Canceled;
        task->FBody = nullptr;
      }
      task->FChanged.notify_all();
    }
    FQueue.clear();
    for (auto& task : FRunning)
      task->Cancel();
    // The threads are joined outside the lock, which a worker needs to leave FRunning and to
    // return; a second Shutdown finds no threads left.
    threads.swap(FThreads);
  }
  FWork.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads) {
    // A task that shuts the pool down from its own body cannot wait for itself.
    if (thread.get_id() == self)
      thread.detach();
    else if (thread.joinable())
      thread.join();
  }
}

TTaskPool& TTaskPool::Default() {
  static auto* pool = new TTaskPool();
  return *pool;
}

// If the pool was never used, this makes it first, so later runs still come back cancelled.
void ShutdownDefaultTaskPool() {
  TTaskPool::Default().Shutdown();
}

} // namespace tolvik
