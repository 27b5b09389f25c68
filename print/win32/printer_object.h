// The printer object of the Windows back-end, one per back-end (its run): the spooler's printers,
// the active printer, the document settings, and the one bitmap document it can have open.
//
// A bitmap document is drawn with GDI on a device context of the active printer made with its
// paper, resolution, copies and orientation, and spooled into a file of its own (the output file
// of StartDocW) rather than to the printer; only End hands that file to the printer's queue as a
// raw document, so that an aborted document never reaches the printer and a document the queue
// refused can be submitted again. Not thread-safe: the plug-in serialises its users.
#pragma once

#include "print/print_backend.h"
#include "print/win32/spooler.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace solvanta::print::win32 {

class TWinPrinterObject : public IPrinterObject {
public:
  // A document handed to its printer is counted in `rawDocuments` while it goes (none: not
  // counted).
  explicit TWinPrinterObject(std::shared_ptr<TRawDocumentCount> rawDocuments = nullptr)
      : FRawDocuments(std::move(rawDocuments)) {}
  ~TWinPrinterObject() override;
  TWinPrinterObject(const TWinPrinterObject&) = delete;
  TWinPrinterObject& operator=(const TWinPrinterObject&) = delete;

  const std::vector<TPlatformPrinterEntry>& Printers() override;
  TPlatformPrinterEntry& Printer(int index) override;
  void Refresh() override;
  bool HasActivePrinter() override;
  TPlatformPrinterEntry& ActivePrinter() override;
  int ActiveIndex() override;
  void SetActivePrinter(int index) override;
  bool Printing() const override { return FDocumentOpen; }
  // The paper of the printer's default device mode.
  std::int32_t DefaultPaperCode(int index) override;
  // DC_PAPERS with DC_PAPERNAMES.
  TPaperList PaperList(int index) override;

  // Opens the document on the active printer, spooled into documentFile (made new). Raises
  // "Printing in progress" while one is open.
  void BeginDoc(const std::string& documentFile);
  // Draws the image fitted to the printable area of the page. Raises "Printer is not printing"
  // without an open page.
  void DrawImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels);
  // Printable area of the open page in device pixels (HORZRES x VERTRES).
  int PageWidth() const;
  int PageHeight() const;
  // Finishes the page and hands the document to the printer. When the queue refuses it, raises
  // with the reason and keeps the finished document, so that another EndDoc submits it again or
  // Abort drops it.
  void EndDoc();
  void Abort();

private:
  void Enumerate();
  std::string NameOf(int index);
  void DropDocument();

  std::optional<std::vector<TPlatformPrinterEntry>> FPrinters;
  int FActive = -1;

  bool FDocumentOpen = false;
  HDC FDC = nullptr; // null once the page is finished into the file
  std::string FDocumentFile;
  std::string FDocumentPrinter;
  std::string FDocumentTitle;
  std::shared_ptr<TRawDocumentCount> FRawDocuments;
};

// The printer object of the running plug-in's back-end (win_backend.h), used under the plug-in
// lock; a plug-in that finished and starts again has a new one.
TWinPrinterObject& WinPrinterObject();

} // namespace solvanta::print::win32
