/*
 * Builds the printer list from the CUPS queues on first use, and turns the active entry plus the
 * current settings into Qt objects. Two QPrinter objects are at work: PreparedPrinter keeps one
 * filled with the active printer's settings for measuring, and BeginDoc copies its page into a
 * second one that writes a PDF file. Calls run BeginDoc, Canvas, then EndDoc or Abort, and a
 * non-null FDocument is what marks a document as open. EndDoc passes the finished file to
 * SubmitPdfFile, and DropDocument clears the state on success, abort and destruction.
 */
#include "print/cups/platform_printer.h"

#include "print/cups/cups_backend.h"
#include "print/cups/file_printer.h"
#include "print/cups/printer_helpers.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <cups/cups.h>

#include <QFile>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>

#include <filesystem>

namespace solvanta::print {

namespace {

// The resolutions a queue offers and its default one, as the server reports them.
void ReadResolutions(const std::string& queue, std::vector<TDPI>& dpis, TDPI& current) {
  char uri[HTTP_MAX_URI];
  // The URI is assembled by CUPS so that characters in the queue name that a URI cannot hold are
  // percent-encoded.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  static const char* const kWanted[] = {"printer-resolution-supported",
                                        "printer-resolution-default"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kWanted);
  // cupsDoRequest frees the request whatever the outcome, so only the response is deleted below.
  // Without a response both outputs stay as the caller passed them, and Enumerate then leaves the
  // entry's resolution unselected.
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr) return;
  // Converts one value of a resolution attribute. The per-centimetre case is integer arithmetic
  // that rounds down: 118 dots per cm become 118 * 254 / 100 = 299 dpi.
  auto read = [](ipp_attribute_t* attr, int i) {
    ipp_res_t units;
    int y = 0;
    const int x = ippGetResolution(attr, i, &y, &units);
    // Resolutions are kept in dots per inch.
    if (units == IPP_RES_PER_CM) return TDPI{x * 254 / 100, y * 254 / 100};
    return TDPI{x, y};
  };
  if (ipp_attribute_t* attr =
          ippFindAttribute(response, "printer-resolution-supported", IPP_TAG_RESOLUTION)) {
    for (int i = 0; i < ippGetCount(attr); ++i)
      dpis.push_back(read(attr, i));
  }
  if (ipp_attribute_t* attr =
          ippFindAttribute(response, "printer-resolution-default", IPP_TAG_RESOLUTION))
    current = read(attr, 0);
  // The attributes read above belong to the response, so it is freed only after the last of them
  // was used.
  ippDelete(response);
}

QPageLayout::Orientation QtOrientation(std::int32_t orientation) {
  return orientation == 1 ? QPageLayout::Landscape : QPageLayout::Portrait;
}

} // namespace

TPlatformPrinter::TPlatformPrinter() = default;

TPlatformPrinter::~TPlatformPrinter() {
  DropDocument();
}

// Fills a local list and moves it into FPrinters at the end, so an exception on the way leaves
// FPrinters as it was.
void TPlatformPrinter::Enumerate() {
  std::vector<TPlatformPrinterEntry> entries;
  for (const TCupsQueue& queue : EnumerateCupsQueues()) {
    TPlatformPrinterEntry entry;
    entry.Title = queue.Title;
    entry.Device = queue.Title;
    entry.Queue = queue.Queue;
    entry.State = queue.State;
    TDPI current;
    ReadResolutions(queue.Queue, entry.DPIs, current);
    if (!entry.DPIs.empty()) {
      entry.DPIIndex = 0;
      entry.SelectDPI(current.x, current.y);
    }
    entries.push_back(std::move(entry));
  }
  FPrinters = std::move(entries);
}

const std::vector<TPlatformPrinterEntry>& TPlatformPrinter::Printers() {
  if (!FPrinters) Enumerate();
  return *FPrinters;
}

// The call to Printers() is there for its effect: it loads the list, which makes the FPrinters
// accesses after it valid.
TPlatformPrinterEntry& TPlatformPrinter::Printer(int index) {
  Printers();
  if (index < 0 || index >= static_cast<int>(FPrinters->size()))
    throw tolvik::Exception("Printer index out of range");
  return (*FPrinters)[static_cast<std::size_t>(index)];
}

