// The process-wide printer object of the Windows back-end: the spooler's printers, the active
// printer, the document settings, and the one bitmap document it can have open.
//
// A bitmap document is drawn with GDI on a device context of the active printer made with its
// paper, resolution, copies and orientation, and spooled into a file of its own (the output file
// of StartDocW) rather than to the printer; only End hands that file to the printer's queue as a
// raw document, so that an aborted document never reaches the printer and a document the queue
// refused can be submitted again. Not thread-safe: the plug-in serialises its users.
#pragma once

#include "print/print_backend.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace solvanta::print::win32 {

class TWinPrinterObject : public IPrinterObject {
public:
  TWinPrinterObject() = default;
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
};

TWinPrinterObject& WinPrinterObject();

} // namespace solvanta::print::win32
