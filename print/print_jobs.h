// Print jobs: one object per open job, the table of them, and the operations that begin, feed, end
// and abort them.
//
// A job belongs to the channel that began it (manager and channel handle): a request about it from
// any other channel is answered as for a job that does not exist. A job that holds a document
// file keeps it in the plug-in's private folder (job_folder.h), made exclusively when the job
// begins and deleted on every way the job ends. What a job may hold is bounded (TPrintLimits,
// read when it begins). A failure comes back as a value: the code and text of the error reply.
//
// The table and the printers are used under the plug-in lock. Printing a whole document at
// END_DOC (an XPS document rendered, a PDF or a file spooled) is slow, so it runs without the
// lock (EndJobUnlocked): the job is marked as ending meanwhile, and every other channel is served.
#pragma once

#include "print/print_backend.h"
#include "print/print_config.h"
#include "solvanta/channels.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The outcome of a job operation: success, or the code and text of the error reply (a failure
// may carry code 0 and no text, as an unknown print type does).
struct TPrintResult {
  bool Ok = true;
  std::int32_t Code = 0;
  std::string Text;
  static TPrintResult Success() { return {}; }
  static TPrintResult Failure(std::int32_t code, std::string text) {
    return {false, code, std::move(text)};
  }
  explicit operator bool() const { return Ok; }
};

// One open job. Each print type is a kind of its own that knows how its data is kept and how it
// prints.
class TPrintJob {
public:
  virtual ~TPrintJob() = default;
  TGuid Guid{};
  VC_HANDLE ChannelMgr = 0;
  std::int32_t ConnHandle = 0;
  std::int32_t PrinterType = 0;
  std::string PrinterName;
  std::string DocName;
  std::string FileName;    // the job's document file, when it has one
  std::uint64_t Bytes = 0; // bytes the job was sent so far
  TPrintLimits Limits;     // the bounds read when the job began
  bool Ending = false;     // its END_DOC is printing it without the plug-in lock

  // Adds the request's bytes.
  virtual TPrintResult Write(IPrintBackend& backend, const std::uint8_t* data,
                             std::size_t size) = 0;
  // Prints the job. On failure the job stays as it is until it is discarded.
  virtual TPrintResult End(IPrintBackend& backend) = 0;
  // Whether End works on the document alone (a file handed to the printer), so that it may run
  // without the plug-in lock.
  virtual bool EndsWithoutLock() const { return false; }
  // ABORT_PRINT: drops what the job holds.
  virtual TPrintResult Abort(IPrintBackend& backend) = 0;
  // Ends the job without printing it, whatever happens; nothing is raised.
  virtual void Discard(IPrintBackend& backend) = 0;
};

// What the plug-in holds while it runs: the back-end and the open jobs. Made when the plug-in
// starts (Init) and freed when it finishes; a slow END_DOC keeps it alive until it is done.
class TPrintState {
public:
  explicit TPrintState(std::unique_ptr<IPrintBackend> backend) : FBackend(std::move(backend)) {}
  // The jobs go before the back-end: what they hold at the printers belongs to it.
  ~TPrintState() { Jobs.clear(); }
  TPrintState(const TPrintState&) = delete;
  TPrintState& operator=(const TPrintState&) = delete;
  IPrintBackend& Backend() { return *FBackend; }
  std::vector<std::shared_ptr<TPrintJob>> Jobs;
  // The printer documents go to when a request names none (active_printer.h).
  TPrinterRecord GlbActivePrinter;

private:
  std::unique_ptr<IPrintBackend> FBackend;
};

// The plug-in's state; made with the system back-end on first use when StartPrintState was not
// called.
std::shared_ptr<TPrintState> PrintState();
// The plug-in's state when it has one (null before the plug-in starts and after it finishes).
std::shared_ptr<TPrintState> CurrentPrintState();
// Starts the plug-in's state with that back-end (the system's when null), replacing any other.
void StartPrintState(std::unique_ptr<IPrintBackend> backend = nullptr);

// A GUID that is open already, on any channel, is refused (error code 2), as are a channel's job
// beyond its bound and a printer outside the redirected printers.
TPrintResult PrinterBeginDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                             const std::string& title, const std::string& printerName,
                             std::int32_t type);
// Data beyond the job's or all jobs' bound of bytes, and an image beyond the bound of pixels, are
// refused (error code 2); the job stays open.
TPrintResult PrinterPrint(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                          const std::uint8_t* data, std::size_t size);
// Ends the job under the plug-in lock. A job whose end may run without the lock is instead marked
// ending and handed out in `unlocked`; the caller then runs EndJobUnlocked without the lock and
// FinishEndDoc with it. A job whose end fails stays in the table with its document until DropJob
// (the dispatcher drops it once the error reply is written).
TPrintResult PrinterEndDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                           std::shared_ptr<TPrintJob>* unlocked = nullptr);
TPrintResult EndJobUnlocked(TPrintState& state, TPrintJob& job);
// Under the plug-in lock, after EndJobUnlocked: a printed job leaves the table with its file; a
// failed one stays marked as no longer ending, for DropJob.
void FinishEndDoc(TPrintState& state, const std::shared_ptr<TPrintJob>& job,
                  const TPrintResult& result);
TPrintResult PrinterAbort(VC_HANDLE manager, std::int32_t handle, const TGuid& guid);
// Ends the channel's job without printing it: spooler job cancelled, bitmap document dropped,
// file deleted, record removed. Nothing happens when the channel has no such job.
void DropJob(VC_HANDLE manager, std::int32_t handle, const TGuid& guid);
// Drops every job that arrived on that manager (any channel of it): its connection is gone.
void PrinterAbortAllByManager(VC_HANDLE manager);
// Drops every job of every channel and the file printer, removes the private folder with
// whatever is in it, and frees the plug-in's state (the plug-in finishes).
void PrinterAbortAll();

} // namespace solvanta::print
