// XPS documents rendered to PDF with libgxps and cairo. Only the renderer program
// (Solvanta.Channels.Print.XpsRender) links this: a hostile document may ask for any amount of
// memory and time, so the plug-in never renders in its host's process but runs that program under
// limits and reads how it ended.
#pragma once

#include <stdexcept>
#include <string>

namespace solvanta::print {

// Exit codes of the renderer program; any other failure exits with kXpsRenderFailed and its
// reason as one line on standard error.
constexpr int kXpsRenderDone = 0;
constexpr int kXpsRenderFailed = 1;
constexpr int kXpsRenderUsage = 2;
// An allocation failed: the document needs more memory than the program may have.
constexpr int kXpsRenderNoMemory = 12;

// Raised when the renderer runs out of memory; the program turns it into kXpsRenderNoMemory.
struct TXpsOutOfMemory : std::runtime_error {
  TXpsOutOfMemory() : std::runtime_error("XPS document needs more memory than allowed") {}
};

// Every page of every document of the XPS file rendered into one PDF (XPS units of 1/96 inch
// become points), held in memory. Raises std::runtime_error "XPS document is damaged: ..." for a
// file that cannot be read as XPS, TXpsOutOfMemory when memory runs out.
std::string RenderXpsToPdf(const std::string& path);

// The same written to the file at pdfPath (which is replaced). Raises as above, and
// std::runtime_error naming the file when it cannot be written.
void RenderXpsToPdfFile(const std::string& path, const std::string& pdfPath);

} // namespace solvanta::print
