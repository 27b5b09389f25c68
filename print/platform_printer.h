// The process-wide printer object the plug-in prints and answers queries with: the list of
// printers, the active printer, and the document settings and state of the one document it can
// have open. It stands on CUPS for the list and on Qt's QPrinter for documents.
//
// A document is drawn into a PDF file of its own, made new and owner-only at the name its caller
// gives (in the plug-in's private folder), and only EndDoc hands that file to the printer's CUPS
// queue; Abort deletes it, so an aborted document never reaches the printer. (Qt's own CUPS
// printing submits whatever was drawn as soon as painting ends and cannot cancel it.)
//
// The list holds one entry per CUPS queue with title and device name equal to the printer's name
// (the UNC form for a network printer) and empty driver and port, as the Windows spooler's short
// enumeration gives them; drivers are looked up with GetDriverOfPrinter. Not thread-safe: the
// plug-in serialises its users.
#pragma once

#include "print/messages.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QPrinter;
class QPainter;

namespace solvanta::print {

struct TPlatformPrinterEntry {
  std::string Title;
  std::string Device;
  std::string Driver; // empty, see above
  std::string Port;   // empty, see above
  std::string Queue;  // the CUPS queue behind it
  std::vector<TDPI> DPIs;
  int DPIIndex = -1;          // current resolution in DPIs; -1 when the printer has none
  std::int32_t PaperCode = 0; // paper chosen in this process; 0: the printer's default paper
  TDPI CurrentDPI() const { return DPIIndex >= 0 ? DPIs[DPIIndex] : TDPI{}; }
  // Selects the resolution (x, y) when the printer offers it; otherwise nothing changes.
  void SelectDPI(std::int32_t x, std::int32_t y);
};

inline constexpr const char* kPrintingInProgress = "Printing in progress";
inline constexpr const char* kNoDefaultPrinter = "There is no default printer currently selected";

class TPlatformPrinter {
public:
  TPlatformPrinter();
  ~TPlatformPrinter();
  TPlatformPrinter(const TPlatformPrinter&) = delete;
  TPlatformPrinter& operator=(const TPlatformPrinter&) = delete;

  // The list, enumerated on first use after construction or Refresh.
  const std::vector<TPlatformPrinterEntry>& Printers();
  TPlatformPrinterEntry& Printer(int index);
  int Count() { return static_cast<int>(Printers().size()); }
  // Drops the list and the active printer; the next use enumerates again.
  void Refresh();

  // Whether there is an active printer, making the default printer active when none is.
  bool HasActivePrinter();
  // The active printer; with none, the default printer becomes active. Raises "There is no
  // default printer currently selected" when there is no default printer either.
  TPlatformPrinterEntry& ActivePrinter();
  int ActiveIndex();
  // Raises "Printing in progress" while a document is open.
  void SetActivePrinter(int index);

  // Document settings.
  std::string Title;
  std::int32_t Orientation = 0; // 0 portrait, 1 landscape
  std::int32_t Copies = 1;

  // Printable page of the active printer in device pixels, with its current resolution, paper
  // and the orientation.
  int PageWidth();
  int PageHeight();

  // The one open document: open from BeginDoc until EndDoc handed it to the printer or Abort
  // dropped it.
  bool Printing() const { return FDocument != nullptr; }
  // Opens a document on the active printer with its resolution and paper and the orientation,
  // copies and title set now, drawn into a new file at documentFile. Raises "Printing in
  // progress" while one is open and "Printer is not ready: ..." when the file cannot be made (a
  // file that has the name already is not taken over).
  void BeginDoc(const std::string& documentFile);
  // The open document's page; raises "Printer is not printing" without one, and "The document
  // is complete: end or abort it" once an EndDoc has finished its page.
  QPainter& Canvas();
  // Submits the document to the CUPS queue of the printer it was begun on and deletes its file.
  // When CUPS does not take it, raises std::runtime_error with the reason and keeps the document
  // open, so that another EndDoc submits it again or Abort drops it.
  void EndDoc();
  // Drops the document and its file; nothing reaches the printer.
  void Abort();

private:
  void Enumerate();
  QPrinter& PreparedPrinter();
  // Forgets the open document and deletes its file.
  void DropDocument();

  std::optional<std::vector<TPlatformPrinterEntry>> FPrinters;
  int FActive = -1;
  std::unique_ptr<QPrinter> FPrinter; // the active printer's settings and page
  // The open document: its file, the PDF printer drawing into it, the painter while the page is
  // being drawn, and the printer and job options it goes to.
  std::string FDocumentFile;
  std::unique_ptr<QPrinter> FDocument;
  std::unique_ptr<QPainter> FPainter;
  std::string FDocumentPrinter;
  std::string FDocumentTitle;
  std::vector<std::pair<std::string, std::string>> FDocumentOptions;
};

// The plug-in's printer object, made on first use.
TPlatformPrinter& PlatformPrinter();

} // namespace solvanta::print
