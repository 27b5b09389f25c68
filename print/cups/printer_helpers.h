// Small operations on the CUPS queues of this machine that the Linux back-end and the setup window
// need: the queues and how their names appear, driver lookup, and raw documents fed to a queue
// piece by piece or as a whole file. The platform-free parts (printer name forms, papers of the
// printer object) are print/printer_details.h.
//
// A queue that forwards to a queue of another CUPS server (device URI ipp://, ipps://, http:// or
// https:// with the path /printers/<queue> or /classes/<queue>) is this platform's network printer:
// it is listed under the UNC form \\<server>\<queue>, where <server> is the host of the URI,
// followed by ":<port>" when the port is not 631. Every operation that takes a printer name
// accepts both the CUPS queue name and that UNC form (see docs/printing.md).
#pragma once

#include "print/messages.h"
#include "print/printer_details.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace solvanta::print {

// One CUPS queue as the printer list shows it.
struct TCupsQueue {
  std::string Queue;     // CUPS name of the queue
  std::string Title;     // the name shown and stored: the queue, or \\server\queue
  std::string Driver;    // printer-make-and-model
  std::string DeviceUri; // device-uri
  bool IsDefault = false;
  std::string State; // PrinterStateText of the queue's state
};

// What a queue's state says to a user: printer-state (3 idle, 4 processing, 5 stopped), with
// "paused" for a stopped queue whose printer-state-reasons name it, and ", not accepting jobs"
// when printer-is-accepting-jobs is false. Empty for a state CUPS did not give.
std::string PrinterStateText(const std::string& state, const std::string& reasons,
                             const std::string& accepting);

// The queues of the CUPS server in the order CUPS gives them (by name); instances are left out.
std::vector<TCupsQueue> EnumerateCupsQueues();
// The title under which a queue with this device URI is listed.
std::string QueueTitle(const std::string& queue, const std::string& deviceUri);
// The CUPS queue a printer name stands for: a queue name as it is, or the queue listed under that
// UNC title (ASCII letters compared without case). Empty when there is none.
std::string CupsQueueOf(const std::string& printerName);

// --- drivers ----------------------------------------------------------------------------------

// The queue of a printer that must exist: an empty name stands for the default printer. Raises
// "The printer name is invalid." for a printer that cannot be found.
std::string OpenRawPrinter(const std::string& printerName);
// printer-make-and-model of the printer; raises as OpenRawPrinter does.
std::string GetDriverOfPrinter(const std::string& printerName);

// --- raw documents ----------------------------------------------------------------------------
// A raw document is a CUPS job of format raw whose one document is streamed to the server; its
// handle is a non-zero number, 0 standing for none.

using TRawHandle = std::uintptr_t;

struct TCupsRawDocument;

// The raw documents open on the queues, by handle. The back-end owns one (cups_backend.h): what
// one run of the plug-in left open is never seen by the next.
class TRawDocuments {
public:
  TRawDocuments();
  // Cancels the documents still open.
  ~TRawDocuments();
  TRawDocuments(const TRawDocuments&) = delete;
  TRawDocuments& operator=(const TRawDocuments&) = delete;

  // Starts a raw document on the printer: 0 for an empty printer name or when the server refuses
  // the job; raises "The Printer could not opened." when the printer cannot be found. An empty
  // document name becomes "Solvanta_RawDocument_" and a number counting from 1.
  TRawHandle Begin(const std::string& printerName, const std::string& documentName);
  // True when every byte went to the server.
  bool Write(TRawHandle handle, const void* bytes, std::size_t size);
  // Ends the document: the job is printed. True when the server accepted it. The handle is gone.
  bool End(TRawHandle handle);
  // Drops the document and cancels its job; the handle is released as well. True when the job
  // was cancelled.
  bool Abort(TRawHandle handle);
  // Number of documents open now (their handles not yet ended or aborted).
  std::size_t Open();

private:
  std::unique_ptr<TCupsRawDocument> Take(TRawHandle handle);
  std::int32_t NextDocumentNumber();

  std::mutex FLock;
  std::map<TRawHandle, std::unique_ptr<TCupsRawDocument>> FDocuments;
  TRawHandle FNextHandle = 0;
  std::atomic<std::int32_t> FNextDocumentNumber{0};
};

// The same, on the raw documents of the running plug-in's back-end.
TRawHandle RawBeginDoc(const std::string& printerName, const std::string& documentName);
bool RawWrite(TRawHandle handle, const void* bytes, std::size_t size);
bool RawEndDoc(TRawHandle handle);
bool RawAbort(TRawHandle handle);
std::size_t OpenRawDocuments();

// Sends a whole file to the printer as one raw document, streamed in pieces of 64 KiB (never read
// whole). False when the file does not exist or cannot be read, the printer name is empty or the
// server refuses (a document begun is cancelled then); raises "The Printer could not opened."
// when the printer cannot be found. The file is left as it is.
bool RawFilePrinter(const std::string& fileName, const std::string& printerName,
                    const std::string& documentName);

// Checks, as RawBeginDoc does, that a raw document could be started on the printer without
// starting one: false for an empty printer name; raises "The Printer could not opened." when the
// printer cannot be found.
bool RawPrinterExists(const std::string& printerName);

// A raw document's job is noted in the job folder while its document is on the way (a file
// "<job id>.spooling" naming the server and the queue). A run that ended in the middle (killed,
// crashed) leaves such jobs at the server waiting for a document that never comes; this cancels
// those noted in a leftover job folder. Returns how many were cancelled.
int CancelLeftoverRawJobs(const std::string& folder);

} // namespace solvanta::print
