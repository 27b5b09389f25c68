#include "print/print_jobs.h"

#include "platform/private_file.h"
#include "print/active_printer.h"
#include "print/job_folder.h"
#include "print/messages.h"
#include "print/plugin_main.h"
#include "print/printer_details.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/translate.h"

#include <cmath>
#include <filesystem>
#include <fstream>

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print.Core";

using TJobPtr = std::shared_ptr<TPrintJob>;

std::mutex GStateLock;
// The running state. The slot is never destroyed at exit: a run the host never finished keeps its
// back-end, whose toolkit objects must not be torn down after the host's application object.
std::shared_ptr<TPrintState>& GState = *new std::shared_ptr<TPrintState>;

// '7' gives 7, 'b' and 'B' both give 11, and a character that is no hex digit gives -1, which
// ParseGuid refuses.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Log(const std::string& text) {
  tolvik::LogMessage(text);
}

TPrintResult PrinterFailure(const std::string& text) {
  return TPrintResult::Failure(ERROR_CODE_PRINTER_FAILURE, text);
}

// Extension of the title's last path component, from its last "." (with the dot).
std::string TitleExtension(const std::string& title) {
  // Both slashes end a folder part, so a dot in a folder name does not count: "a.b/report" gives
  // an empty text and "docs\report.final.txt" gives ".txt". The result therefore holds no slash
  // and, added to a job's file name, cannot lead to another folder.
  const auto slash = title.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? title : title.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The job's file is made when the job begins, in the private folder; it is still opened without
// following a link and refused when it is not a private file of this user.
void AppendToFile(const std::string& file, const std::uint8_t* data, std::size_t size) {
  platform::AppendToPrivateFile(file, data, size);
}

bool StartsWithPdfMagic(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  // A file that cannot be opened or has fewer than five bytes fails the count and is not taken for
  // a PDF.
  return in.gcount() == 5 && SameTextAscii(head, "%PDF-");
}

// A printer whose driver makes PDF files. On Linux that is the CUPS-PDF driver; the Windows driver
// name is accepted as well for printers that forward to such a machine.
bool IsPdfPrinterDriver(IPrintBackend& backend, const std::string& printerName) {
  const std::string driver = backend.DriverOf(printerName);
  std::string upper;
  for (char c : driver)
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return SameTextAscii(driver, "Microsoft Print To PDF") ||
         upper.find("CUPS-PDF") != std::string::npos;
}

void DeleteFile(const std::string& file) {
  if (file.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// The plug-in's active printer made active again on the printer object, once a bitmap document
// no longer holds it.
void RestoreActivePrinter() {
  const TPrinterRecord& glb = GlbActivePrinter();
  SelectPrinterByNameAndPort(glb.Name, glb.Driver, glb.Port);
}

// ----- the kinds of jobs ----------------------------------------------------------------------

// A raw job streamed to the spooler while its data arrives.
class TRawStreamJob : public TPrintJob {
public:
  std::unique_ptr<IRawPrintJob> Spool;

  TPrintResult Write(IPrintBackend&, const std::uint8_t* data, std::size_t size) override {
    try {
      if (Spool == nullptr) {
        tolvik::LogError("PrinterPrint: jobItem.RAWPrinter handle = 0");
        return PrinterFailure("WritePrinter - Invalid rawPrinter handle");
      }
      // Bytes the spooler did not take would make a silently damaged print-out.
      if (!Spool->Write(data, size)) {
        const std::string text =
            tolvik::Format("WritePrinter - printer %s did not take the data: %s",
                           PrinterName.c_str(), Spool->Reason().c_str());
        tolvik::LogError("PrinterPrint: " + text);
        return PrinterFailure(text);
      }
      Log(tolvik::Format("PrinterPrint: PRINT_TYPE_RAW, guid: \"%s\" successful",
                         GuidToString(Guid).c_str()));
      return TPrintResult::Success();
    } catch (...) {
      tolvik::LogException("PrinterPrint: PRINT_TYPE_RAW: ");
      return TPrintResult::Failure(0, "");
    }
  }

  TPrintResult End(IPrintBackend&) override {
    try {
      if (Spool == nullptr) {
        tolvik::LogError("PrinterEndDoc: jobItem.RAWPrinter handle = 0");
        return PrinterFailure("PrinterEndDoc - Invalid rawPrinter handle");
      }
      // A spent job or a refused document makes the dispatcher drop the job after the reply.
      if (!Spool->End()) {
        const std::string text =
            tolvik::Format("PrinterEndDoc - printer %s did not accept the job: %s",
                           PrinterName.c_str(), Spool->Reason().c_str());
        tolvik::LogError("PrinterEndDoc: " + text);
        return PrinterFailure(text);
      }
      return TPrintResult::Success();
    } catch (const std::exception& e) {
      tolvik::LogException("PrinterEndDoc: PRINT_TYPE_RAW: ");
      return PrinterFailure(std::string("PrinterEndDoc - ") + e.what());
    }
  }

  TPrintResult Abort(IPrintBackend&) override {
    try {
      if (Spool == nullptr) {
        tolvik::LogError("PrinterAbort: jobItem.RAWPrinter handle = 0");
        return PrinterFailure("PrinterAbort - Invalid rawPrinter handle");
      }
      Spool->Abort();
      Log(tolvik::Format("PrinterAbort: PRINT_TYPE_RAW, guid: \"%s\" successful",
                         GuidToString(Guid).c_str()));
      return TPrintResult::Success();
    } catch (...) {
      tolvik::LogException("PrinterAbort: PRINT_TYPE_RAW: ");
      return TPrintResult::Failure(0, "");
    }
  }

  void Discard(IPrintBackend&) override {
    if (Spool != nullptr) Spool->Abort();
  }
};

// A job whose document is kept in its file until its end: XPS, PDF and direct documents, and raw
// jobs beyond the bound of streaming ones.
class TFileJob : public TPrintJob {
public:
  TPrintResult Write(IPrintBackend&, const std::uint8_t* data, std::size_t size) override {
    AppendToFile(FileName, data, size);
    return TPrintResult::Success();
  }
  bool EndsWithoutLock() const override { return true; }
  // Nothing of the document reached a printer: the caller deletes its file.
  TPrintResult Abort(IPrintBackend&) override { return TPrintResult::Success(); }
  void Discard(IPrintBackend&) override {}
};

// A raw job kept in the job folder: sent whole, streamed from its file, at its end.
class TRawFileJob : public TFileJob {
public:
  TPrintResult End(IPrintBackend& backend) override {
    try {
      std::string reason;
      if (!backend.PrintRawFile(FileName, PrinterName, DocName, reason)) {
        const std::string text =
            tolvik::Format("PrinterEndDoc - printer %s did not accept the job: %s",
                           PrinterName.c_str(), reason.c_str());
        tolvik::LogError("PrinterEndDoc: " + text);
        return PrinterFailure(text);
      }
      return TPrintResult::Success();
    } catch (const std::exception& e) {
      tolvik::LogException("PrinterEndDoc: PRINT_TYPE_RAW: ");
      return PrinterFailure(std::string("PrinterEndDoc - ") + e.what());
    }
  }
};

// An XPS or PDF document, handed whole to the file printer.
class TDocumentFileJob : public TFileJob {
public:
  TPrintResult End(IPrintBackend& backend) override {
    const bool xps = PrinterType == PRINT_TYPE_XPS;
    const char* kind = xps ? "PRINT_TYPE_XPS" : "PRINT_TYPE_PDF";
    try {
      IFilePrinter& printer = backend.FilePrinter();
      const bool printed = xps ? printer.PrintXPSFile(PrinterName, FileName, DocName, true)
                               : printer.PrintPDFFile(PrinterName, FileName, DocName, true);
      if (printed) return TPrintResult::Success();
      const std::string text =
          tolvik::Format("PrinterEndDoc - %s: %s", kind, printer.LastError().c_str());
      tolvik::LogError(text);
      return PrinterFailure(text);
    } catch (const std::exception& e) {
      tolvik::LogException(tolvik::Format("PrinterEndDoc: %s: %s", kind, e.what()));
      return PrinterFailure(tolvik::Format("PrinterEndDoc - %s: %s", kind, e.what()));
    }
  }
};

// A file of any type: as PDF to a PDF printer when it is one, otherwise raw.
class TDirectJob : public TFileJob {
public:
  TPrintResult End(IPrintBackend& backend) override {
    try {
      if (IsPdfPrinterDriver(backend, PrinterName) && StartsWithPdfMagic(FileName)) {
        Log(tolvik::Format("PRINT_TYPE_DIRECT -> as PDF : %s, %s", FileName.c_str(),
                           PrinterName.c_str()));
        IFilePrinter& printer = backend.FilePrinter();
        if (printer.PrintPDFFile(PrinterName, FileName, DocName, true))
          return TPrintResult::Success();
        // The component's reason goes with the error reply rather than an empty one.
        return PrinterFailure("PrinterEndDoc - PRINT_TYPE_DIRECT: " + printer.LastError());
      }
      std::string reason;
      if (backend.PrintRawFile(FileName, PrinterName, DocName, reason))
        return TPrintResult::Success();
      tolvik::LogError("PrinterEndDoc: RawFilePrinter result False");
      return PrinterFailure("PrinterEndDoc - RawFilePrinter result False");
    } catch (const std::exception& e) {
      tolvik::LogException(tolvik::Format("PrinterEndDoc: PRINT_TYPE_DIRECT: %s", e.what()));
      return PrinterFailure(std::string("PrinterEndDoc - ") + e.what());
    }
  }
};

// An image job: the one page of the printer object's document.
class TBitmapJob : public TPrintJob {
public:
  std::unique_ptr<IBitmapPage> Page;

  TPrintResult Write(IPrintBackend& backend, const std::uint8_t* data, std::size_t size) override {
    if (Page == nullptr || !backend.BitmapPrinting()) {
      tolvik::LogError("PrinterPrint: jobItem.Printer is invalid");
      return PrinterFailure("PrinterPrint - Invalid jobItem.Printer handle");
    }
    // A damaged or oversized image raises: error code 2, and the job stays open.
    Page->DrawImage(data, size, Limits.ImagePixels);
    Log(tolvik::Format("PrinterPrint: PRINT_TYPE_BITMAP  guid: \"%s\" successful",
                       GuidToString(Guid).c_str()));
    return TPrintResult::Success();
  }

  TPrintResult End(IPrintBackend& backend) override {
    TPrintResult result = TPrintResult::Success();
    if (Page != nullptr) {
      try {
        Page->End();
      } catch (const std::exception& e) {
        // The document stays open until the dispatcher drops the job after the reply.
        result = PrinterFailure(std::string("PrinterEndDoc - ") + e.what());
        tolvik::LogError("PrinterEndDoc: PRINT_TYPE_BITMAP: " + std::string(e.what()));
      }
    } else {
      tolvik::LogError("PrinterEndDoc: jobItem.Printer is invalid");
      result = PrinterFailure("PrinterEndDoc - Invalid jobItem.Printer handle");
    }
    // A document still open keeps its printer active until it is ended or aborted.
    if (!backend.BitmapPrinting()) RestoreActivePrinter();
    return result;
  }

  TPrintResult Abort(IPrintBackend&) override {
    if (Page == nullptr) {
      tolvik::LogError("PrinterAbort: jobItem.Printer is invalid");
      RestoreActivePrinter();
      return PrinterFailure("PrinterAbort - Invalid jobItem.Printer handle");
    }
    Page->Abort();
    Log(tolvik::Format("PrinterAbort: PRINT_TYPE_BITMAP  guid: \"%s\" successful",
                       GuidToString(Guid).c_str()));
    RestoreActivePrinter();
    return TPrintResult::Success();
  }

  void Discard(IPrintBackend&) override {
    if (Page != nullptr) Page->Abort();
    RestoreActivePrinter();
  }
};

// ----- the table ------------------------------------------------------------------------------

// The file a job's document is kept in: the private folder, the GUID without braces and ext.
std::string JobFileName(const TGuid& guid, const std::string& ext) {
  // GuidToString gives 38 characters; 36 from position 1 leave out the brace at each end. The name
  // is built from the parsed bytes, so apart from the extension it holds just hex digits and
  // dashes.
  return JobFolder() + "/" + GuidToString(guid).substr(1, 36) + ext;
}

TJobPtr FindOpenJob(TPrintState& state, const TGuid& guid) {
  for (const auto& job : state.Jobs)
    if (job->Guid == guid) return job;
  return nullptr;
}

void RemoveFromTable(TPrintState& state, const TPrintJob* job) {
  std::erase_if(state.Jobs, [&](const TJobPtr& j) { return j.get() == job; });
}

// The job is over: out of the table and its document file deleted (when the printing has not
// already taken it).
void RemoveJobAndFile(TPrintState& state, const TJobPtr& job) {
  DeleteFile(job->FileName);
  RemoveFromTable(state, job.get());
}

// Ends a job without printing it. Nothing is raised; a failure is logged under `operation`. A job
// whose END_DOC runs now only leaves the table: that END_DOC deletes its file when it is done.
void DiscardJob(TPrintState& state, const TJobPtr& job, const char* operation) {
  if (job->Ending) {
    RemoveFromTable(state, job.get());
    return;
  }
  try {
    job->Discard(state.Backend());
  } catch (...) {
    tolvik::LogException(std::string(operation) + ": ");
  }
  RemoveJobAndFile(state, job);
}

// The printer a job is to print on must be one of this computer's. A raw job keeps the text its
// senders know for a printer that cannot be opened (or, without any printer, for a handle that
// could not be had) and says after it what is wrong; the other types, which have no such text,
// say it alone.
TPrintResult RequireKnownPrinter(IPrintBackend& backend, const std::string& name,
                                 std::int32_t type) {
  const bool raw = type == PRINT_TYPE_RAW;
  // The replies stay English, as every reply does; the patterns are marked so that the Agent and
  // solvanta-print can show them in the user's language (tolvik::TrFilled).
  if (name.empty()) {
    const std::string why =
        "the job names no printer, and this computer has no default printer to print on";
    tolvik::LogError("PrinterBeginDoc: " + why);
    if (raw) return PrinterFailure("OpenPrinter - Invalid rawPrinter handle: " + why);
    return TPrintResult::Failure(
        ERROR_CODE_EXCEPTION,
        tolvik::FillIn(tolvik::TrMark("%1: the job names no printer, and this computer has no "
                                      "default printer to print on"),
                       {kNoDefaultPrinter}));
  }
  bool known = false;
  try {
    known = backend.RawPrinterExists(name);
  } catch (const std::exception&) {
    known = false;
  }
  if (known) return TPrintResult::Success();
  const std::string why = tolvik::FillIn(
      tolvik::TrMark("No printer of this computer is named \"%1\"; the printers list gives the "
                     "names of those it has"),
      {name});
  tolvik::LogError("PrinterBeginDoc: " + why);
  if (!raw) return TPrintResult::Failure(ERROR_CODE_EXCEPTION, why);
  return TPrintResult::Failure(
      ERROR_CODE_EXCEPTION,
      tolvik::FillIn(tolvik::TrMark("%1 No printer of this computer is named \"%2\"; the printers "
                                    "list gives the names of those it has"),
                     {kPrinterCouldNotOpen, name}));
}

// The channel's job of the GUID, or the failure to answer with (logged under the operation).
TJobPtr FindJobOrReport(TPrintState& state, VC_HANDLE manager, std::int32_t handle,
                        const TGuid& guid, const char* operation, TPrintResult& failure) {
  const std::string id = GuidToString(guid);
  TJobPtr job = FindOpenJob(state, guid);
  if (job != nullptr && job->ChannelMgr == manager && job->ConnHandle == handle) {
    if (!job->Ending) return job;
    failure = TPrintResult::Failure(ERROR_CODE_EXCEPTION, "DocID GUID " + id +
                                                              " is being printed; it takes no more "
                                                              "requests");
    tolvik::LogError(std::string(operation) + ": " + failure.Text);
    return nullptr;
  }
  tolvik::LogError(tolvik::Format("%s: Guid not found [%s]", operation, id.c_str()));
  failure = TPrintResult::Failure(ERROR_CODE_DOCUMENT_NOT_FOUND,
                                  tolvik::Format("DocID GUID not found %s", id.c_str()));
  return nullptr;
}

TPrintResult RefuseBound(const std::string& text) {
  tolvik::LogError(text);
  return TPrintResult::Failure(ERROR_CODE_EXCEPTION, text);
}

std::string Bytes(std::uint64_t n) {
  return std::to_string(n);
}

// Whether the job may take size more bytes: its own bound and that of all open jobs together.
TPrintResult WithinByteBounds(TPrintState& state, const TPrintJob& job, std::size_t size) {
  const std::string id = GuidToString(job.Guid);
  const std::uint64_t mine = job.Bytes + size;
  if (mine > job.Limits.JobBytes)
    return RefuseBound("Job " + id + " would hold " + Bytes(mine) +
                       " bytes, more than the bound of " + Bytes(job.Limits.JobBytes) +
                       " bytes per job (" + CFG_MAX_JOB_BYTES + ")");
  std::uint64_t all = size;
  for (const auto& other : state.Jobs)
    all += other->Bytes;
  if (all > job.Limits.TotalBytes)
    return RefuseBound("Job " + id + " refused: the open jobs would hold " + Bytes(all) +
                       " bytes together, more than the bound of " + Bytes(job.Limits.TotalBytes) +
                       " bytes (" + CFG_MAX_TOTAL_BYTES + ")");
  return TPrintResult::Success();
}

} // namespace

// Accepts just the form with braces and dashes, 38 characters long, and raises for anything else,
// so callers never get a partly filled GUID.
TGuid ParseGuid(const std::string& text) {
  const tolvik::Exception invalid(tolvik::Format("'%s' is not a valid GUID value", text.c_str()));
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') throw invalid;
  TGuid guid{};
  std::size_t byte = 0;
  // Walks positions 1 to 36. The dashes stand at 9, 14, 19 and 24, and the other 32 characters are
  // read in pairs, which fills exactly 16 bytes. The pair "1B" gives 1 * 16 + 11 = 27.
  for (std::size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') throw invalid;
      ++i;
      continue;
    }
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw invalid;
    guid[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return guid;
}

// Writes the bytes in the order ParseGuid reads them, so a GUID survives the round trip;
// lower-case digits come back in upper case.
std::string GuidToString(const TGuid& g) {
  return tolvik::Format("{%.2X%.2X%.2X%.2X-%.2X%.2X-%.2X%.2X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}",
                        g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11],
                        g[12], g[13], g[14], g[15]);
}

// FindJob answers with an empty record when nothing matches, and its callers use this test to
// recognise that.
bool IsNullGuid(const TGuid& guid) {
  for (std::uint8_t b : guid)
    if (b != 0) return false;
  return true;
}

std::shared_ptr<TPrintState> PrintState() {
  std::lock_guard lock(GStateLock);
  if (GState == nullptr) GState = std::make_shared<TPrintState>(NewSystemPrintBackend());
  return GState;
}

std::shared_ptr<TPrintState> CurrentPrintState() {
  std::lock_guard lock(GStateLock);
  return GState;
}

void StartPrintState(std::unique_ptr<IPrintBackend> backend) {
  auto state = std::make_shared<TPrintState>(backend != nullptr ? std::move(backend)
                                                                : NewSystemPrintBackend());
  std::shared_ptr<TPrintState> replaced;
  {
    std::lock_guard lock(GStateLock);
    replaced = std::exchange(GState, std::move(state));
  }
  // The replaced state (with its back-end) goes outside the lock: freeing it may ask for the
  // state again.
}

TPrintResult PrinterBeginDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                             const std::string& title, const std::string& printerName,
                             std::int32_t type) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterBeginDoc");
  const auto state = PrintState();
  IPrintBackend& backend = state->Backend();
  LoadGlbActivePrinter();
  Log(tolvik::Format("PrinterBeginDoc: PrinterName: %s, DocTitle %s", printerName.c_str(),
                     title.c_str()));
  if (type < PRINT_TYPE_RAW || type > PRINT_TYPE_DIRECT) return TPrintResult::Failure(0, "");
  const std::string id = GuidToString(guid);
  // A GUID names one job: never a second one beside it, nor data added to another's job.
  if (FindOpenJob(*state, guid) != nullptr)
    throw tolvik::Exception("DocID GUID " + id +
                            " is in use by an open job; a new job needs a "
                            "new GUID");
  const TPrintLimits limits = Cfg_GetPrintLimits();
  std::uint64_t mine = 0;
  for (const auto& open : state->Jobs)
    if (open->ChannelMgr == manager && open->ConnHandle == handle) ++mine;
  if (mine >= limits.JobsPerChannel)
    throw tolvik::Exception(tolvik::Format(
        "Job %s refused: the channel has %llu open jobs, the bound of open jobs per channel (%s)",
        id.c_str(), static_cast<unsigned long long>(limits.JobsPerChannel),
        CFG_MAX_JOBS_PER_CHANNEL));
  std::string name = printerName.empty() ? GlbActivePrinter().Name : NameOnToUnc(printerName);
  const bool fileJob = type != PRINT_TYPE_RAW && type != PRINT_TYPE_BITMAP;
  if (fileJob && printerName.empty()) name = GetActivePrinterName();
  // Every type is checked here, before any data is sent: a document kept in a file would
  // otherwise be taken whole and refused only at its end, and a bitmap would be drawn on
  // whichever printer happened to be active.
  if (auto known = RequireKnownPrinter(backend, name, type); !known) return known;
  RequireRedirectedPrinter(name);

  const auto fill = [&](TPrintJob& job) {
    job.Guid = guid;
    job.ChannelMgr = manager;
    job.ConnHandle = handle;
    job.PrinterType = type;
    job.PrinterName = name;
    job.DocName = title;
    job.Limits = limits;
  };
  TJobPtr job;
  switch (type) {
  case PRINT_TYPE_RAW: {
    Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE_RAW, PrinterName: %s, DocTitle %s",
                       name.c_str(), title.c_str()));
    if (backend.StreamingRawJobs() >= limits.StreamingJobs) {
      // Every stream holds one of the spooler's connections, which it shares with every program
      // of the machine; this job waits in the job folder instead and is sent whole at its end.
      if (!backend.RawPrinterExists(name))
        return PrinterFailure("OpenPrinter - Invalid rawPrinter handle");
      auto kept = std::make_shared<TRawFileJob>();
      fill(*kept);
      kept->FileName = JobFileName(guid, ".raw");
      platform::CreatePrivateFile(kept->FileName);
      tolvik::LogMessage(tolvik::Format(
          "PrinterBeginDoc: %s: %llu raw jobs stream to the spooler already (%s); this one is "
          "kept in the job folder until its end",
          id.c_str(), static_cast<unsigned long long>(limits.StreamingJobs),
          CFG_MAX_STREAMING_JOBS));
      job = kept;
      break;
    }
    auto raw = std::make_shared<TRawStreamJob>();
    fill(*raw);
    raw->Spool = backend.BeginRawJob(name, title);
    if (raw->Spool == nullptr) {
      tolvik::LogError("Solvanta.Channels.Print.WinExtended.RawBeginDoc: Invalid Printer Handle");
      return PrinterFailure("OpenPrinter - Invalid rawPrinter handle");
    }
    Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE_RAW, guid: \"%s\" successful", id.c_str()));
    job = raw;
    break;
  }
  case PRINT_TYPE_BITMAP: {
    Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE_BITMAP, PrinterName: %s, DocTitle %s",
                       name.c_str(), title.c_str()));
    auto bitmap = std::make_shared<TBitmapJob>();
    fill(*bitmap);
    try {
      // The printer object draws on its active printer: the job's printer becomes it.
      if (!SameTextAscii(ActivePlatformPrinterDevice(), name)) ChangeActivePrinterByName(name);
      bitmap->FileName = JobFileName(guid, ".bitmap.pdf");
      bitmap->Page = backend.BeginBitmapPage(title, bitmap->FileName);
      Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE_BITMAP, Printer.BeginDoc guid: \"%s\" "
                         "successful",
                         id.c_str()));
    } catch (...) {
      tolvik::LogException("PrinterBeginDoc: PRINT_TYPE_BITMAP: ");
      if (!backend.BitmapPrinting()) ChangeActivePrinterByName(GlbActivePrinter().Name);
      throw;
    }
    job = bitmap;
    break;
  }
  default: {
    TJobPtr file;
    if (type == PRINT_TYPE_DIRECT)
      file = std::make_shared<TDirectJob>();
    else
      file = std::make_shared<TDocumentFileJob>();
    fill(*file);
    const std::string ext = type == PRINT_TYPE_XPS   ? ".xps"
                            : type == PRINT_TYPE_PDF ? ".pdf"
                                                     : TitleExtension(title);
    file->FileName = JobFileName(guid, ext);
    Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE: %d, guid: \"%s\", PrinterName: %s, "
                       "DocTitle: %s, FileName: %s",
                       type, id.c_str(), name.c_str(), title.c_str(), file->FileName.c_str()));
    // Made here and only here: a file that has the name already is never taken over.
    platform::CreatePrivateFile(file->FileName);
    job = file;
    break;
  }
  }
  state->Jobs.push_back(job);
  return TPrintResult::Success();
}

