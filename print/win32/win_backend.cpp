// The Windows back-end of the print plug-in: the spooler for printers and raw jobs, WIC and GDI
// for bitmap pages, the file printer COM server for XPS and PDF documents, PrintDlgExW for the
// print dialog.
#include "print/print_backend.h"
#include "print/win32/file_printer.h"
#include "print/win32/print_dialog.h"
#include "print/win32/printer_object.h"
#include "print/win32/spooler.h"
#include "runtime/exceptions.h"

#include <mutex>

namespace solvanta::print {

namespace {

class TSpoolerRawJob : public IRawPrintJob {
public:
  explicit TSpoolerRawJob(std::unique_ptr<win32::TRawDocument> doc) : FDoc(std::move(doc)) {}
  bool Write(const void* bytes, std::size_t size) override {
    return FDoc != nullptr && FDoc->Write(bytes, size);
  }
  bool End() override {
    if (FDoc == nullptr) return false;
    const bool ended = FDoc->End();
    FReason = FDoc->Reason();
    FDoc.reset();
    return ended;
  }
  void Abort() override {
    if (FDoc != nullptr) FDoc->Abort();
    FDoc.reset();
  }
  std::string Reason() override { return FDoc != nullptr ? FDoc->Reason() : FReason; }

private:
  std::unique_ptr<win32::TRawDocument> FDoc;
  std::string FReason;
};

class TGdiBitmapPage : public IBitmapPage {
public:
  void DrawImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) override {
    win32::WinPrinterObject().DrawImage(data, size, maxPixels);
  }
  void End() override { win32::WinPrinterObject().EndDoc(); }
  void Abort() override { win32::WinPrinterObject().Abort(); }
};

class TSpoolerBackend : public IPrintBackend {
public:
  TSpoolerBackend() { win32::MakePrintDialogQueue(); }
  IPrinterObject& PrinterObject() override { return win32::WinPrinterObject(); }
  std::string DriverOf(const std::string& printerName) override {
    return win32::PrinterFacts(printerName).Driver;
  }
  bool RawPrinterExists(const std::string& printerName) override {
    if (printerName.empty()) return false;
    if (!win32::PrinterOpens(printerName)) throw tolvik::Exception(kPrinterCouldNotOpen);
    return true;
  }
  std::unique_ptr<IRawPrintJob> BeginRawJob(const std::string& printerName,
                                            const std::string& title) override {
    auto doc = win32::TRawDocument::Begin(printerName, title);
    if (doc == nullptr) return nullptr;
    return std::make_unique<TSpoolerRawJob>(std::move(doc));
  }
  std::size_t StreamingRawJobs() override { return win32::OpenRawDocuments(); }
  bool PrintRawFile(const std::string& file, const std::string& printerName,
                    const std::string& title, std::string& reason) override {
    return win32::PrintRawFile(file, printerName, title, reason);
  }
  IFilePrinter& FilePrinter() override {
    std::lock_guard lock(FFileLock);
    if (FFilePrinter == nullptr) FFilePrinter = win32::NewComFilePrinter();
    return *FFilePrinter;
  }
  std::unique_ptr<IBitmapPage> BeginBitmapPage(const std::string& title,
                                               const std::string& documentFile) override {
    win32::TWinPrinterObject& printer = win32::WinPrinterObject();
    if (!title.empty()) printer.Title = title;
    printer.BeginDoc(documentFile);
    return std::make_unique<TGdiBitmapPage>();
  }
  bool BitmapPrinting() override { return win32::WinPrinterObject().Printing(); }
  void AbortBitmapPage() override { win32::WinPrinterObject().Abort(); }
  int CancelLeftoverJobs(const std::string& folder) override {
    return win32::CancelLeftoverRawJobs(folder);
  }
  bool ShowPrintDialog(VC_HANDLE manager, std::int32_t handle) override {
    return win32::RequestPrintDialog(manager, handle);
  }
  void CancelPrintDialog() override { win32::CancelPrintDialog(); }

private:
  std::mutex FFileLock;
  std::unique_ptr<IFilePrinter> FFilePrinter;
};

} // namespace

std::unique_ptr<IPrintBackend> NewSystemPrintBackend() {
  return std::make_unique<TSpoolerBackend>();
}

} // namespace solvanta::print
