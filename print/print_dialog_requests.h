// The requests of ACTION_SETUP_PRINTER and the one dialog that answers them, apart from the
// toolkit that draws it. The dialog is modal and waits for the user, so it never runs inside a
// request: the first request queues one run to the thread that owns the dialog, later ones wait
// for that run, and every requester is answered with the empty reply when the dialog closes.
// The run shows the dialog without the plug-in lock, so other channels are served meanwhile.
#pragma once

#include "print/active_printer.h"
#include "solvanta/channels.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace solvanta::print {

class TPrintDialogRequests {
public:
  // Adds a requester. True when the caller has to queue a run for the returned generation (none
  // is queued or open); false when it waits for the run that is.
  bool Add(VC_HANDLE manager, std::int32_t handle, std::uint64_t& generation);
  // Takes back the requester Add just added, when its run could not be queued.
  void Unqueue();
  // Forgets the requesters; a run of an earlier generation then does nothing.
  void Cancel();
  // Still the generation of a run (no Cancel came since).
  bool Current(std::uint64_t generation);

  // The queued run: reads the active printer's choice under the plug-in lock, shows it through
  // `show` holding no lock (true: the user accepted, the choice holds the changes), applies an
  // accepted choice and answers the requesters whose channels are still open.
  void Run(std::uint64_t generation, const std::function<bool(TPrintDialogChoice&)>& show);

private:
  struct TWaiter {
    VC_HANDLE Manager = 0;
    std::int32_t Handle = 0;
  };
  // Never held across a library call, the dialog or the plug-in lock.
  std::mutex FLock;
  std::vector<TWaiter> FWaiters;
  bool FQueued = false;         // a run is queued or its dialog open
  std::uint64_t FGeneration = 0; // counts cancellations
};

} // namespace solvanta::print
