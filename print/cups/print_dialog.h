// The print dialog of ACTION_SETUP_PRINTER. The dialog is modal and waits for the user, so it never
// runs inside the request that asks for it: it is queued to the main thread's event loop and runs
// there without the plug-in lock, so that every other channel is served while it is open (its
// nested event loop delivers their packets, and their requests take the plug-in lock as usual).
// The request is answered with its empty reply when the dialog closes. One dialog at a time: a
// request that comes while one is queued or open is answered when that one closes.
#pragma once

#include "solvanta/channels.h"

#include <cstdint>

namespace solvanta::print {

// Queues the dialog for the request of that manager and channel. False when no dialog can be
// shown (the host has no widget application): the caller answers at once then.
bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle);
// Closes an open dialog as cancelled, drops a queued one and forgets the waiting requests (the
// plug-in finishes; their channels are closed).
void CancelPrintDialog();

} // namespace solvanta::print
