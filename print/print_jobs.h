// Print jobs: the table of open jobs and the operations that begin, feed, end and abort them.
#pragma once

#include "print/printer_helpers.h"
#include "solvanta/channels.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace solvanta::print {

using TGuid = std::array<std::uint8_t, 16>;

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; raises "'<text>' is not a valid GUID value".
TGuid ParseGuid(const std::string& text);
// Upper-case text form with braces.
std::string GuidToString(const TGuid& guid);
bool IsNullGuid(const TGuid& guid);

struct TPrinterJobRecord {
  TGuid Guid{};
  VC_HANDLE ChannelMgr = 0;
  std::int32_t ConnHandle = 0;
  std::int32_t PrinterType = 0;
  std::string PrinterName;
  TRawHandle RAWPrinter = 0;
  bool Printer = false; // the platform printer holds the job's document (BITMAP)
  std::string DocName;
  std::string FileName;
};

void AddJob(const TPrinterJobRecord& job);
// A copy of the first job with that GUID, or a record with an all-zero GUID.
TPrinterJobRecord FindJob(const TGuid& guid);
void RemoveJob(const TGuid& guid);
std::vector<TPrinterJobRecord> Jobs();

// Where an image of w x h pixels is drawn on a page of pw x ph device pixels: fitted to the page
// width, or to the page height when it is too tall, keeping its aspect ratio, anchored top-left.
// Rounding is to nearest, ties to even. Gives (width, height).
std::pair<int, int> FitToPage(int w, int h, int pw, int ph);

bool PrinterBeginDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                     const std::string& title, const std::string& printerName, std::int32_t type);
bool PrinterPrint(const TGuid& guid, const std::uint8_t* data, std::size_t size);
bool PrinterEndDoc(const TGuid& guid);
bool PrinterAbort(const TGuid& guid);
// Aborts and forgets every job of every channel and drops the file printer (the plug-in
// finishes). Temporary files stay, as when a channel is unlinked.
void PrinterAbortAll();

} // namespace solvanta::print
