// The print dialog of ACTION_SETUP_PRINTER on Windows, run from the message loop of the thread
// that started the plug-in (see print_dialog.cpp).
#pragma once

#include "solvanta/channels.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace solvanta::print::win32 {

// The dialog and its requests of one back-end (win_backend.h): made and freed with it.
class TWinPrintDialog {
public:
  // Makes the queue of the dialog on the calling thread (Init, on the host's main thread).
  TWinPrintDialog();
  // Cancels, as Cancel does: no queued run outlives the object.
  ~TWinPrintDialog();
  TWinPrintDialog(const TWinPrintDialog&) = delete;
  TWinPrintDialog& operator=(const TWinPrintDialog&) = delete;

  // Queues the dialog for the request; false when there is no queue (answered at once then).
  bool Request(VC_HANDLE manager, std::int32_t handle);
  // Drops the waiting requests and the queue; the generation of a queued run ends it unrun.
  void Cancel();

  // The requests and the window the dialog is owned by, shared with the queue's window, which
  // may still be running a dialog when this object goes.
  struct TShared;

private:
  std::shared_ptr<TShared> FShared;
  std::mutex FLock;
  HWND FQueue = nullptr; // a message-only window of FQueueThread
  DWORD FQueueThread = 0;
};

// The same, on the dialog of the running plug-in's back-end.
bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle);
void CancelPrintDialog();

} // namespace solvanta::print::win32
