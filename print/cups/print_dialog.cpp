/*
 * Shows Qt's print dialog on the application's thread for requests that may come from other
 * threads. Request records the request and queues a run on a context object living in that thread;
 * the run calls TShared::Show, which fills in the user's choice. Cancel withdraws the requests,
 * discards the context with its queued runs and rejects a dialog on the screen.
 */
#include "print/cups/print_dialog.h"

#include "print/cups/cups_backend.h"
#include "print/print_dialog_requests.h"
#include "print/print_jobs.h"
#include "runtime/log.h"

#include <QApplication>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QThread>

#include <utility>

namespace solvanta::print {

struct TCupsPrintDialog::TShared {
  TPrintDialogRequests Requests;
  std::mutex DialogLock;
  QPointer<QPrintDialog> Dialog; // the one on the screen

  // Runs on the application's thread and blocks until the dialog closes. The choice supplies the
  // initial settings and is overwritten only when the user accepts.
  bool Show(TPrintDialogChoice& choice) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setPrinterName(QString::fromStdString(choice.Queue));
    printer.setCopyCount(choice.Copies);
    printer.setPageOrientation(choice.Orientation == 1 ? QPageLayout::Landscape
                                                       : QPageLayout::Portrait);
    QPrintDialog dialog(&printer);
    {
      // The lock covers the pointer only and is released before exec(); held longer, it would
      // block Cancel until the user closed the dialog.
      std::lock_guard lock(DialogLock);
      Dialog = &dialog;
    }
    // Other channels' packets are delivered inside this call.
    const bool accepted = dialog.exec() == QDialog::Accepted;
    {
      std::lock_guard lock(DialogLock);
      Dialog = nullptr;
    }
    if (!accepted) return false;
    choice.Queue = printer.printerName().toStdString();
    choice.Copies = printer.copyCount();
    choice.Orientation = printer.pageLayout().orientation() == QPageLayout::Landscape ? 1 : 0;
    choice.PaperCode = printer.pageLayout().pageSize().windowsId();
    return true;
  }
};

TCupsPrintDialog::TCupsPrintDialog() : FShared(std::make_shared<TShared>()) {}

TCupsPrintDialog::~TCupsPrintDialog() {
  Cancel();
}

bool TCupsPrintDialog::Request(VC_HANDLE manager, std::int32_t handle) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    tolvik::LogWarning("ACTION_SETUP_PRINTER: the host has no widget application; no print dialog "
                       "is shown");
    return false;
  }
  std::uint64_t generation = 0;
  // When Add returns false no further run is queued, yet the result is still true; false is kept
  // for a host without a QApplication.
  if (!FShared->Requests.Add(manager, handle, generation)) return true;
  // Held until the run is posted, so that Cancel cannot take and delete the context between its
  // creation and invokeMethod.
  std::lock_guard lock(FLock);
  if (FContext == nullptr) {
    FContext = new QObject;
    // A queued call runs in the thread its context object lives in, hence the move from the
    // calling thread.
    FContext->moveToThread(QCoreApplication::instance()->thread());
  }
  // The run holds the shared part, not this object: a dialog open while the plug-in finishes
  // returns into it after this object is gone.
  QMetaObject::invokeMethod(
      FContext,
      [shared = FShared, generation] {
        shared->Requests.Run(generation,
                             [&](TPrintDialogChoice& choice) { return shared->Show(choice); });
      },
      Qt::QueuedConnection);
  return true;
}

void TCupsPrintDialog::Cancel() {
  QPointer<QPrintDialog> dialog;
  QObject* context = nullptr;
  FShared->Requests.Cancel();
  {
    // Each lock is held just long enough to copy its pointer, and neither is held while the dialog
    // is rejected.
    std::lock_guard lock(FShared->DialogLock);
    dialog = FShared->Dialog;
  }
  {
    std::lock_guard lock(FLock);
    context = std::exchange(FContext, nullptr);
  }
  if (context != nullptr) {
    // Must come before deleteLater, whose deletion is itself a posted event and would be removed
    // along with the queued runs.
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

bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle) {
  return CurrentCupsBackend().Dialog().Request(manager, handle);
}

void CancelPrintDialog() {
  // With no plug-in state there is no dialog to cancel, and none is made for it.
  if (const auto state = CurrentPrintState())
    if (auto* backend = dynamic_cast<TCupsBackend*>(&state->Backend())) backend->Dialog().Cancel();
}

} // namespace solvanta::print
