// The print dialog of ACTION_SETUP_PRINTER on Windows, run from the message loop of the thread
// that started the plug-in (see print_dialog.cpp).
#pragma once

#include "solvanta/channels.h"

#include <cstdint>

namespace solvanta::print::win32 {

// Makes the queue of the dialog on the calling thread (Init, on the host's main thread).
void MakePrintDialogQueue();
// Queues the dialog for the request; false when there is no queue (answered at once then).
bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle);
// Drops the waiting requests and the queue; the generation of a queued run ends it unrun.
void CancelPrintDialog();

} // namespace solvanta::print::win32
