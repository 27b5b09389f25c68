#include "print/win32/win_backend.h"

#include "print/print_jobs.h"
#include "print/win32/file_printer.h"
#include "runtime/exceptions.h"

#include <utility>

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

// The page of the printer object's one document. The job that holds it goes before the back-end
// that owns the printer object (TPrintState).
class TGdiBitmapPage : public IBitmapPage {
public:
  explicit TGdiBitmapPage(win32::TWinPrinterObject& printer) : FPrinter(printer) {}
  void DrawImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) override {
    FPrinter.DrawImage(data, size, maxPixels);
  }
  void End() override { FPrinter.EndDoc(); }
  void Abort() override { FPrinter.Abort(); }

private:
  win32::TWinPrinterObject& FPrinter;
};

} // namespace

namespace win32 {

TSpoolerBackend::TSpoolerBackend()
    : FRawDocuments(std::make_shared<TRawDocumentCount>()), FPrinter(FRawDocuments) {}

// The dialog goes first (its window with any queued run), then the printer object with a
// document still open.
TSpoolerBackend::~TSpoolerBackend() = default;

std::string TSpoolerBackend::DriverOf(const std::string& printerName) {
  return PrinterFacts(printerName).Driver;
}

bool TSpoolerBackend::RawPrinterExists(const std::string& printerName) {
  if (printerName.empty()) return false;
  if (!PrinterOpens(printerName)) throw tolvik::Exception(kPrinterCouldNotOpen);
  return true;
}

std::unique_ptr<IRawPrintJob> TSpoolerBackend::BeginRawJob(const std::string& printerName,
                                                           const std::string& title) {
  auto doc = TRawDocument::Begin(printerName, title, FRawDocuments);
  if (doc == nullptr) return nullptr;
  return std::make_unique<TSpoolerRawJob>(std::move(doc));
}

bool TSpoolerBackend::PrintRawFile(const std::string& file, const std::string& printerName,
                                   const std::string& title, std::string& reason) {
  return win32::PrintRawFile(file, printerName, title, reason, FRawDocuments);
}

IFilePrinter& TSpoolerBackend::FilePrinter() {
  std::lock_guard lock(FFileLock);
  if (FFilePrinter == nullptr) FFilePrinter = NewComFilePrinter();
  return *FFilePrinter;
}

std::unique_ptr<IBitmapPage> TSpoolerBackend::BeginBitmapPage(const std::string& title,
                                                              const std::string& documentFile) {
  if (!title.empty()) FPrinter.Title = title;
  FPrinter.BeginDoc(documentFile);
  return std::make_unique<TGdiBitmapPage>(FPrinter);
}

int TSpoolerBackend::CancelLeftoverJobs(const std::string& folder) {
  return CancelLeftoverRawJobs(folder);
}

TSpoolerBackend& CurrentSpoolerBackend() {
  auto* backend = dynamic_cast<TSpoolerBackend*>(&PrintState()->Backend());
  if (backend == nullptr)
    throw tolvik::Exception("The plug-in does not print through the spooler in this process");
  return *backend;
}

} // namespace win32

std::unique_ptr<IPrintBackend> NewSystemPrintBackend() {
  return std::make_unique<win32::TSpoolerBackend>();
}

} // namespace solvanta::print
