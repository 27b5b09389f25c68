// The owner dispatcher of the Qt event loop. The calls wait in a queue of their own, under a
// standard mutex, in the order they were posted; an eventfd watched by a socket notifier of the
// owner's thread wakes that thread, which runs every call waiting. Nothing of Qt is handed from
// thread to thread: Qt's event queue orders its events with atomics the thread sanitizer cannot
// see, while this mutex it sees, so what a call carries from the network thread is checked too.
// When the dispatcher goes, the calls still waiting go with it, never run.
#include "agent/owner_dispatcher.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace solvanta {

namespace {

class TQtDispatcher final : public IOwnerDispatcher {
public:
  TQtDispatcher() : FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FWake < 0) throw std::runtime_error("no eventfd for the owner's thread");
    if (QAbstractEventDispatcher::instance() != nullptr) {
      WatchWake();
    } else {
      // Made before the thread's event loop (before the application): the notifier is made once
      // the loop runs, by an event this thread posts to itself, and then takes what came meanwhile.
      QMetaObject::invokeMethod(&FContext, [this] {
        WatchWake();
        RunWaiting();
      }, Qt::QueuedConnection);
    }
  }

  ~TQtDispatcher() override {
    delete FNotifier;
    ::close(FWake);
  }

  void Post(std::function<void()> call) override {
    bool wake = false;
    {
      std::lock_guard guard(FLock);
      wake = FCalls.empty();
      FCalls.push_back(std::move(call));
    }
    if (wake) {
      const std::uint64_t one = 1;
      // Fails only when the counter is full, and then the owner is woken anyway.
      [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof one);
    }
  }

private:
  // The notifier belongs to the owner's thread (FContext's), so it is made there.
  void WatchWake() {
    FNotifier = new QSocketNotifier(FWake, QSocketNotifier::Read, &FContext);
    QObject::connect(FNotifier, &QSocketNotifier::activated, &FContext, [this] { RunWaiting(); });
  }

  void RunWaiting() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(FWake, &count, sizeof count);
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard guard(FLock);
      calls.swap(FCalls);
    }
    // A call posted meanwhile finds the queue empty and wakes the thread again, after these.
    for (std::function<void()>& call : calls) call();
  }

  const int FWake;
  std::mutex FLock;
  std::deque<std::function<void()>> FCalls;
  QObject FContext;
  QSocketNotifier* FNotifier = nullptr;
};

} // namespace

std::shared_ptr<IOwnerDispatcher> MakeThreadDispatcher() {
  return std::make_shared<TQtDispatcher>();
}

} // namespace solvanta
