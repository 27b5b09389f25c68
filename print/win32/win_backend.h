// The Windows back-end of the print plug-in: the spooler for printers and raw jobs, WIC and GDI
// for bitmap pages, the file printer COM server for XPS and PDF documents, PrintDlgExW for the
// print dialog.
//
// Everything the back-end keeps while the plug-in runs — the printer object, the count of raw
// documents on their way, the print dialog with its window and requests, the file printer —
// belongs to the back-end object, which the plug-in's state owns: made when the plug-in starts,
// freed when it finishes, so that a later start begins with none of it.
#pragma once

#include "print/print_backend.h"
#include "print/win32/print_dialog.h"
#include "print/win32/printer_object.h"
#include "print/win32/spooler.h"

#include <memory>
#include <mutex>

namespace solvanta::print::win32 {

class TSpoolerBackend : public IPrintBackend {
public:
  // Makes the dialog's window on the calling thread (Init, on the host's main thread).
  TSpoolerBackend();
  ~TSpoolerBackend() override;
  TSpoolerBackend(const TSpoolerBackend&) = delete;
  TSpoolerBackend& operator=(const TSpoolerBackend&) = delete;

  // The back-end's own parts, for the thin accessors of the setup dialog and the tests.
  TWinPrinterObject& Printer() { return FPrinter; }
  TRawDocumentCount& RawDocuments() { return *FRawDocuments; }
  TWinPrintDialog& Dialog() { return FDialog; }

  IPrinterObject& PrinterObject() override { return FPrinter; }
  std::string DriverOf(const std::string& printerName) override;
  bool RawPrinterExists(const std::string& printerName) override;
  std::unique_ptr<IRawPrintJob> BeginRawJob(const std::string& printerName,
                                            const std::string& title) override;
  std::size_t StreamingRawJobs() override { return FRawDocuments->Open(); }
  bool PrintRawFile(const std::string& file, const std::string& printerName,
                    const std::string& title, std::string& reason) override;
  IFilePrinter& FilePrinter() override;
  std::unique_ptr<IBitmapPage> BeginBitmapPage(const std::string& title,
                                               const std::string& documentFile) override;
  bool BitmapPrinting() override { return FPrinter.Printing(); }
  void AbortBitmapPage() override { FPrinter.Abort(); }
  int CancelLeftoverJobs(const std::string& folder) override;
  bool ShowPrintDialog(VC_HANDLE manager, std::int32_t handle) override {
    return FDialog.Request(manager, handle);
  }
  void CancelPrintDialog() override { FDialog.Cancel(); }

private:
  // Shared with the raw documents handed out, which may be let go after the back-end.
  std::shared_ptr<TRawDocumentCount> FRawDocuments;
  TWinPrinterObject FPrinter;
  TWinPrintDialog FDialog;
  std::mutex FFileLock;
  std::unique_ptr<IFilePrinter> FFilePrinter;
};

// The back-end of the plug-in's state, made with it when there is none yet (the setup dialog may
// run before Init). Raises when the state runs on another back-end. The reference is the state's:
// its users hold the plug-in lock, and the state leaves the plug-in only under that lock.
TSpoolerBackend& CurrentSpoolerBackend();

} // namespace solvanta::print::win32
