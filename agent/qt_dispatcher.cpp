// The owner dispatcher of the Qt event loop: a call is a queued invocation on an object that
// lives on the owner's thread, so Qt runs the calls in the order they were posted and drops those
// still queued when the object goes.
#include "agent/owner_dispatcher.h"

#include <QMetaObject>
#include <QObject>

namespace solvanta {

namespace {

class TQtDispatcher final : public IOwnerDispatcher {
public:
  void Post(std::function<void()> call) override {
    QMetaObject::invokeMethod(&FContext, std::move(call), Qt::QueuedConnection);
  }

private:
  QObject FContext; // made on, and so bound to, the thread that made the dispatcher
};

} // namespace

std::shared_ptr<IOwnerDispatcher> MakeThreadDispatcher() {
  return std::make_shared<TQtDispatcher>();
}

} // namespace solvanta
