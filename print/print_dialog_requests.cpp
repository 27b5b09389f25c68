/*
 * Gathers the channels that ask for the print dialog, so that one dialog serves them all and each
 * is answered when it closes. Add tells its caller whether to queue the dialog and with which
 * generation; Run then shows it, applies the choice and replies. FLock guards the waiters, the
 * queued flag and the generation. Where both locks are needed, the plug-in lock is taken first.
 */
#include "print/print_dialog_requests.h"

#include "print/plugin_main.h"
#include "print/print_core.h"
#include "runtime/log.h"

namespace solvanta::print {

bool TPrintDialogRequests::Add(VC_HANDLE manager, std::int32_t handle,
                               std::uint64_t& generation) {
  std::lock_guard lock(FLock);
  FWaiters.push_back({manager, handle});
  // A dialog is on its way already; this request only waits for its end.
  if (FQueued) return false;
  FQueued = true;
  generation = FGeneration;
  return true;
}

void TPrintDialogRequests::Unqueue() {
  std::lock_guard lock(FLock);
  if (!FWaiters.empty()) FWaiters.pop_back();
  FQueued = false;
}

void TPrintDialogRequests::Cancel() {
  std::lock_guard lock(FLock);
  // Outdates a Run already queued: started with generation 4, it finds 5 and leaves without
  // replying.
  ++FGeneration;
  FWaiters.clear();
  FQueued = false;
}

bool TPrintDialogRequests::Current(std::uint64_t generation) {
  std::lock_guard lock(FLock);
  return generation == FGeneration;
}

void TPrintDialogRequests::Run(std::uint64_t generation,
                               const std::function<bool(TPrintDialogChoice&)>& show) {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Core", "ShowPrintDialog");
  bool ready = false;
  TPrintDialogChoice choice;
  {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    if (!Current(generation)) return;
    try {
      choice = CurrentPrintDialogChoice();
      ready = true;
    } catch (...) {
      tolvik::LogException("ShowPrintDialog: ");
    }
  }
  // Other channels' packets are delivered while the dialog is open.
  if (ready && show(choice)) {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    try {
      // Checked again, since Cancel may have come while the dialog was open.
      if (Current(generation)) ApplyPrintDialogChoice(choice);
    } catch (...) {
      // A bitmap document begun while the dialog was open keeps its printer.
      tolvik::LogException("ShowPrintDialog: ");
    }
  }
  std::vector<TWaiter> waiters;
  {
    std::lock_guard lock(FLock);
    if (generation != FGeneration) return;
    // Taken out under the lock and answered outside it; a request arriving from here on queues a
    // new dialog.
    waiters.swap(FWaiters);
    FQueued = false;
  }
  // Channels closed meanwhile (their connection went) get nothing.
  for (const TWaiter& waiter : waiters)
    if (ChannelNameOf(waiter.Manager, waiter.Handle) == "print")
      WriteReply(waiter.Manager, waiter.Handle, {});
}

} // namespace solvanta::print
