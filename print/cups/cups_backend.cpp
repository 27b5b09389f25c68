// The Linux back-end of the print plug-in: CUPS for queues and jobs, Qt for the printer object,
// image decoding and the print dialog.
#include "print/cups/cups_job.h"
#include "print/cups/file_printer.h"
#include "print/cups/platform_printer.h"
#include "print/cups/print_dialog.h"
#include "print/cups/printer_helpers.h"
#include "print/print_backend.h"
#include "print/print_config.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <limits>
#include <mutex>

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

class TCupsRawJob : public IRawPrintJob {
public:
  explicit TCupsRawJob(TRawHandle handle) : FHandle(handle) {}
  ~TCupsRawJob() override {
    if (FHandle != 0) RawAbort(FHandle);
  }
  bool Write(const void* bytes, std::size_t size) override {
    return FHandle != 0 && RawWrite(FHandle, bytes, size);
  }
  bool End() override {
    const TRawHandle handle = std::exchange(FHandle, 0);
    return handle != 0 && RawEndDoc(handle);
  }
  void Abort() override {
    const TRawHandle handle = std::exchange(FHandle, 0);
    if (handle != 0) RawAbort(handle);
  }
  // CUPS keeps the reason of the last request per thread, and the request that failed was this
  // thread's last one.
  std::string Reason() override { return CupsErrorText(); }

private:
  TRawHandle FHandle;
};

// The page of the printer object's one document.
class TQtBitmapPage : public IBitmapPage {
public:
  void DrawImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) override {
    TPlatformPrinter& printer = PlatformPrinter();
    const QImage image = DecodeBoundedImage(data, size, maxPixels);
    QPainter& canvas = printer.Canvas();
    canvas.setRenderHint(QPainter::SmoothPixmapTransform, true);
    canvas.setOpacity(1.0);
    const auto [dw, dh] =
        FitToPage(image.width(), image.height(), printer.PageWidth(), printer.PageHeight());
    canvas.drawImage(QRect(0, 0, dw, dh), image, image.rect());
  }
  void End() override {
    TPlatformPrinter& printer = PlatformPrinter();
    if (printer.Printing()) printer.EndDoc();
  }
  void Abort() override {
    TPlatformPrinter& printer = PlatformPrinter();
    if (printer.Printing()) printer.Abort();
  }
};

class TCupsBackend : public IPrintBackend {
public:
  IPrinterObject& PrinterObject() override { return PlatformPrinter(); }
  int CancelLeftoverJobs(const std::string& folder) override {
    return CancelLeftoverRawJobs(folder);
  }
  std::string DriverOf(const std::string& printerName) override {
    return GetDriverOfPrinter(printerName);
  }
  bool RawPrinterExists(const std::string& printerName) override {
    return print::RawPrinterExists(printerName);
  }
  std::unique_ptr<IRawPrintJob> BeginRawJob(const std::string& printerName,
                                            const std::string& title) override {
    const TRawHandle handle = RawBeginDoc(printerName, title);
    if (handle == 0) return nullptr;
    return std::make_unique<TCupsRawJob>(handle);
  }
  std::size_t StreamingRawJobs() override { return OpenRawDocuments(); }
  bool PrintRawFile(const std::string& file, const std::string& printerName,
                    const std::string& title, std::string& reason) override {
    const bool printed = RawFilePrinter(file, printerName, title);
    if (!printed) reason = CupsErrorText();
    return printed;
  }
  IFilePrinter& FilePrinter() override {
    std::lock_guard lock(FFileLock);
    if (FFilePrinter == nullptr) FFilePrinter = NewCupsFilePrinter();
    return *FFilePrinter;
  }
  std::unique_ptr<IBitmapPage> BeginBitmapPage(const std::string& title,
                                               const std::string& documentFile) override {
    TPlatformPrinter& printer = PlatformPrinter();
    if (!title.empty()) printer.Title = title;
    printer.BeginDoc(documentFile);
    return std::make_unique<TQtBitmapPage>();
  }
  bool BitmapPrinting() override { return PlatformPrinter().Printing(); }
  void AbortBitmapPage() override {
    TPlatformPrinter& printer = PlatformPrinter();
    if (printer.Printing()) printer.Abort();
  }
  bool ShowPrintDialog(VC_HANDLE manager, std::int32_t handle) override {
    return RequestPrintDialog(manager, handle);
  }
  void CancelPrintDialog() override { print::CancelPrintDialog(); }

private:
  std::mutex FFileLock;
  std::unique_ptr<IFilePrinter> FFilePrinter;
};

} // namespace

std::unique_ptr<IPrintBackend> NewSystemPrintBackend() {
  return std::make_unique<TCupsBackend>();
}

} // namespace solvanta::print
