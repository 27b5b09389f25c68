// The Windows spooler as the print plug-in's back-end uses it: the printers (EnumPrintersW), their
// driver and port (GetPrinterW), papers and resolutions (DeviceCapabilitiesW), device modes with
// the document settings (DocumentPropertiesW), and raw documents streamed to a queue with
// StartDocPrinterW (datatype "RAW") and WritePrinter.
//
// A printer that cannot be opened raises kPrinterCouldNotOpen (print_backend.h). Names are UTF-8
// inside and UTF-16 at every call. A printer handle is held only as long as one call or one raw
// document needs it.
#pragma once

#include "print/print_backend.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace solvanta::print::win32 {

inline constexpr const char* kPaperCountsDiffer =
    "DeviceCapabilities reports different number of pages and page names!";

// The printer names of EnumPrintersW level 4 (local printers and printer connections), in the
// order the spooler gives them.
std::vector<std::string> EnumeratePrinterNames();
// GetDefaultPrinterW; empty when there is none.
std::string DefaultPrinterName();

// Driver and port of a printer (GetPrinterW level 2). Raises "The Printer could not opened." for
// a printer that cannot be opened.
struct TPrinterFacts {
  std::string Driver;
  std::string Port;
};
TPrinterFacts PrinterFacts(const std::string& printerName);
// Whether OpenPrinterW opens the printer.
bool PrinterOpens(const std::string& printerName);

// The document settings the device mode carries.
struct TDocumentSettings {
  std::int32_t PaperCode = 0; // 0: the printer's own
  TDPI Resolution;            // 0 x 0: the printer's own
  std::int32_t Copies = 1;
  std::int32_t Orientation = 0; // 0 portrait, 1 landscape
};

// A printer's device mode: its default one (DocumentPropertiesW), or that with the settings
// merged in and checked by the driver. Raises "The Printer could not opened." for a printer that
// cannot be opened and with the system's reason when the driver gives none.
std::vector<std::uint8_t> DefaultDeviceMode(const std::string& printerName);
std::vector<std::uint8_t> DeviceModeWith(const std::string& printerName,
                                         const TDocumentSettings& settings);
inline const DEVMODEW* AsDeviceMode(const std::vector<std::uint8_t>& bytes) {
  return reinterpret_cast<const DEVMODEW*>(bytes.data());
}

// What DeviceCapabilitiesW reports of a printer.
// The papers as (name, Windows paper code); raises "DeviceCapabilities reports different number of
// pages and page names!" when the two lists differ in length. Empty when the printer reports none.
TPaperList PrinterPapers(const std::string& printerName);
// The resolutions (DC_ENUMRESOLUTIONS) in dots per inch, in the driver's order.
std::vector<TDPI> PrinterResolutions(const std::string& printerName);
// Size of each paper (DC_PAPERSIZE) in tenths of a millimetre, in the order of PrinterPapers.
std::vector<POINT> PrinterPaperSizes(const std::string& printerName);

// The raw documents of one back-end (win_backend.h): how many are on their way, and the number
// the next untitled one is named with. Each document holds it until it is closed.
class TRawDocumentCount {
public:
  std::size_t Open() const { return FOpen.load(); }
  // Counts from 1 and wraps from 2147483647 to 0.
  std::int32_t NextDocumentNumber();

private:
  friend class TRawDocument;
  std::atomic<std::size_t> FOpen{0};
  std::atomic<std::int32_t> FNextNumber{0};
};

// A raw document on a printer's queue: StartDocPrinterW with the datatype "RAW" and one page, the
// data written as it arrives. While it is on the way its spooler job is noted in the job folder
// (a file "<job id>.spooling" naming the printer), so that the next run can cancel a job this
// one left when it ended in the middle.
class TRawDocument {
public:
  // Null when the printer refuses the document (StartDocPrinterW fails; the reason is in
  // LastRawError of this thread). Raises "The Printer could not opened." for a printer that
  // cannot be opened. An empty title becomes "Solvanta_RawDocument_" and the next number of
  // `count`, which counts the document while it is open (none: a count of its own).
  static std::unique_ptr<TRawDocument> Begin(const std::string& printerName,
                                             const std::string& title,
                                             std::shared_ptr<TRawDocumentCount> count);
  ~TRawDocument(); // aborts a document not ended
  TRawDocument(const TRawDocument&) = delete;
  TRawDocument& operator=(const TRawDocument&) = delete;

  // True when the spooler took every byte.
  bool Write(const void* bytes, std::size_t size);
  // Ends the page and the document: it prints. False when the spooler does not accept it.
  bool End();
  // Drops the document (AbortPrinter); nothing prints.
  void Abort();
  std::string Reason() const { return FReason; }
  DWORD JobId() const { return FJobId; }

private:
  TRawDocument() = default;
  void Close();
  void Fail(const char* call);

  HANDLE FPrinter = nullptr;
  DWORD FJobId = 0;
  bool FPageOpen = false;
  std::string FName;
  std::string FNote;
  std::string FReason;
  std::shared_ptr<TRawDocumentCount> FCount;
};

// Reason of this thread's last refused raw document.
std::string LastRawError();
// Raw documents open now in the running plug-in's back-end.
std::size_t OpenRawDocuments();

// Sends a whole file raw in pieces of 64 KiB, counted in `count` while it goes. False (reason)
// when the file cannot be read or the printer refuses; raises as TRawDocument::Begin.
bool PrintRawFile(const std::string& file, const std::string& printerName, const std::string& title,
                  std::string& reason, std::shared_ptr<TRawDocumentCount> count);

// Cancels (SetJobW JOB_CONTROL_CANCEL) the jobs noted in a leftover job folder and removes their
// notes. Gives how many were cancelled.
int CancelLeftoverRawJobs(const std::string& folder);

} // namespace solvanta::print::win32