// Destroys the list, so references obtained earlier from Printers(), Printer() or ActivePrinter()
// must not be used afterwards. The chosen printer is forgotten too, since an index means nothing
// in a new list; the next HasActivePrinter falls back to the default queue.
void TPlatformPrinter::Refresh() {
  FPrinters.reset();
  FActive = -1;
}

// Keeps a chosen index while it is within the list; otherwise it looks for the default CUPS queue
// and adopts the entry with the same queue name. Without such an entry FActive stays -1, which
// ActiveIndex turns into an exception.
bool TPlatformPrinter::HasActivePrinter() {
  if (FActive >= 0 && FActive < Count()) return true;
  FActive = -1;
  for (const TCupsQueue& queue : EnumerateCupsQueues()) {
    if (!queue.IsDefault) continue;
    for (int i = 0; i < Count(); ++i)
      if (Printer(i).Queue == queue.Queue) FActive = i;
  }
  return FActive >= 0;
}

TPlatformPrinterEntry& TPlatformPrinter::ActivePrinter() {
  return Printer(ActiveIndex());
}

int TPlatformPrinter::ActiveIndex() {
  if (!HasActivePrinter()) throw tolvik::Exception(kNoDefaultPrinter);
  return FActive;
}

void TPlatformPrinter::SetActivePrinter(int index) {
  if (Printing()) throw tolvik::Exception(kPrintingInProgress);
  // Called for its range check: a bad index throws here, before FActive changes.
  Printer(index);
  FActive = index;
}

namespace {

// A negative index stands for the system's default printer; an index past the end of the list
// raises the exception of Printer().
QPrinterInfo QtPrinterOf(TPlatformPrinter& printer, int index) {
  if (index < 0) return QPrinterInfo::defaultPrinter();
  return QPrinterInfo::printerInfo(QString::fromStdString(printer.Printer(index).Queue));
}

} // namespace

std::int32_t TPlatformPrinter::DefaultPaperCode(int index) {
  const QPrinterInfo info = QtPrinterOf(*this, index);
  if (info.isNull()) return 0;
  return info.defaultPageSize().windowsId();
}

TPaperList TPlatformPrinter::PaperList(int index) {
  const QPrinterInfo info = QtPrinterOf(*this, index);
  const auto sizes = info.isNull() ? QList<QPageSize>{} : info.supportedPageSizes();
  tolvik::LogMessage(tolvik::Format("Papers of Device: %s", info.printerName().toUtf8().data()));
  TPaperList list;
  for (const QPageSize& size : sizes)
    list.emplace_back(size.name().toStdString(), size.windowsId());
  return list;
}

// Refills the one cached QPrinter on each call, so changes to the active printer, orientation,
// copies or title take effect at the next measurement or BeginDoc.
QPrinter& TPlatformPrinter::PreparedPrinter() {
  TPlatformPrinterEntry& active = ActivePrinter();
  if (FPrinter == nullptr) FPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
  QPrinter& printer = *FPrinter;
  printer.setPrinterName(QString::fromStdString(active.Queue));
  const TDPI dpi = active.CurrentDPI();
  // QPrinter has a single resolution, so the horizontal one decides: 600 x 1200 is set as 600.
  if (dpi.x > 0) printer.setResolution(dpi.x);
  const std::int32_t paper = GetActivePrinterPageSize(*this);
  if (paper > 0) {
    const QPageSize size(QPageSize::id(paper));
    if (size.isValid()) printer.setPageSize(size);
  }
  printer.setPageOrientation(QtOrientation(Orientation));
  printer.setCopyCount(Copies);
  printer.setDocName(QString::fromStdString(Title));
  return printer;
}

int TPlatformPrinter::PageWidth() {
  // An open document is measured by its own page, which later changes to the settings do not
  // touch.
  if (Printing()) return FDocument->width();
  return PreparedPrinter().width();
}

int TPlatformPrinter::PageHeight() {
  if (Printing()) return FDocument->height();
  return PreparedPrinter().height();
}

