/*
 * Turns XPS into PDF by drawing each page with libgxps onto a cairo PDF surface whose bytes leave
 * through a callback. Render does the conversion without knowing the destination: one entry point
 * hands it a callback that appends to a string, the other a callback that writes to an open file.
 * Failures in the page loop are noted as text first, so that the cairo objects are released before
 * an exception is thrown.
 */
#include "print/xps_render.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <libgxps/gxps.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace solvanta::print {

namespace {

// Owns one GObject reference and drops it at scope end; copying is deleted because two owners
// would unref twice.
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

// GLib expects the error pointer to be null when a call starts, so each fallible call below gets a
// fresh one.
struct TGError {
  GError* Ptr = nullptr;
  ~TGError() {
    if (Ptr != nullptr) g_error_free(Ptr);
  }
  std::string Text() const { return Ptr != nullptr ? Ptr->message : "unknown error"; }
};

// XPS sizes are in 1/96 inch, PDF sizes in points (1/72 inch).
constexpr double kPointsPerXpsUnit = 72.0 / 96.0;

// Renders into a PDF surface whose bytes go to `write`.
void Render(const std::string& path, cairo_write_func_t write, void* closure) {
  const std::string damaged = "XPS document is damaged: ";
  TGObject<GFile> file(g_file_new_for_path(path.c_str()));
  TGError error;
  TGObject<GXPSFile> xps(gxps_file_new(file.Ptr, &error.Ptr));
  if (xps.Ptr == nullptr) throw std::runtime_error(damaged + error.Text());
  const guint documents = gxps_file_get_n_documents(xps.Ptr);
  if (documents == 0) throw std::runtime_error(damaged + "it holds no document");

  // The size here is only a start value: every page sets its own before it is drawn.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(write, closure, 612, 792);
  cairo_t* cr = cairo_create(surface);
  std::string failure;
  guint pages = 0;
  // Cairo reports a failed allocation as a status of the context or the surface and carries on
  // as a no-op: it is checked after every page, so that a page that could not be drawn is never
  // printed as blank.
  bool outOfMemory = false;
  // Keeps the first reason only; later calls still return true but do not overwrite it.
  const auto failed = [&] {
    const cairo_status_t status =
        cairo_status(cr) != CAIRO_STATUS_SUCCESS ? cairo_status(cr) : cairo_surface_status(surface);
    if (status == CAIRO_STATUS_NO_MEMORY) outOfMemory = true;
    if (status != CAIRO_STATUS_SUCCESS && failure.empty())
      failure =
          std::string("XPS document cannot be converted to PDF: ") + cairo_status_to_string(status);
    return status != CAIRO_STATUS_SUCCESS;
  };
  // A break in the page loop leaves that loop only; the test of failure here stops the remaining
  // documents.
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
      // Must come before any drawing on the page. A page of 816 x 1056 units becomes 612 x 792
      // points.
      cairo_pdf_surface_set_size(surface, width * kPointsPerXpsUnit, height * kPointsPerXpsUnit);
      // Without the save and restore the scale would build up: 0.75 on the first page, 0.5625 on
      // the second.
      cairo_save(cr);
      cairo_scale(cr, kPointsPerXpsUnit, kPointsPerXpsUnit);
      TGError renderError;
      const bool rendered = gxps_page_render(page.Ptr, cr, &renderError.Ptr);
      cairo_restore(cr);
      if (!rendered) {
        failure = damaged + renderError.Text();
        break;
      }
      if (failed()) break;
      cairo_show_page(cr);
      if (failed()) break;
      ++pages;
    }
  }
  if (failure.empty() && pages == 0) failure = damaged + "it has no page";
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF through the callback, even after a failure, so the
  // closure must still be alive and the status is read only afterwards.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status == CAIRO_STATUS_NO_MEMORY) outOfMemory = true;
  // Memory exhaustion wins over a noted failure, since callers tell it apart by its type.
  if (outOfMemory) throw TXpsOutOfMemory();
  if (!failure.empty()) throw std::runtime_error(failure);
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("XPS document cannot be converted to PDF: ") +
                             cairo_status_to_string(status));
}

cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  // No exception may cross cairo's C code.
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

struct TOutput {
  std::FILE* File = nullptr;
  int Error = 0;
};

cairo_status_t AppendToFile(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<TOutput*>(closure);
  // Once a write has failed, nothing more is written and the first error number stays.
  if (out->Error != 0) return CAIRO_STATUS_WRITE_ERROR;
  if (std::fwrite(data, 1, length, out->File) != length) {
    // Error must end up non-zero, as that is what marks a failed write.
    out->Error = errno != 0 ? errno : EIO;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

} // namespace

std::string RenderXpsToPdf(const std::string& path) {
  std::string pdf;
  Render(path, AppendToString, &pdf);
  return pdf;
}

void RenderXpsToPdfFile(const std::string& path, const std::string& pdfPath) {
  struct TCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // Opening empties an existing file before the XPS is read, so the content counts only when this
  // function returns normally.
  std::unique_ptr<std::FILE, TCloser> file(std::fopen(pdfPath.c_str(), "wb"));
  const auto cannotWrite = [&](int error) {
    return std::runtime_error("cannot write the PDF file \"" + pdfPath +
                              "\": " + std::strerror(error));
  };
  if (!file) throw cannotWrite(errno);
  TOutput out{file.get()};
  try {
    Render(path, AppendToFile, &out);
  } catch (const TXpsOutOfMemory&) {
    throw;
  } catch (...) {
    // The stored errno gives a more exact reason than cairo's general write status.
    if (out.Error != 0) throw cannotWrite(out.Error);
    throw;
  }
  if (std::fflush(file.get()) != 0) throw cannotWrite(errno);
  // Closing can still report a write error; release() keeps the deleter from closing the file
  // again.
  if (std::fclose(file.release()) != 0) throw cannotWrite(errno);
}

} // namespace solvanta::print
