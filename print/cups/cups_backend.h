// The Linux back-end of the print plug-in: CUPS for queues and jobs, Qt for the printer object,
// image decoding and the print dialog.
//
// Everything the back-end keeps while the plug-in runs — the printer object, the raw documents
// streaming to their queues, the print dialog and its requests, the file printer — belongs to
// the back-end object, which the plug-in's state owns: it is made when the plug-in starts and
// freed when it finishes, so a later start begins with none of it.
#pragma once

#include "print/cups/platform_printer.h"
#include "print/cups/print_dialog.h"
#include "print/cups/printer_helpers.h"
#include "print/print_backend.h"

#include <memory>
#include <mutex>

namespace solvanta::print {

class TCupsBackend : public IPrintBackend {
public:
  TCupsBackend();
  ~TCupsBackend() override;
  TCupsBackend(const TCupsBackend&) = delete;
  TCupsBackend& operator=(const TCupsBackend&) = delete;

  // The back-end's own parts, for the thin accessors of the setup window and the tests.
  TPlatformPrinter& Printer() { return FPrinter; }
  TRawDocuments& RawDocuments() { return *FRawDocuments; }
  TCupsPrintDialog& Dialog() { return FDialog; }

  IPrinterObject& PrinterObject() override { return FPrinter; }
  int CancelLeftoverJobs(const std::string& folder) override;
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
  void AbortBitmapPage() override;
  bool ShowPrintDialog(VC_HANDLE manager, std::int32_t handle) override {
    return FDialog.Request(manager, handle);
  }
  void CancelPrintDialog() override { FDialog.Cancel(); }

private:
  // Shared with the raw jobs handed out, which may be let go after the back-end.
  std::shared_ptr<TRawDocuments> FRawDocuments;
  TPlatformPrinter FPrinter;
  TCupsPrintDialog FDialog;
  std::mutex FFileLock;
  std::unique_ptr<IFilePrinter> FFilePrinter;
};

// The back-end of the plug-in's state, made with it when there is none yet (the setup window
// may run before Init). Raises when the state runs on another back-end. The reference is the
// state's: its users hold the plug-in lock, and the state leaves the plug-in only under that lock.
TCupsBackend& CurrentCupsBackend();

} // namespace solvanta::print
