// The printer object the plug-in prints and answers queries with, one per back-end (its run): the
// list of printers, the active printer, and the document settings and state of the one document it
// can have open. It stands on CUPS for the list and on Qt's QPrinter for documents.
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

#include "print/print_backend.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QPrinter;
class QPainter;

namespace solvanta::print {

class TPlatformPrinter : public IPrinterObject {
public:
  TPlatformPrinter();
  ~TPlatformPrinter();
  TPlatformPrinter(const TPlatformPrinter&) = delete;
  TPlatformPrinter& operator=(const TPlatformPrinter&) = delete;

  // IPrinterObject.
  const std::vector<TPlatformPrinterEntry>& Printers() override;
  TPlatformPrinterEntry& Printer(int index) override;
  void Refresh() override;
  bool HasActivePrinter() override;
  TPlatformPrinterEntry& ActivePrinter() override;
  int ActiveIndex() override;
  void SetActivePrinter(int index) override;
  // Qt's default page size of the queue, as its Windows code.
  std::int32_t DefaultPaperCode(int index) override;
  // Qt's page sizes of the queue, named as Qt names them.
  TPaperList PaperList(int index) override;

  // Printable page of the active printer in device pixels, with its current resolution, paper
  // and the orientation.
  int PageWidth();
  int PageHeight();

  // The one open document: open from BeginDoc until EndDoc handed it to the printer or Abort
  // dropped it.
  bool Printing() const override { return FDocument != nullptr; }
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

// The printer object of the running plug-in's back-end (cups_backend.h), used under the plug-in
// lock; a plug-in that finished and starts again has a new one.
TPlatformPrinter& PlatformPrinter();

} // namespace solvanta::print
