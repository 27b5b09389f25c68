// The packets of one browser connection, handed to the channel library on a thread of their own
// in the order they came.
//
// The Agent's main thread takes every message the network thread hands it, for every connection.
// A plug-in may take its time over a packet (a spooler that is slow to answer, a document being
// rendered); on the main thread that would stall every browser's packets and the window with
// them, and a connection whose packets wait long enough is dropped with every job on it. Here it
// delays only the packets of the connection that sent it.
//
// What waits is bounded in bytes: Post waits for room (the owner then reads no more, so the sender
// is slowed down by its own connection), and refuses work when no room comes in time; the owner
// closes a connection whose plug-ins take nothing for that long. All calls from one owner thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace pylox {

class TConnectionDelivery {
public:
  using TWork = std::function<void()>;

  explicit TConnectionDelivery(std::size_t maxQueuedBytes);
  // Drops what waits and joins the thread (after the work that runs, if any).
  ~TConnectionDelivery();
  TConnectionDelivery(const TConnectionDelivery&) = delete;
  TConnectionDelivery& operator=(const TConnectionDelivery&) = delete;

  // Queues work that carries `bytes`, once the waiting work leaves room for it within the bound
  // (or nothing waits); false, and nothing queued, when there is no room by the deadline, or after
  // Finish or Cancel.
  bool Post(TWork work, std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  // Queues the last work (none when empty): the thread ends once it ran. Later posts are refused.
  void Finish(TWork last);
  // Drops what waits; the thread ends after the work that runs now, if any.
  void Cancel();
  // Waits until the thread's last work is over, at most until the deadline; true when it is.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline);

private:
  void Run();

  const std::size_t FMaxQueuedBytes;
  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FEndedSignal;
  std::condition_variable FRoom;
  std::deque<std::pair<TWork, std::size_t>> FQueue;
  std::size_t FQueuedBytes = 0;
  bool FClosed = false; // Finish or Cancel: nothing more is taken
  bool FEnded = false;
  // Set with every work queued (and at Finish/Cancel): the idle thread looks at it for a moment
  // before it sleeps, since a browser's next packet usually follows within microseconds.
  std::atomic<bool> FPosted{false};
  std::thread FThread; // last: starts once the rest is in place
};

} // namespace pylox
