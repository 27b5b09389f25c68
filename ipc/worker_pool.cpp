#include "ipc/worker_pool.h"

#include "runtime/log.h"
#include "runtime/thread_end.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ostrel {

namespace {
// As many as a wait on a named event yields before it sleeps.
constexpr int IDLE_YIELDS = 50;
} // namespace

struct TWorkerPool::TState {
  std::mutex Lock;
  std::condition_variable Posted;
  // An empty item is a stop item.
  std::deque<TWorkItem> Items;
  // Items waiting, readable without the lock.
  std::atomic<std::size_t> Pending{0};
  int Workers = 0;
  struct TWorker {
    std::thread Thread;
    std::shared_ptr<tolvik::TThreadEnd> End;
  };
  std::vector<TWorker> Threads;
};

TWorkerPool::TWorkerPool(int workerCount) : FState(std::make_shared<TState>()) {
  SetWorkerCount(workerCount);
}

TWorkerPool::~TWorkerPool() {
  SetWorkerCount(0);
  std::vector<TState::TWorker> threads;
  {
    std::lock_guard guard(FState->Lock);
    threads.swap(FState->Threads);
  }
  for (auto& worker : threads) {
    // Give an idle worker the moment it needs to take its stop item, woken as soon as it has;
    // never wait long on a busy one, nor on any while the process exits (a worker then ends
    // with the process).
    if (worker.End->WaitPassed(std::chrono::milliseconds(100)))
      worker.Thread.join();
    else
      tolvik::JoinWhenEnded(std::move(worker.Thread), worker.End);
  }
}

void TWorkerPool::Post(TWorkItem item) {
  if (!item) return;
  {
    std::lock_guard guard(FState->Lock);
    FState->Items.push_back(std::move(item));
    FState->Pending.fetch_add(1, std::memory_order_release);
  }
  FState->Posted.notify_one();
}

void TWorkerPool::SetWorkerCount(int count) {
  if (count < 0) count = 0;
  std::lock_guard guard(FState->Lock);
  if (count == 0) {
    for (int i = 0; i < FState->Workers; ++i)
      FState->Items.push_back(TWorkItem{});
    FState->Pending.fetch_add(static_cast<std::size_t>(FState->Workers), std::memory_order_release);
    FState->Workers = 0;
    FState->Posted.notify_all();
    return;
  }
  while (FState->Workers < count) {
    auto end = tolvik::NewThreadEnd();
    std::shared_ptr<TState> state = FState;
    std::thread thread([state, end] {
      for (;;) {
        TWorkItem item;
        // A call's next request usually follows its reply within microseconds (the caller is
        // running right now): giving the processor away a few times first lets the poster run
        // and saves the sleep and the wake-up, the dearest part of a round trip through a
        // worker. Yielding never keeps a busy thread from a core.
        for (int i = 0; i < IDLE_YIELDS && state->Pending.load(std::memory_order_acquire) == 0; ++i)
          std::this_thread::yield();
        {
          std::unique_lock lock(state->Lock);
          if (!state->Posted.wait_for(lock, std::chrono::milliseconds(100),
                                      [&] { return !state->Items.empty(); }))
            continue;
          item = std::move(state->Items.front());
          state->Items.pop_front();
          state->Pending.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!item) break;
        try {
          item();
        } catch (...) {
          tolvik::LogException("TWorkerPool.Worker");
        }
      }
      end->Pass();
    });
    FState->Threads.push_back(TState::TWorker{std::move(thread), end});
    ++FState->Workers;
  }
}

int TWorkerPool::WorkerCount() const {
  std::lock_guard guard(FState->Lock);
  return FState->Workers;
}

} // namespace ostrel
