// What the print plug-in needs from the printing system of the machine, behind one small table of
// operations: on Linux CUPS with Qt (print/cups/), on Windows the spooler with WIC and GDI. The
// plug-in's logic (messages, dispatch, jobs, configuration, queries) talks to printers only
// through this, so that it builds the same on both systems.
//
// Raw jobs and bitmap pages are objects: the back-end hands one out when the job begins and the
// job owns it until it ends. Failures the sender should read come back as values or as
// exceptions with a text a user can act on; the plug-in turns them into error replies.
#pragma once

#include "print/messages.h"
#include "solvanta/channels.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace solvanta::print {

// Where an image of w x h pixels is drawn on a page of pw x ph device pixels: fitted to the page
// width, or to the page height when it is too tall, keeping its aspect ratio, anchored top-left.
// Rounding is to nearest, ties to even. Gives (width, height).
std::pair<int, int> FitToPage(int w, int h, int pw, int ph);

// The file printer: prints whole XPS and PDF documents on a printer of this machine, the three
// methods of the Windows file printer component.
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
  // Text of the calling thread's last failure, one a user can act on ("XPS document is damaged:
  // ...", "printer X refused the job: ..."); empty after a success.
  virtual std::string LastError() = 0;
};

// One printer as the printer object lists it: title and device name equal to the printer's name
// (the UNC form for a network printer) and empty driver and port, as the Windows spooler's short
// enumeration gives them (drivers are looked up with IPrintBackend::DriverOf).
struct TPlatformPrinterEntry {
  std::string Title;
  std::string Device;
  std::string Driver; // empty, see above
  std::string Port;   // empty, see above
  std::string Queue;  // the system's own name of the printer (the CUPS queue, the spooler name)
  std::vector<TDPI> DPIs;
  int DPIIndex = -1;          // current resolution in DPIs; -1 when the printer has none
  std::int32_t PaperCode = 0; // paper chosen in this process; 0: the printer's default paper
  TDPI CurrentDPI() const { return DPIIndex >= 0 ? DPIs[DPIIndex] : TDPI{}; }
  // Selects the resolution (x, y) when the printer offers it; otherwise nothing changes.
  void SelectDPI(std::int32_t x, std::int32_t y);
};

inline constexpr const char* kPrintingInProgress = "Printing in progress";
inline constexpr const char* kNoDefaultPrinter = "There is no default printer currently selected";
// What a raw job is told when its printer cannot be opened.
inline constexpr const char* kPrinterCouldNotOpen = "The Printer could not opened.";

// Papers as (name, Windows paper size code): 1 Letter, 9 A4, ...
using TPaperList = std::vector<std::pair<std::string, std::int32_t>>;

// The printer object of the machine (the UI framework's printer object of the Windows plug-in):
// the printers, the active one, the document settings, and whether its one bitmap document is
// open. Not thread-safe: the plug-in serialises its users.
class IPrinterObject {
public:
  virtual ~IPrinterObject() = default;
  // The list, enumerated on first use and after Refresh.
  virtual const std::vector<TPlatformPrinterEntry>& Printers() = 0;
  // Raises "Printer index out of range".
  virtual TPlatformPrinterEntry& Printer(int index) = 0;
  int Count() { return static_cast<int>(Printers().size()); }
  // Drops the list and the active printer; the next use enumerates again.
  virtual void Refresh() = 0;
  // Whether there is an active printer, making the default printer active when none is.
  virtual bool HasActivePrinter() = 0;
  // The active printer; with none, the default printer becomes active. Raises "There is no
  // default printer currently selected" when there is no default printer either.
  virtual TPlatformPrinterEntry& ActivePrinter() = 0;
  virtual int ActiveIndex() = 0;
  // Raises "Printing in progress" while a document is open.
  virtual void SetActivePrinter(int index) = 0;
  virtual bool Printing() const = 0;
  // The default paper of the printer at index (-1: the default printer), 0 when unknown.
  virtual std::int32_t DefaultPaperCode(int index) = 0;
  // The papers the printer at index offers (-1: the default printer); empty when unknown.
  virtual TPaperList PaperList(int index) = 0;

  // Document settings.
  std::string Title;
  std::int32_t Orientation = 0; // 0 portrait, 1 landscape
  std::int32_t Copies = 1;
};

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
  virtual IPrinterObject& PrinterObject() = 0;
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
  // Opens the one bitmap document of the printer object on its active printer, with its paper,
  // resolution and document settings, drawn into documentFile (made new). Raises "Printing in
  // progress" while one is open.
  virtual std::unique_ptr<IBitmapPage> BeginBitmapPage(const std::string& title,
                                                       const std::string& documentFile) = 0;
  // Whether the printer object has a bitmap document open.
  virtual bool BitmapPrinting() = 0;
  // Drops an open bitmap document that no job holds any more.
  virtual void AbortBitmapPage() = 0;

  // Cancels the jobs a run that ended in the middle of them left at the printers, as noted in its
  // leftover job folder. Gives how many were cancelled.
  virtual int CancelLeftoverJobs(const std::string& folder) = 0;

  // --- the print dialog ---
  // Queues the print dialog for the request of that channel; false when none can be shown (the
  // request is answered at once then).
  virtual bool ShowPrintDialog(VC_HANDLE manager, std::int32_t handle) = 0;
  virtual void CancelPrintDialog() = 0;
};

// This machine's back-end (CUPS and Qt on Linux).
std::unique_ptr<IPrintBackend> NewSystemPrintBackend();

} // namespace solvanta::print