void TPlatformPrinter::BeginDoc(const std::string& documentFile) {
  if (Printing()) throw tolvik::Exception(kPrintingInProgress);
  QPrinter& printer = PreparedPrinter();
  const std::string device = ActivePrinter().Device;

  // The file is made new and owner-only before Qt writes into it.
  const QString path = QString::fromStdString(documentFile);
  QFile file(path);
  // NewOnly makes the open fail when the name already exists, so an existing file is neither
  // emptied nor removed by the guard below, which is set up only after this succeeded.
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw tolvik::Exception("Printer is not ready: cannot make " + documentFile + ": " +
                            file.errorString().toStdString());
  file.close();
  // From here on a failure takes the new file with it.
  struct TRemoveUnlessKept {
    std::string Path;
    bool Keep = false;
    // The guard is declared before the document and the painter, so on an exception it is
    // destroyed after them and removes the file once nothing writes to it any more.
    ~TRemoveUnlessKept() {
      std::error_code ignored;
      if (!Keep) std::filesystem::remove(Path, ignored);
    }
  } made{documentFile};

  // The same page as the printer's: paper, orientation, margins and resolution.
  auto document = std::make_unique<QPrinter>(QPrinter::HighResolution);
  document->setOutputFormat(QPrinter::PdfFormat);
  document->setOutputFileName(path);
  document->setResolution(printer.resolution());
  document->setFullPage(printer.fullPage());
  document->setPageLayout(printer.pageLayout());
  document->setDocName(printer.docName());
  auto painter = std::make_unique<QPainter>();
  if (!painter->begin(document.get())) throw tolvik::Exception("Printer is not ready");

  // The job options Qt's own CUPS printing gives: the paper, and the copies, collated.
  FDocumentOptions = {{"media", printer.pageLayout().pageSize().key().toStdString()}};
  // The PDF holds the pages once and CUPS multiplies them. Copies = 3 with collation gives media,
  // copies=3 and Collate=True; a single copy gives media alone.
  if (Copies > 1) {
    FDocumentOptions.emplace_back("copies", std::to_string(Copies));
    if (printer.collateCopies()) FDocumentOptions.emplace_back("Collate", "True");
  }
  FDocumentPrinter = device;
  FDocumentTitle = Title;
  FDocumentFile = documentFile;
  // This move makes Printing() true, so it comes after the steps that can throw; a failed BeginDoc
  // leaves no document open.
  FDocument = std::move(document);
  FPainter = std::move(painter);
  made.Keep = true;
}

QPainter& TPlatformPrinter::Canvas() {
  if (!Printing()) throw tolvik::Exception("Printer is not printing");
  if (FPainter == nullptr) throw tolvik::Exception("The document is complete: end or abort it");
  return *FPainter;
}

void TPlatformPrinter::EndDoc() {
  if (!Printing()) return;
  if (FPainter != nullptr) {
    // Taking the painter out of FPainter marks the page as finished: an EndDoc repeated after a
    // refused submission skips this block and sends the same file again.
    auto painter = std::move(FPainter);
    if (!painter->end()) {
      // The path is copied first because DropDocument destroys FDocument.
      const std::string path = FDocument->outputFileName().toStdString();
      DropDocument();
      throw tolvik::Exception("The document could not be written to " + path);
    }
  }
  // An exception from here skips DropDocument, so file, title and options remain for another
  // EndDoc, and BeginDoc is refused until that succeeds or Abort is called.
  SubmitPdfFile(FDocumentPrinter, FDocument->outputFileName().toStdString(), FDocumentTitle,
                FDocumentOptions);
  DropDocument();
}

void TPlatformPrinter::Abort() {
  DropDocument();
}

// Works with no document open as well, as the destructor and Abort need: the resets do nothing
// then and an empty FDocumentFile skips the removal.
void TPlatformPrinter::DropDocument() {
  // The painter finishes the file, which is then deleted.
  FPainter.reset();
  // The painter draws on this object, so it has to be gone before its device is.
  FDocument.reset();
  if (!FDocumentFile.empty()) {
    std::error_code ignored;
    std::filesystem::remove(FDocumentFile, ignored);
    FDocumentFile.clear();
  }
  FDocumentOptions.clear();
}

TPlatformPrinter& PlatformPrinter() {
  return CurrentCupsBackend().Printer();
}

} // namespace solvanta::print
