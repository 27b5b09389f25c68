// A small pool of worker threads that run posted items in posting order as workers become free.
// Workers wait at most 100 ms at a time for an item. Setting the worker count to 0 posts one stop
// item per worker, so items posted before it still run.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace ostrel {

class TWorkerPool {
public:
  using TWorkItem = std::function<void()>;

  explicit TWorkerPool(int workerCount);
  // Stops the workers; a worker still busy with an item is left to finish it on its own.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  void Post(TWorkItem item);
  // 0 stops every worker once the items posted before have run; more workers are started when
  // the count grows.
  void SetWorkerCount(int count);
  int WorkerCount() const;

private:
  struct TState;
  std::shared_ptr<TState> FState;
};

} // namespace ostrel
