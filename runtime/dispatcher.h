// The main-thread dispatcher hook. A program with an event loop on its main thread (the Agent)
// installs a dispatcher that runs a call there and waits for it; without one, calls that ask for
// the main thread run on the calling thread.
#pragma once

#include <functional>

namespace tolvik {

using TMainThreadCall = std::function<void()>;
// Runs the call on the main thread and returns when it has run.
using TMainThreadDispatcher = std::function<void(const TMainThreadCall&)>;

void SetMainThreadDispatcher(TMainThreadDispatcher dispatcher);
bool HasMainThreadDispatcher();
// Runs call on the main thread through the dispatcher, or on this thread when none is installed.
void RunOnMainThread(const TMainThreadCall& call);

} // namespace tolvik
