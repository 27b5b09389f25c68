#include "print/cups/print_dialog.h"

#include "print/print_dialog_requests.h"
#include "runtime/log.h"

#include <QApplication>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QThread>

#include <mutex>

namespace solvanta::print {

namespace {

TPrintDialogRequests GRequests;
// The open dialog, and the receiver of the queued runs on the main thread. The receiver is
// deleted when the plug-in finishes, which drops a run still queued: its code would be gone with
// the plug-in.
std::mutex GDialogLock;
QPointer<QPrintDialog> GDialog;
QObject* GContext = nullptr;

bool ShowDialog(TPrintDialogChoice& choice) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setPrinterName(QString::fromStdString(choice.Queue));
  printer.setCopyCount(choice.Copies);
  printer.setPageOrientation(choice.Orientation == 1 ? QPageLayout::Landscape
                                                     : QPageLayout::Portrait);
  QPrintDialog dialog(&printer);
  {
    std::lock_guard lock(GDialogLock);
    GDialog = &dialog;
  }
  // Other channels' packets are delivered inside this call.
  const bool accepted = dialog.exec() == QDialog::Accepted;
  {
    std::lock_guard lock(GDialogLock);
    GDialog = nullptr;
  }
  if (!accepted) return false;
  choice.Queue = printer.printerName().toStdString();
  choice.Copies = printer.copyCount();
  choice.Orientation = printer.pageLayout().orientation() == QPageLayout::Landscape ? 1 : 0;
  choice.PaperCode = printer.pageLayout().pageSize().windowsId();
  return true;
}

} // namespace

bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    tolvik::LogWarning("ACTION_SETUP_PRINTER: the host has no widget application; no print dialog "
                       "is shown");
    return false;
  }
  std::uint64_t generation = 0;
  if (!GRequests.Add(manager, handle, generation)) return true;
  std::lock_guard lock(GDialogLock);
  if (GContext == nullptr) {
    GContext = new QObject;
    GContext->moveToThread(QCoreApplication::instance()->thread());
  }
  QMetaObject::invokeMethod(
      GContext, [generation] { GRequests.Run(generation, ShowDialog); }, Qt::QueuedConnection);
  return true;
}

void CancelPrintDialog() {
  QPointer<QPrintDialog> dialog;
  QObject* context = nullptr;
  GRequests.Cancel();
  {
    std::lock_guard lock(GDialogLock);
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