TPrintResult PrinterPrint(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                          const std::uint8_t* data, std::size_t size) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterPrint");
  const auto state = PrintState();
  TPrintResult failure;
  const TJobPtr job = FindJobOrReport(*state, manager, handle, guid, "PrinterPrint", failure);
  if (job == nullptr) return failure;
  if (auto bound = WithinByteBounds(*state, *job, size); !bound) return bound;
  Log(tolvik::Format("PrinterPrint: PRINT_TYPE: %d, guid: \"%s\", filename: \"%s\"",
                     job->PrinterType, GuidToString(guid).c_str(), job->FileName.c_str()));
  TPrintResult result = job->Write(state->Backend(), data, size);
  if (result) job->Bytes += size;
  return result;
}

TPrintResult PrinterEndDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                           std::shared_ptr<TPrintJob>* unlocked) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterEndDoc");
  const auto state = PrintState();
  TPrintResult failure;
  const TJobPtr job = FindJobOrReport(*state, manager, handle, guid, "PrinterEndDoc", failure);
  if (job == nullptr) return failure;
  Log(tolvik::Format("PrinterEndDoc: PRINT_TYPE: %d, guid: \"%s\", PrinterName: \"%s\", "
                     "filename: \"%s\", ",
                     job->PrinterType, GuidToString(guid).c_str(), job->PrinterName.c_str(),
                     job->FileName.c_str()));
  if (unlocked != nullptr && job->EndsWithoutLock()) {
    job->Ending = true;
    *unlocked = job;
    return TPrintResult::Success();
  }
  const TPrintResult result = job->End(state->Backend());
  // Printed: the document is gone from here, also where the printing left it (a direct document
  // sent raw), so that nothing of it can be printed again.
  if (result) RemoveJobAndFile(*state, job);
  return result;
}

