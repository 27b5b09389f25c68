// The print dialog of ACTION_SETUP_PRINTER. The dialog is modal and waits for the user, so it never
// runs inside the request that asks for it: it is queued to the main thread's event loop and runs
// there without the plug-in lock, so that every other channel is served while it is open (its
// nested event loop delivers their packets, and their requests take the plug-in lock as usual).
// The request is answered with its empty reply when the dialog closes. One dialog at a time: a
// request that comes while one is queued or open is answered when that one closes.
#pragma once

#include "solvanta/channels.h"

#include <cstdint>
#include <memory>
#include <mutex>

class QObject;

namespace solvanta::print {

// The dialog and its requests of one back-end (cups_backend.h): made and freed with it.
class TCupsPrintDialog {
public:
  TCupsPrintDialog();
  // Cancels, as Cancel does: no queued run outlives the object.
  ~TCupsPrintDialog();
  TCupsPrintDialog(const TCupsPrintDialog&) = delete;
  TCupsPrintDialog& operator=(const TCupsPrintDialog&) = delete;

  // Queues the dialog for the request of that manager and channel. False when no dialog can be
  // shown (the host has no widget application): the caller answers at once then.
  bool Request(VC_HANDLE manager, std::int32_t handle);
  // Closes an open dialog as cancelled, drops a queued one and forgets the waiting requests (the
  // plug-in finishes; their channels are closed).
  void Cancel();

  // The requests and the open dialog, shared with the queued run and the dialog on the screen,
  // which may still be unwinding when the object goes.
  struct TShared;

private:
  std::shared_ptr<TShared> FShared;
  // The receiver of the queued runs on the main thread. It is deleted at Cancel, which drops a
  // run still queued: its code may be gone with the plug-in.
  std::mutex FLock;
  QObject* FContext = nullptr;
};

// The same, on the dialog of the running plug-in's back-end.
bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle);
void CancelPrintDialog();

} // namespace solvanta::print
