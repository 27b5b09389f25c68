// What the print plug-in needs from the printing system of the machine, behind one small table of
// operations: on Linux CUPS with Qt (print/cups/), on Windows the spooler with WIC and GDI. The
// plug-in's logic (messages, dispatch, jobs, configuration, queries) talks to printers only
// through this, so that it builds the same on both systems.
//
// Raw jobs and bitmap pages are objects: the back-end hands one out when the job begins and the
// job owns it until it ends. Failures the sender should read come back as values or as
// exceptions with a text a user can act on; the plug-in turns them into error replies.
#pragma once

#include "print/file_printer.h"
#include "solvanta/channels.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace solvanta::print {

// Where an image of w x h pixels is drawn on a page of pw x ph device pixels: fitted to the page
// width, or to the page height when it is too tall, keeping its aspect ratio, anchored top-left.
// Rounding is to nearest, ties to even. Gives (width, height).
std::pair<int, int> FitToPage(int w, int h, int pw, int ph);

// One raw document on a printer's queue, streamed while its data arrives.
class IRawPrintJob {
public:
  virtual ~IRawPrintJob() = default;
  // True when the printer took every byte; otherwise Reason() tells why.
  virtual bool Write(const void* bytes, std::size_t size) = 0;
  // Ends the document: it prints. False (Reason()) when the printer did not accept it.
  virtual bool End() = 0;
  // Drops the document and cancels its job.
  virtual void Abort() = 0;
  virtual std::string Reason() = 0;
};

// The one page of a bitmap document, drawn by the printer object of the machine into a file of
// its own and handed to the printer only at End.
class IBitmapPage {
public:
  virtual ~IBitmapPage() = default;
  // Decodes the image (any format the system reads) after reading its size from its header, and
  // draws it fitted to the printable area (FitToPage). Raises, with a text that says what is
  // wrong, for an image beyond maxPixels, a damaged header or bytes no reader knows; nothing is
  // drawn then.
  virtual void DrawImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) = 0;
  // Hands the document to the printer. Raises with the printer's reason when it does not take
  // it; the document stays open then (another End submits it again, Abort drops it).
  virtual void End() = 0;
  // Drops the document; nothing reaches the printer.
  virtual void Abort() = 0;
};

class IPrintBackend {
public:
  virtual ~IPrintBackend() = default;

  // --- printers ---
  // The driver of a printer; raises for a printer that cannot be found.
  virtual std::string DriverOf(const std::string& printerName) = 0;
  // Whether a raw document could be begun on the printer: false for an empty name; raises "The
  // Printer could not opened." for a printer that cannot be found.
  virtual bool RawPrinterExists(const std::string& printerName) = 0;

  // --- raw jobs ---
  // Null when the printer refuses the job (or the name is empty); raises "The Printer could not
  // opened." for a printer that cannot be found.
  virtual std::unique_ptr<IRawPrintJob> BeginRawJob(const std::string& printerName,
                                                    const std::string& title) = 0;
  // Raw documents streaming now.
  virtual std::size_t StreamingRawJobs() = 0;
  // Sends a whole file raw, streamed in pieces. False (Reason of the printer in reason) when the
  // printer refuses it; raises as BeginRawJob does.
  virtual bool PrintRawFile(const std::string& file, const std::string& printerName,
                            const std::string& title, std::string& reason) = 0;

  // --- whole documents (PDF submission, XPS rendered to PDF) ---
  // The back-end's own file printer, made on first use. Safe to call from several threads: whole
  // documents are printed without the plug-in lock.
  virtual IFilePrinter& FilePrinter() = 0;

  // --- the bitmap page ---
  // Opens the one bitmap document of the machine's printer object on its active printer, drawn
  // into documentFile (made new). Raises "Printing in progress" while one is open.
  virtual std::unique_ptr<IBitmapPage> BeginBitmapPage(const std::string& title,
                                                       const std::string& documentFile) = 0;
  // Whether the printer object has a bitmap document open.
  virtual bool BitmapPrinting() = 0;
  // Drops an open bitmap document that no job holds any more.
  virtual void AbortBitmapPage() = 0;

  // --- the print dialog ---
  // Queues the print dialog for the request of that channel; false when none can be shown (the
  // request is answered at once then).
  virtual bool ShowPrintDialog(VC_HANDLE manager, std::int32_t handle) = 0;
  virtual void CancelPrintDialog() = 0;
};

// This machine's back-end (CUPS and Qt on Linux).
std::unique_ptr<IPrintBackend> NewSystemPrintBackend();

} // namespace solvanta::print
