// Writes the sample document the demo prints: a PDF of three A4 pages with text, a picture made
// pixel by pixel, and a few vector shapes, so that what comes out of the printer shows at a glance
// whether text, images and drawings all made the trip.
//
//   solvanta-sample-document OUTPUT.pdf
#include <cairo-pdf.h>
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr double kWidth = 595; // A4 in points
constexpr double kHeight = 842;
// A font with PostScript glyph names, so that its text survives a printer that works in
// PostScript and can still be searched in the printed PDF.
constexpr const char* kFont = "Nimbus Sans";

void Text(cairo_t* cr, double x, double y, double size, const std::string& text) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
}

void Footer(cairo_t* cr, int page) {
  cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
  Text(cr, 72, kHeight - 48, 9,
       "Solvanta Channels sample document - page " + std::to_string(page) + " of 3");
}

void TitlePage(cairo_t* cr) {
  cairo_set_source_rgb(cr, 0.05, 0.25, 0.45);
  cairo_rectangle(cr, 0, 0, kWidth, 120);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  Text(cr, 72, 75, 28, "Solvanta Channels");
  cairo_set_source_rgb(cr, 0, 0, 0);
  Text(cr, 72, 180, 16, "Printed from the session on your own printer");
  const char* lines[] = {
      "This document was sent by solvanta-print, an application in the session,",
      "on the channel \"print\". Its packets went through the channel library, the",
      "gateway connector and a WebSocket link to the Agent on this machine, whose",
      "print plug-in handed the document to the printer you are reading it from.",
  };
  double y = 220;
  for (const char* line : lines) {
    Text(cr, 72, y, 11, line);
    y += 18;
  }
  Footer(cr, 1);
}

// A picture computed pixel by pixel: smooth colour waves, so that banding, missing rows or a
// wrong byte order are easy to see on paper.
void PicturePage(cairo_t* cr) {
  const int size = 400;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size, size);
  unsigned char* pixels = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  cairo_surface_flush(image);
  for (int y = 0; y < size; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(pixels + y * stride);
    for (int x = 0; x < size; ++x) {
      const double u = x / 40.0, v = y / 40.0;
      const double w =
          std::sin(u) + std::sin(v) + std::sin((u + v) / 2) + std::sin(std::sqrt(u * u + v * v));
      const auto channel = [w](double phase) {
        return static_cast<uint32_t>(127.5 + 127.5 * std::sin(w * 1.3 + phase));
      };
      row[x] = (channel(0) << 16) | (channel(2.1) << 8) | channel(4.2);
    }
  }
  cairo_surface_mark_dirty(image);
  cairo_set_source_rgb(cr, 0, 0, 0);
  Text(cr, 72, 100, 16, "A picture made pixel by pixel");
  cairo_set_source_surface(cr, image, (kWidth - size) / 2, 140);
  cairo_paint(cr);
  cairo_surface_destroy(image);
  Footer(cr, 2);
}

void ShapesPage(cairo_t* cr) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  Text(cr, 72, 100, 16, "Lines and shapes");
  for (int i = 0; i < 12; ++i) {
    cairo_set_line_width(cr, 0.5 + i * 0.5);
    cairo_set_source_rgb(cr, i / 12.0, 0.2, 1 - i / 12.0);
    cairo_move_to(cr, 72, 140 + i * 20);
    cairo_line_to(cr, kWidth - 72, 140 + i * 20);
    cairo_stroke(cr);
  }
  for (int i = 0; i < 5; ++i) {
    cairo_set_source_rgb(cr, 0.9 - i * 0.15, 0.5, i * 0.2);
    cairo_arc(cr, 120 + i * 90, 520, 35, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, 72, 600, kWidth - 144, 120);
  cairo_stroke(cr);
  Text(cr, 90, 660, 12, "If you can read this, the whole road works.");
  Footer(cr, 3);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.pdf\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_pdf_surface_create(argv[1], kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  void (*pages[])(cairo_t*) = {TitlePage, PicturePage, ShapesPage};
  for (auto* page : pages) {
    page(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1],
                 cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
