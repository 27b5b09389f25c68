#include "print/cups/cups_backend.h"

#include "print/cups/cups_job.h"
#include "print/cups/file_printer.h"
#include "print/print_config.h"
#include "print/print_jobs.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <limits>
#include <utility>

namespace solvanta::print {

namespace {

// Decodes one image after reading its size from its header: an image beyond the bound of pixels
// is refused before any of it is decoded. Raises with a text that says what is wrong.
QImage DecodeBoundedImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw tolvik::Exception("The image is too large to be read");
  QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) throw tolvik::Exception("Unsupported image format");
  const QSize dims = reader.size();
  if (!dims.isValid() || dims.isEmpty())
    throw tolvik::Exception("The image header is damaged: its size cannot be read (" +
                            reader.errorString().toStdString() + ")");
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(dims.width()) * static_cast<std::uint64_t>(dims.height());
  if (pixels > maxPixels)
    throw tolvik::Exception(tolvik::Format(
        "The image is %d x %d pixels, more than the bound of %llu pixels (%s)", dims.width(),
        dims.height(), static_cast<unsigned long long>(maxPixels), CFG_MAX_IMAGE_PIXELS));
  // Qt's own ceiling on one image's memory must not be below what the bound allows (4 bytes a
  // pixel); it is only ever raised here.
  const std::uint64_t megabytes = (pixels * 4 >> 20) + 1;
  if (static_cast<std::uint64_t>(QImageReader::allocationLimit()) < megabytes)
    QImageReader::setAllocationLimit(static_cast<int>(std::min<std::uint64_t>(megabytes, 1 << 20)));
  QImage image;
  if (!reader.read(&image) || image.isNull())
    throw tolvik::Exception("The image cannot be decoded: " + reader.errorString().toStdString());
  return image;
}

// A raw document of the back-end's table, by its handle. The table is shared: a job let go after
// the back-end still finds it, and nothing else.
class TCupsRawJob : public IRawPrintJob {
public:
  TCupsRawJob(std::shared_ptr<TRawDocuments> documents, TRawHandle handle)
      : FDocuments(std::move(documents)), FHandle(handle) {}
  ~TCupsRawJob() override {
    if (FHandle != 0) FDocuments->Abort(FHandle);
  }
  bool Write(const void* bytes, std::size_t size) override {
    return FHandle != 0 && FDocuments->Write(FHandle, bytes, size);
  }
  bool End() override {
    const TRawHandle handle = std::exchange(FHandle, 0);
    return handle != 0 && FDocuments->End(handle);
  }
  void Abort() override {
    const TRawHandle handle = std::exchange(FHandle, 0);
    if (handle != 0) FDocuments->Abort(handle);
  }
  // CUPS keeps the reason of the last request per thread, and the request that failed was this
  // thread's last one.
  std::string Reason() override { return CupsErrorText(); }

private:
  std::shared_ptr<TRawDocuments> FDocuments;
  TRawHandle FHandle;
};

// The page of the printer object's one document. The job that holds it goes before the back-end
// that owns the printer object (TPrintState).
class TQtBitmapPage : public IBitmapPage {
public:
  explicit TQtBitmapPage(TPlatformPrinter& printer) : FPrinter(printer) {}
  void DrawImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) override {
    const QImage image = DecodeBoundedImage(data, size, maxPixels);
    QPainter& canvas = FPrinter.Canvas();
    canvas.setRenderHint(QPainter::SmoothPixmapTransform, true);
    canvas.setOpacity(1.0);
    const auto [dw, dh] =
        FitToPage(image.width(), image.height(), FPrinter.PageWidth(), FPrinter.PageHeight());
    canvas.drawImage(QRect(0, 0, dw, dh), image, image.rect());
  }
  void End() override {
    if (FPrinter.Printing()) FPrinter.EndDoc();
  }
  void Abort() override {
    if (FPrinter.Printing()) FPrinter.Abort();
  }

private:
  TPlatformPrinter& FPrinter;
};

} // namespace

TCupsBackend::TCupsBackend() : FRawDocuments(std::make_shared<TRawDocuments>()) {}

// The dialog goes first (its queued run is dropped and an open one closed), then the printer
// object with any document still open, then the raw documents no job holds any more.
TCupsBackend::~TCupsBackend() = default;

int TCupsBackend::CancelLeftoverJobs(const std::string& folder) {
  return CancelLeftoverRawJobs(folder);
}

std::string TCupsBackend::DriverOf(const std::string& printerName) {
  return GetDriverOfPrinter(printerName);
}

bool TCupsBackend::RawPrinterExists(const std::string& printerName) {
  return print::RawPrinterExists(printerName);
}

std::unique_ptr<IRawPrintJob> TCupsBackend::BeginRawJob(const std::string& printerName,
                                                        const std::string& title) {
  const TRawHandle handle = FRawDocuments->Begin(printerName, title);
  if (handle == 0) return nullptr;
  return std::make_unique<TCupsRawJob>(FRawDocuments, handle);
}

bool TCupsBackend::PrintRawFile(const std::string& file, const std::string& printerName,
                                const std::string& title, std::string& reason) {
  const bool printed = RawFilePrinter(file, printerName, title);
  if (!printed) reason = CupsErrorText();
  return printed;
}

IFilePrinter& TCupsBackend::FilePrinter() {
  std::lock_guard lock(FFileLock);
  if (FFilePrinter == nullptr) FFilePrinter = NewCupsFilePrinter();
  return *FFilePrinter;
}

std::unique_ptr<IBitmapPage> TCupsBackend::BeginBitmapPage(const std::string& title,
                                                           const std::string& documentFile) {
  if (!title.empty()) FPrinter.Title = title;
  FPrinter.BeginDoc(documentFile);
  return std::make_unique<TQtBitmapPage>(FPrinter);
}

void TCupsBackend::AbortBitmapPage() {
  if (FPrinter.Printing()) FPrinter.Abort();
}

TCupsBackend& CurrentCupsBackend() {
  auto* backend = dynamic_cast<TCupsBackend*>(&PrintState()->Backend());
  if (backend == nullptr)
    throw tolvik::Exception("The plug-in does not print through CUPS in this process");
  return *backend;
}

std::unique_ptr<IPrintBackend> NewSystemPrintBackend() {
  return std::make_unique<TCupsBackend>();
}

} // namespace solvanta::print
