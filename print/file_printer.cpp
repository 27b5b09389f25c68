#include "print/file_printer.h"

#include "print/printer_helpers.h"
#include "runtime/log.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <libgxps/gxps.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace solvanta::print {

namespace {

// How long a silent CUPS server is waited for, at connection and at every read or write.
constexpr int kCupsTimeoutMs = 30000;
// The PDF end-of-file marker must be in the last kilobyte of a complete PDF file.
constexpr std::size_t kEofWindow = 1024;
constexpr std::size_t kChunk = 64 * 1024;

// A failure whose text goes to LastError as it is.
struct TFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string CupsErrorText() {
  const char* text = cupsLastErrorString();
  return text != nullptr && *text != '\0' ? text : "no answer from the print server";
}

// Feeds the document's bytes to a sink in pieces; false from the sink stops it.
class IDocumentSource {
public:
  virtual ~IDocumentSource() = default;
  virtual bool Send(http_t* http) = 0;
};

class TFileSource : public IDocumentSource {
public:
  explicit TFileSource(const std::string& path) : FPath(path) {}
  bool Send(http_t* http) override {
    std::ifstream file(FPath, std::ios::binary);
    if (!file) throw TFailure("cannot read the file \"" + FPath + "\"");
    std::array<char, kChunk> buffer{};
    while (file) {
      file.read(buffer.data(), buffer.size());
      const auto n = static_cast<std::size_t>(file.gcount());
      if (n > 0 && cupsWriteRequestData(http, buffer.data(), n) != HTTP_STATUS_CONTINUE)
        return false;
    }
    if (file.bad()) throw TFailure("cannot read the file \"" + FPath + "\"");
    return true;
  }

private:
  std::string FPath;
};

class TMemorySource : public IDocumentSource {
public:
  explicit TMemorySource(const std::string& bytes) : FBytes(bytes) {}
  bool Send(http_t* http) override {
    for (std::size_t at = 0; at < FBytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, FBytes.size() - at);
      if (cupsWriteRequestData(http, FBytes.data() + at, n) != HTTP_STATUS_CONTINUE) return false;
    }
    return true;
  }

private:
  const std::string& FBytes;
};

struct THttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};

// Submits one PDF document as a CUPS job on a connection of its own and returns once the server
// answered the end of the document, i.e. has the whole job. Raises TFailure.
void SubmitPdf(const std::string& printerName, const std::string& docName, IDocumentSource& source,
               const TCupsJobOptions& options = {}) {
  const std::string queue = CupsQueueOf(printerName);
  if (queue.empty()) throw TFailure("printer " + printerName + " was not found");
  const std::string refused = "printer " + printerName + " refused the job: ";
  std::unique_ptr<http_t, THttpCloser> http(httpConnect2(
      cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kCupsTimeoutMs, nullptr));
  if (!http) throw TFailure(refused + "the print server cannot be reached");
  // Without a callback a timeout ends the waiting read or write with an error.
  httpSetTimeout(http.get(), kCupsTimeoutMs / 1000.0, nullptr, nullptr);
  const std::string title = docName.empty() ? "Solvanta document" : docName;
  cups_option_t* cupsOptions = nullptr;
  int count = 0;
  for (const auto& [name, value] : options)
    count = cupsAddOption(name.c_str(), value.c_str(), count, &cupsOptions);
  const int job = cupsCreateJob(http.get(), queue.c_str(), title.c_str(), count, cupsOptions);
  cupsFreeOptions(count, cupsOptions);
  if (job <= 0) throw TFailure(refused + CupsErrorText());
  bool sent = false;
  try {
    sent = cupsStartDocument(http.get(), queue.c_str(), job, title.c_str(), CUPS_FORMAT_PDF, 1) ==
               HTTP_STATUS_CONTINUE &&
           source.Send(http.get());
  } catch (...) {
    http.reset();
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), job, 0);
    throw;
  }
  if (!sent || cupsFinishDocument(http.get(), queue.c_str()) != IPP_STATUS_OK) {
    const std::string reason = CupsErrorText();
    http.reset();
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), job, 0);
    throw TFailure(refused + reason);
  }
}

// A truncated or foreign file is refused before CUPS sees it: a complete PDF begins with "%PDF-"
// and has its end-of-file marker "%%EOF" in its last kilobyte.
void CheckPdfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TFailure("cannot read the file \"" + path + "\"");
  std::string head(5, '\0');
  file.read(head.data(), 5);
  if (file.gcount() != 5 || head != "%PDF-")
    throw TFailure("PDF document is damaged: it does not begin with %PDF-");
  file.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(file.tellg());
  const std::size_t from = size > kEofWindow ? size - kEofWindow : 0;
  std::string tail(size - from, '\0');
  file.seekg(static_cast<std::streamoff>(from));
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (tail.find("%%EOF") == std::string::npos)
    throw TFailure("PDF document is damaged: it has no end-of-file marker (it may be cut short)");
}

template <typename T> struct TGObject {
  T* Ptr = nullptr;
  TGObject() = default;
  explicit TGObject(T* p) : Ptr(p) {}
  ~TGObject() {
    if (Ptr != nullptr) g_object_unref(Ptr);
  }
  TGObject(const TGObject&) = delete;
  TGObject& operator=(const TGObject&) = delete;
};