TPrintResult EndJobUnlocked(TPrintState& state, TPrintJob& job) {
  auto scope = tolvik::LogNamedScope(kUnit, "EndJobUnlocked");
  return job.End(state.Backend());
}

void FinishEndDoc(TPrintState& state, const std::shared_ptr<TPrintJob>& job,
                  const TPrintResult& result) {
  job->Ending = false;
  const bool inTable =
      std::any_of(state.Jobs.begin(), state.Jobs.end(), [&](const TJobPtr& j) { return j == job; });
  // Printed, or dropped meanwhile (its channel went): its document goes now.
  if (result || !inTable) RemoveJobAndFile(state, job);
}

TPrintResult PrinterAbort(VC_HANDLE manager, std::int32_t handle, const TGuid& guid) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterAbort");
  const auto state = PrintState();
  TPrintResult failure;
  const TJobPtr job = FindJobOrReport(*state, manager, handle, guid, "PrinterAbort", failure);
  if (job == nullptr) return failure;
  Log(tolvik::Format("PrinterAbort: PRINT_TYPE: %d, guid: \"%s\", FileName: \"%s\"",
                     job->PrinterType, GuidToString(guid).c_str(), job->FileName.c_str()));
  const TPrintResult result = job->Abort(state->Backend());
  if (result) RemoveJobAndFile(*state, job);
  return result;
}

