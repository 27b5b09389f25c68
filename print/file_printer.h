// The file printer: prints whole XPS and PDF documents on a printer of this machine. The print jobs
// call it through this small interface, so that another platform can put its own printing server
// behind the same three methods. An XPS document is rendered to PDF by the renderer program
// beside the plug-in (Solvanta.Channels.Print.XpsRender), run as a child process under memory and
// time limits, and the PDF is submitted to CUPS; a PDF document is submitted as it is.
#pragma once

#include "print/cups/cups_job.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace solvanta::print {

class IFilePrinter {
public:
  virtual ~IFilePrinter() = default;
  // True when the document was handed to the printer's queue under docName. With
  // waitAndDeleteFile the call returns once CUPS has the whole job (or the bounded wait for it
  // ended) and, on success, deletes the file; a file that could not be printed stays where it is.
  // False gives the reason in LastError. Nothing is raised.
  virtual bool PrintXPSFile(const std::string& printerName, const std::string& filePath,
                            const std::string& docName, bool waitAndDeleteFile) = 0;
  virtual bool PrintPDFFile(const std::string& printerName, const std::string& filePath,
                            const std::string& docName, bool waitAndDeleteFile) = 0;
  // Text of the calling thread's last failure, one a user can act on ("XPS document is damaged: ...", "printer X
  // refused the job: ..."); empty after a success.
  virtual std::string LastError() = 0;
};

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
