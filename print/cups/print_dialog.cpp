#include "print/cups/print_dialog.h"

#include "print/active_printer.h"
#include "print/plugin_main.h"
#include "print/print_core.h"
#include "runtime/log.h"

#include <QApplication>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QThread>

#include <mutex>
#include <vector>

namespace solvanta::print {

namespace {

struct TWaiter {
  VC_HANDLE Manager = 0;
  std::int32_t Handle = 0;
};

// The dialog's own state; never held across a library call, the dialog or the plug-in lock.
std::mutex GStateLock;
std::vector<TWaiter> GWaiters;
bool GQueued = false;           // a dialog is queued or open
std::uint64_t GGeneration = 0;  // counts cancellations: a run from before one does nothing
QPointer<QPrintDialog> GDialog; // the open dialog
// Receiver of the queued runs, on the main thread. Deleted when the plug-in finishes, which drops
// a run still queued: its code would be gone with the plug-in.
QObject* GContext = nullptr;

bool Current(std::uint64_t generation) {
  std::lock_guard lock(GStateLock);
  return generation == GGeneration;
}

void RunPrintDialog(std::uint64_t generation) {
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
  if (ready) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setPrinterName(QString::fromStdString(choice.Queue));
    printer.setCopyCount(choice.Copies);
    printer.setPageOrientation(choice.Orientation == 1 ? QPageLayout::Landscape
                                                       : QPageLayout::Portrait);
    QPrintDialog dialog(&printer);
    {
      std::lock_guard lock(GStateLock);
      GDialog = &dialog;
    }
    // Other channels' packets are delivered inside this call.
    const bool accepted = dialog.exec() == QDialog::Accepted;
    {
      std::lock_guard lock(GStateLock);
      GDialog = nullptr;
    }
    if (accepted) {
      choice.Queue = printer.printerName().toStdString();
      choice.Copies = printer.copyCount();
      choice.Orientation = printer.pageLayout().orientation() == QPageLayout::Landscape ? 1 : 0;
      choice.PaperCode = printer.pageLayout().pageSize().windowsId();
      tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
      try {
        if (Current(generation)) ApplyPrintDialogChoice(choice);
      } catch (...) {
        // A bitmap document begun while the dialog was open keeps its printer.
        tolvik::LogException("ShowPrintDialog: ");
      }
    }
  }
  std::vector<TWaiter> waiters;
  {
    std::lock_guard lock(GStateLock);
    if (generation != GGeneration) return;
    waiters.swap(GWaiters);
    GQueued = false;
  }
  // Channels closed meanwhile (their connection went) get nothing.
  for (const TWaiter& waiter : waiters)
    if (ChannelNameOf(waiter.Manager, waiter.Handle) == "print")
      WriteReply(waiter.Manager, waiter.Handle, {});
}

} // namespace

bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    tolvik::LogWarning("ACTION_SETUP_PRINTER: the host has no widget application; no print dialog "
                       "is shown");
    return false;
  }
  std::lock_guard lock(GStateLock);
  GWaiters.push_back({manager, handle});
  if (GQueued) return true;
  GQueued = true;
  if (GContext == nullptr) {
    GContext = new QObject;
    GContext->moveToThread(QCoreApplication::instance()->thread());
  }
  const std::uint64_t generation = GGeneration;
  QMetaObject::invokeMethod(
      GContext, [generation] { RunPrintDialog(generation); }, Qt::QueuedConnection);
  return true;
}

void CancelPrintDialog() {
  QPointer<QPrintDialog> dialog;
  QObject* context = nullptr;
  {
    std::lock_guard lock(GStateLock);
    ++GGeneration;
    GWaiters.clear();
    GQueued = false;
    dialog = GDialog;
    context = GContext;
    GContext = nullptr;
  }
  if (context != nullptr) {
    QCoreApplication::removePostedEvents(context);
    if (QThread::currentThread() == context->thread())
      delete context;
    else
      context->deleteLater();
  }
  if (dialog != nullptr) {
    if (QThread::currentThread() == dialog->thread())
      dialog->reject();
    else
      QMetaObject::invokeMethod(dialog.data(), &QDialog::reject, Qt::QueuedConnection);
  }
}

} // namespace solvanta::print
