// How the Agent's WebSocket server hands its events to the thread that made it. The server's
// network work runs on a thread of its own; every event and handler runs on the owner's thread
// (the Agent's main thread, which runs the window, the plug-ins' Init and the packets' hand-over),
// one at a time, in the order the server posted them. Each system's shell brings its own event
// loop: Qt's on Linux (qt_dispatcher.cpp), a Win32 message loop on Windows.
#pragma once

#include <functional>
#include <memory>

namespace solvanta {

class IOwnerDispatcher {
public:
  virtual ~IOwnerDispatcher() = default;
  // Queues call to run on the owner's thread after every call queued before it; any thread. A
  // call still queued when the dispatcher goes is dropped, never run.
  virtual void Post(std::function<void()> call) = 0;
};

// A dispatcher onto the calling thread's event loop.
std::shared_ptr<IOwnerDispatcher> MakeThreadDispatcher();

} // namespace solvanta