void DropJob(VC_HANDLE manager, std::int32_t handle, const TGuid& guid) {
  // After Finish nothing is left to drop, and no new state is made for it.
  const auto state = CurrentPrintState();
  if (state == nullptr) return;
  const TJobPtr job = FindOpenJob(*state, guid);
  if (job != nullptr && job->ChannelMgr == manager && job->ConnHandle == handle)
    DiscardJob(*state, job, "DropJob");
}

namespace {

// Drops every job that `matches` selects, each on its own.
template <typename P> void DiscardJobsWhere(TPrintState& state, P matches, const char* operation) {
  std::vector<TJobPtr> chosen;
  for (const auto& job : state.Jobs)
    if (matches(*job)) chosen.push_back(job);
  for (const auto& job : chosen)
    DiscardJob(state, job, operation);
}

} // namespace

void PrinterAbortAllByHandle(VC_HANDLE manager, std::int32_t handle) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterAbortAllByHandle");
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  const auto state = PrintState();
  if (state->Jobs.empty()) {
    state->Backend().AbortBitmapPage();
    return;
  }
  DiscardJobsWhere(
      *state,
      [&](const TPrintJob& job) { return job.ChannelMgr == manager && job.ConnHandle == handle; },
      "PrinterAbortAllByHandle");
}

void PrinterAbortAllByManager(VC_HANDLE manager) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterAbortAllByManager");
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  const auto state = PrintState();
  DiscardJobsWhere(
      *state, [&](const TPrintJob& job) { return job.ChannelMgr == manager; },
      "PrinterAbortAllByManager");
}

void PrinterAbortAll() {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterAbortAll");
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  std::shared_ptr<TPrintState> state;
  {
    std::lock_guard stateLock(GStateLock);
    state = std::move(GState);
  }
  // The back-end and its file printer go with the last user of the state: an END_DOC that is
  // printing now keeps them until it is done.
  if (state != nullptr)
    DiscardJobsWhere(
        *state, [](const TPrintJob&) { return true; }, "PrinterAbortAll");
  RemoveJobFolder();
}

} // namespace solvanta::print
