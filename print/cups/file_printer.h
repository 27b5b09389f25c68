// The CUPS file printer (IFilePrinter, print_backend.h): prints whole XPS and PDF documents on a
// printer of this machine. An XPS document is rendered to PDF by the renderer program
// beside the plug-in (Solvanta.Channels.Print.XpsRender), run as a child process under memory and
// time limits, and the PDF is submitted to CUPS; a PDF document is submitted as it is.
#pragma once

#include "print/cups/cups_job.h"
#include "print/print_backend.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace solvanta::print {

// Submits the PDF file at path to the printer's CUPS queue as one job titled docName (an empty
// title becomes "Solvanta document") with the given job options, and returns once CUPS has the
// whole job; every wait on the server is bounded by 30 seconds. Raises std::runtime_error
// "printer <name> was not found" or "printer <name> refused the job: <CUPS reason>"; a job the
// server had begun is cancelled then. The file is left as it is.
void SubmitPdfFile(const std::string& printerName, const std::string& path,
                   const std::string& docName, const TCupsJobOptions& options = {});

// What rendering one XPS document may cost. A document past a bound is refused with a text that
// names it; the plug-in's own process never holds the document's pages.
struct TXpsRenderLimits {
  std::uint64_t MemoryBytes = std::uint64_t{1024} * 1024 * 1024;
  // Bounds both the processor time and the time from start to end.
  std::uint32_t Seconds = 120;
  // The renderer program; empty: PLATFORM_XPS_RENDER_PROGRAM in the plug-in's own folder.
  std::string Program;
};

// The CUPS file printer.
std::unique_ptr<IFilePrinter> NewCupsFilePrinter(const TXpsRenderLimits& limits = {});

} // namespace solvanta::print