struct TGError {
  GError* Ptr = nullptr;
  ~TGError() {
    if (Ptr != nullptr) g_error_free(Ptr);
  }
  std::string Text() const { return Ptr != nullptr ? Ptr->message : "unknown error"; }
};

cairo_status_t AppendPdf(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// XPS sizes are in 1/96 inch, PDF sizes in points (1/72 inch).
constexpr double kPointsPerXpsUnit = 72.0 / 96.0;

} // namespace

std::string RenderXpsToPdf(const std::string& path) {
  const std::string damaged = "XPS document is damaged: ";
  TGObject<GFile> file(g_file_new_for_path(path.c_str()));
  TGError error;
  TGObject<GXPSFile> xps(gxps_file_new(file.Ptr, &error.Ptr));
  if (xps.Ptr == nullptr) throw TFailure(damaged + error.Text());
  const guint documents = gxps_file_get_n_documents(xps.Ptr);
  if (documents == 0) throw TFailure(damaged + "it holds no document");

  std::string pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendPdf, &pdf, 612, 792);
  cairo_t* cr = cairo_create(surface);
  std::string failure;
  guint pages = 0;
  for (guint d = 0; d < documents && failure.empty(); ++d) {
    TGError docError;
    TGObject<GXPSDocument> doc(gxps_file_get_document(xps.Ptr, d, &docError.Ptr));
    if (doc.Ptr == nullptr) {
      failure = damaged + docError.Text();
      break;
    }
    const guint count = gxps_document_get_n_pages(doc.Ptr);
    for (guint p = 0; p < count; ++p) {
      TGError pageError;
      TGObject<GXPSPage> page(gxps_document_get_page(doc.Ptr, p, &pageError.Ptr));
      if (page.Ptr == nullptr) {
        failure = damaged + pageError.Text();
        break;
      }
      double width = 0, height = 0;
      gxps_page_get_size(page.Ptr, &width, &height);
      if (width <= 0 || height <= 0) {
        failure = damaged + "a page has no size";
        break;
      }
      cairo_pdf_surface_set_size(surface, width * kPointsPerXpsUnit, height * kPointsPerXpsUnit);
      cairo_save(cr);
      cairo_scale(cr, kPointsPerXpsUnit, kPointsPerXpsUnit);
      TGError renderError;
      const bool rendered = gxps_page_render(page.Ptr, cr, &renderError.Ptr);
      cairo_restore(cr);
      if (!rendered) {
        failure = damaged + renderError.Text();
        break;
      }
      cairo_show_page(cr);
      ++pages;
    }
  }
  if (failure.empty() && pages == 0) failure = damaged + "it has no page";
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (!failure.empty()) throw TFailure(failure);
  if (status != CAIRO_STATUS_SUCCESS)
    throw TFailure(std::string("XPS document cannot be converted to PDF: ") +
                   cairo_status_to_string(status));
  return pdf;
}

namespace {

class TCupsFilePrinter : public IFilePrinter {
public:
  bool PrintXPSFile(const std::string& printerName, const std::string& filePath,
                    const std::string& docName, bool waitAndDeleteFile) override {
    return Run("PrintXPSFile", filePath, waitAndDeleteFile, [&] {
      const std::string pdf = RenderXpsToPdf(filePath);
      TMemorySource source(pdf);
      SubmitPdf(printerName, docName, source);
    });
  }

  bool PrintPDFFile(const std::string& printerName, const std::string& filePath,
                    const std::string& docName, bool waitAndDeleteFile) override {
    return Run("PrintPDFFile", filePath, waitAndDeleteFile, [&] {
      CheckPdfFile(filePath);
      TFileSource source(filePath);
      SubmitPdf(printerName, docName, source);
    });
  }

  std::string LastError() override { return FLastError; }

private:
  template <typename F>
  bool Run(const char* method, const std::string& filePath, bool deleteFile, F&& print) {
    FLastError.clear();
    try {
      print();
    } catch (const std::exception& e) {
      FLastError = e.what();
    } catch (...) {
      FLastError = "unknown failure";
    }
    if (!FLastError.empty()) {
      tolvik::LogError(std::string("TXPSFilePrinter.") + method + ": " + FLastError);
      return false;
    }
    if (deleteFile) {
      std::error_code ignored;
      std::filesystem::remove(filePath, ignored);
    }
    return true;
  }

  std::string FLastError;
};

std::unique_ptr<IFilePrinter>& FilePrinterSlot() {
  static std::unique_ptr<IFilePrinter> printer;
  return printer;
}

} // namespace

void SubmitPdfFile(const std::string& printerName, const std::string& path,
                   const std::string& docName, const TCupsJobOptions& options) {
  TFileSource source(path);
  SubmitPdf(printerName, docName, source, options);
}

std::unique_ptr<IFilePrinter> NewCupsFilePrinter() {
  return std::make_unique<TCupsFilePrinter>();
}

IFilePrinter& GetXpsFilePrinter() {
  auto& slot = FilePrinterSlot();
  if (!slot) slot = NewCupsFilePrinter();
  return *slot;
}

void ReleaseXpsFilePrinter() {
  FilePrinterSlot().reset();
}

} // namespace solvanta::print
