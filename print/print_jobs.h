// Print jobs: the table of open jobs and the operations that begin, feed, end and abort them.
//
// A job belongs to the channel that began it (manager and channel handle): a request about it from
// any other channel is answered as for a job that does not exist. A job that holds a document
// file keeps it in the plug-in's private folder (job_folder.h), made exclusively when the job
// begins and deleted on every way the job ends. What a job may hold is bounded (TPrintLimits,
// read when it begins). Everything here runs under the plug-in lock.
#pragma once

#include "print/print_config.h"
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
  std::string FileName;    // the document file (XPS, PDF, DIRECT, and BITMAP's page file)
  std::uint64_t Bytes = 0; // bytes the job was sent so far
  TPrintLimits Limits;     // the bounds read when the job began
};

void AddJob(const TPrinterJobRecord& job);
// A copy of the job with that GUID when it belongs to that manager and channel, else a record with
// an all-zero GUID.
TPrinterJobRecord FindJob(const TGuid& guid, VC_HANDLE manager, std::int32_t handle);
void RemoveJob(const TGuid& guid);

// Where an image of w x h pixels is drawn on a page of pw x ph device pixels: fitted to the page
// width, or to the page height when it is too tall, keeping its aspect ratio, anchored top-left.
// Rounding is to nearest, ties to even. Gives (width, height).
std::pair<int, int> FitToPage(int w, int h, int pw, int ph);

// A GUID that is open already, on any channel, is refused (error code 2), as are a channel's job
// beyond its bound and a printer outside the redirected printers.
bool PrinterBeginDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                     const std::string& title, const std::string& printerName, std::int32_t type);
// Data beyond the job's or all jobs' bound of bytes, and an image beyond the bound of pixels, are
// refused (error code 2); the job stays open.
bool PrinterPrint(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                  const std::uint8_t* data, std::size_t size);
// A job whose end fails stays in the table with its document until DropJob (the dispatcher drops
// it once the error reply is written).
bool PrinterEndDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid);
bool PrinterAbort(VC_HANDLE manager, std::int32_t handle, const TGuid& guid);
// Ends the channel's job without printing it: spooler job cancelled, bitmap document dropped,
// file deleted, record removed. Nothing happens when the channel has no such job.
void DropJob(VC_HANDLE manager, std::int32_t handle, const TGuid& guid);
// Drops every job that arrived on that manager (any channel of it): its connection is gone.
void PrinterAbortAllByManager(VC_HANDLE manager);
// Drops every job of every channel and the file printer, and removes the private folder with
// whatever is in it (the plug-in finishes).
void PrinterAbortAll();

} // namespace solvanta::print
