#include "tools/print_client_session.h"

#include "platform/guid.h"
#include "platform/terminal.h"
#include "print/messages.h"
#include "runtime/translate.h"
#include "tools/print_client_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

namespace solvanta::print_client {

using namespace solvanta::print;
namespace fs = std::filesystem;
using tolvik::FillIn;
using tolvik::Tr;

namespace {

// Pieces sent ahead of their acknowledgements: enough to keep the road busy, few enough that no
// process on it holds more than a few of them.
constexpr std::size_t kWindow = 8;
// An abort after a stop request or a failure waits at most this long (or the time-out if less).
constexpr std::chrono::seconds kAbortWait{10};
// A refused write waits at most this long for the notice that the link went.
constexpr std::chrono::seconds kLossNoticeWait{2};

template <typename T> T DecodeReply(const TBytes& bytes) {
  T record;
  try {
    Decode(bytes.data(), bytes.size(), record);
  } catch (const std::exception& error) {
    throw EBadReply(
        FillIn(Tr("an answer of the print plug-in cannot be read: %1"), {error.what()}));
  }
  return record;
}

std::int32_t KindOf(const TBytes& bytes) {
  // Reads the bytes as the plain message record just to learn the type; callers then decode the
  // same bytes again as the full record that type calls for.
  return DecodeReply<TPrintChannelMsg>(bytes).MsgType;
}

// Folds A to Z only. Other bytes must match exactly, so accented letters in different case count
// as different. Passing both ends makes names of unequal length compare as false instead of
// reading past the shorter one.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return fold(x) == fold(y);
  });
}

// What to do when the printer asked for is not there.
constexpr const char* kListHint =
    tolvik::TrMark("; solvanta-print --list shows the printers of the user's computer");

// Whether a plug-in's error says that the printer asked for is not there: the text a raw job has
// for a printer that cannot be opened, the text every job type has for an unknown printer when it
// begins, and the file printer's (a plug-in that checks the printer only at the end).
bool NamesMissingPrinter(const std::string& text) {
  for (const char* known : {"The Printer could not opened.", "No printer of this computer is named",
                            " was not found"})
    if (text.find(known) != std::string::npos) return true;
  return false;
}

// A time-out once linked: the far end is there but its print plug-in says nothing.
std::string NoAnswer(int seconds) {
  return FillIn(Tr("no answer from the print plug-in within %1 s: the Agent is linked but does not "
                   "answer on the channel \"print\" (its print plug-in is busy or stuck; restart "
                   "the Agent if it stays so)"),
                {std::to_string(seconds)});
}

} // namespace

struct TPrintSession::TJob {
  std::string File;
  std::string Guid;
  std::int32_t Type = 0;
  std::uint64_t Size = 0;
  // Grows only in SendPieces, by the size of the piece taken off InFlight. Answers that AwaitAck
  // drops are not added, so after an abort it may lag behind.
  std::uint64_t Acknowledged = 0;
  // PRINT requests whose answer has not arrived.
  std::deque<std::size_t> InFlight;
  // The plug-in may hold the job: BEGIN_DOC went and was not refused.
  bool Begun = false;

  std::string About(const TOptions& options) const {
    return options.Printer.empty() ? FillIn(Tr("%1 (printer active)"), {File})
                                   : FillIn(Tr("%1 (printer %2)"), {File, options.Printer});
  }
};

TPrintSession::TPrintSession(TPrintChannel& channel, const TOptions& options, std::ostream& out,
                             std::ostream& err)
    : FChannel(channel), FOptions(options), FOut(out), FErr(err) {}

TClock::time_point TPrintSession::Deadline() const {
  // Counted from the moment of the call, so a wait is extended only where a caller asks for a new
  // deadline.
  return TClock::now() + std::chrono::seconds(FOptions.TimeoutSeconds);
}

int TPrintSession::Report(int code, const std::string& text) {
  // Set during an abort. FLastError stays untouched, so the job's report keeps the failure that
  // led to the abort.
  if (FQuiet) {
    FQuietError = text;
    return code;
  }
  // Ends a half-drawn bar first: both streams may show on the same terminal, and the error would
  // otherwise be appended to the bar.
  if (FProgress != nullptr) FProgress->Finish();
  FLastError = text;
  FErr << "solvanta-print: " << text << "\n" << std::flush;
  return code;
}

int TPrintSession::ErrorReply(const TBytes& message, const std::string& about) {
  const auto error = DecodeReply<TPrintChannelMsgError>(message);
  // The plug-in's own text comes in English, as every reply does: shown in the user's language
  // where the catalog knows how the plug-in makes it, else as it came.
  std::string text = FillIn(Tr("%1: the print plug-in answered with error %2: %3"),
                            {about, std::to_string(error.ErrorCode),
                             error.ErrorMessage.empty() ? std::string(Tr("(no reason given)"))
                                                        : tolvik::TrFilled(error.ErrorMessage)});
  if (NamesMissingPrinter(error.ErrorMessage)) text += Tr(kListHint);
  return Report(error.ErrorCode == ERROR_CODE_PRINTER_FAILURE ? EXIT_PRINTER_FAILURE
                                                              : EXIT_REJECTED,
                text);
}

int TPrintSession::SendRequest(const TBytes& message, const std::string& about) {
  const std::int32_t result = FChannel.Send(message);
  if (result == 0) return EXIT_DONE;
  // A gateway connector whose link to the Agent just went refuses the piece a moment before the
  // loss reaches this process: the user is told of the lost link, not of a refused write.
  const auto until = TClock::now() + kLossNoticeWait;
  while (result != VC_RESULT_NOT_LINKED && !FChannel.Lost() && TClock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const char* what =
      result == VC_RESULT_NOT_LINKED || FChannel.Lost()
          ? Tr("%1: the link to the print plug-in was lost (write result %2)")
      : result == VC_RESULT_BUSY
          ? Tr("%1: the gateway connector is busy and did not take the request in time; try again "
               "(write result %2)")
          : Tr("%1: the gateway connector did not take the request (write result %2)");
  return Report(EXIT_NO_LINK, FillIn(what, {about, std::to_string(result)}));
}

// ----- one job --------------------------------------------------------------------------------

int TPrintSession::Inspect(TJob& job, std::ifstream& in) {
  const std::string& file = job.File;
  const fs::path path = FilePath(file);
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    return Report(EXIT_LOCAL_FAILURE, FillIn(fs::exists(path, error) ? Tr("%1: not a regular file")
                                                                     : Tr("%1: no such file"),
                                             {file}));
  in.open(path, std::ios::binary);
  if (!in) return Report(EXIT_LOCAL_FAILURE, file + ": " + std::strerror(errno));
  job.Size = fs::file_size(path, error);
  if (error) return Report(EXIT_LOCAL_FAILURE, file + ": " + error.message());
  if (job.Size == 0)
    return Report(EXIT_LOCAL_FAILURE,
                  FillIn(Tr("%1: the file is empty; nothing to print"), {file}));
  job.Type = FOptions.DocumentType;
  if (job.Type == 0) {
    try {
      job.Type = GuessDocumentType(file);
    } catch (const std::exception& e) {
      return Report(EXIT_LOCAL_FAILURE, file + ": " + e.what());
    }
  }
  if (job.Type == PRINT_TYPE_BITMAP && job.Size > kMaxChunk)
    return Report(EXIT_LOCAL_FAILURE,
                  FillIn(Tr("%1: an image is sent whole and may have at most %2 bytes"),
                         {file, std::to_string(kMaxChunk)}));
  return EXIT_DONE;
}

void TPrintSession::ShowFailure(const std::string& file) {
  TJobReport report;
  report.File = file;
  report.Printer = FOptions.Printer;
  report.Error = FLastError;
  ShowJob(FOut, report, FOptions.Json);
}

int TPrintSession::CheckFiles() {
  std::size_t failed = 0;
  for (const std::string& file : FOptions.Files) {
    TJob job;
    job.File = file;
    std::ifstream in;
    FLastError.clear();
    if (Inspect(job, in) == EXIT_DONE) continue;
    ++failed;
    ShowFailure(file);
  }
  if (failed == 0) return EXIT_DONE;
  if (FOptions.Files.size() > 1)
    Report(EXIT_LOCAL_FAILURE,
           FillIn(Tr("nothing was sent: %1 of %2 files cannot be printed"),
                  {std::to_string(failed), std::to_string(FOptions.Files.size())}));
  return EXIT_LOCAL_FAILURE;
}

int TPrintSession::PrintFile(const std::string& file) {
  TJob job;
  job.File = file;
  FLastError.clear();
  TJobReport report;
  report.File = file;
  report.Printer = FOptions.Printer;
  const auto finish = [&](int code) {
    report.Printed = code == EXIT_DONE;
    report.Error = FLastError;
    FProgress = nullptr;
    ShowJob(FOut, report, FOptions.Json);
    return code;
  };

  // Checked before the link was made too; the file may have changed since.
  std::ifstream in;
  if (const int code = Inspect(job, in); code != EXIT_DONE) return finish(code);
  report.Type = NameOfDocumentType(job.Type);
  report.Title = JobTitle(FOptions, file, job.Type);
  report.Bytes = job.Size;
  job.Guid = platform::NewGuidString();
  report.Job = job.Guid;

  const TProgress::TStyle style = FOptions.Json                          ? TProgress::TStyle::None
                                  : platform::StandardOutputIsTerminal() ? TProgress::TStyle::Bar
                                                                         : TProgress::TStyle::Lines;
  TProgress progress(FOut, style, file, job.Size);
  FProgress = &progress;
  const auto start = TClock::now();

  int code = SendRequest(
      Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, job.Guid,
                                             job.Type, FOptions.Printer, report.Title}),
      job.About(FOptions));
  if (code == EXIT_DONE) {
    job.Begun = true;
    code = AwaitAck(job, ACTION_BEGIN_DOC, Deadline());
    // A refused BEGIN_DOC leaves no job behind.
    if (code == EXIT_REJECTED || code == EXIT_PRINTER_FAILURE) job.Begun = false;
  }
  if (code == EXIT_DONE) code = SendPieces(job, in);
  if (code == EXIT_DONE) {
    code = SendRequest(
        Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, job.Guid}),
        job.About(FOptions));
    // At the end the plug-in hands the whole document on (a PDF or XPS file to the spooler).
    if (code == EXIT_DONE)
      code = AwaitAck(job, ACTION_END_DOC,
                      Deadline() + std::chrono::seconds(job.Size / (1024 * 1024)));
  }
  progress.Finish();
  report.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
  if (code == EXIT_DONE) {
    job.Begun = false;
    return finish(code);
  }
  // What cannot finish is aborted, so the plug-in lets go of the job and its spool file; a lost
  // link has done that already.
  if (job.Begun && !FChannel.Lost()) {
    const int aborted = Abort(job);
    if (code == EXIT_INTERRUPTED)
      Report(code, aborted == EXIT_DONE
                       ? FillIn(Tr("%1: interrupted; job %2 aborted"), {file, job.Guid})
                       : FillIn(Tr("%1: interrupted; job %2 not confirmed as aborted (%3)"),
                                {file, job.Guid, FQuietError}));
  } else if (code == EXIT_INTERRUPTED) {
    Report(code, FillIn(Tr("%1: interrupted"), {file}));
  }
  return finish(code);
}

int TPrintSession::SendPieces(TJob& job, std::istream& in) {
  // A bitmap job carries one whole image per PRINT.
  const std::size_t piece =
      job.Type == PRINT_TYPE_BITMAP ? static_cast<std::size_t>(job.Size) : FOptions.Chunk;
  TPrintChannelMsgPrintActionRawData request{
      MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, job.Guid, 0, {}};
  std::uint64_t sent = 0;
  auto deadline = Deadline();
  while (sent < job.Size || !job.InFlight.empty()) {
    while (sent < job.Size && job.InFlight.size() < kWindow) {
      if (StopRequested()) return EXIT_INTERRUPTED;
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece, job.Size - sent));
      request.RawData.resize(count);
      in.read(reinterpret_cast<char*>(request.RawData.data()), static_cast<std::streamsize>(count));
      if (static_cast<std::size_t>(in.gcount()) != count)
        return Report(
            EXIT_LOCAL_FAILURE,
            FillIn(Tr("%1: reading failed after %2 of %3 bytes (changed while printing?)"),
                   {job.File, std::to_string(sent + static_cast<std::uint64_t>(in.gcount())),
                    std::to_string(job.Size)}));
      request.RawSize = static_cast<std::int32_t>(count);
      const int code = SendRequest(Encode(request), job.About(FOptions));
      if (code != EXIT_DONE) return code;
      job.InFlight.push_back(count);
      sent += count;
    }
    const TReply reply = FChannel.Next(deadline);
    switch (reply.Kind) {
    case TReply::Message: {
      const std::int32_t kind = KindOf(reply.Bytes);
      if (kind == MSG_TYPE_ERROR) {
        job.InFlight.pop_front();
        return ErrorReply(reply.Bytes, job.About(FOptions));
      }
      if (kind != MSG_TYPE_PRINT_ACTION_RESPONSE) break; // the status after BEGIN_DOC
      const auto ack = DecodeReply<TPrintChannelMsgPrintActionResponse>(reply.Bytes);
      if (ack.Action != ACTION_PRINT || ack.UniqueID != job.Guid) break;
      job.Acknowledged += job.InFlight.front();
      job.InFlight.pop_front();
      FProgress->Update(job.Acknowledged);
      deadline = Deadline();
      break;
    }
    case TReply::Empty:
      break;
    case TReply::Timeout:
      return Report(EXIT_NO_LINK, FillIn(Tr("%1 after %2 bytes: %3"),
                                         {job.About(FOptions), std::to_string(job.Acknowledged),
                                          NoAnswer(FOptions.TimeoutSeconds)}));
    case TReply::LinkLost:
      return Report(EXIT_NO_LINK,
                    FillIn(Tr("%1: the link to the print plug-in was lost after %2 of %3 bytes"),
                           {job.About(FOptions), std::to_string(job.Acknowledged),
                            std::to_string(job.Size)}));
    case TReply::Interrupted:
      return EXIT_INTERRUPTED;
    }
  }
  return EXIT_DONE;
}

// Waits for the acknowledgement of `action` for the job; answers of PRINT requests still under
// way are taken on the way (counted, not reported).
int TPrintSession::AwaitAck(TJob& job, std::int32_t action, TClock::time_point deadline) {
  const bool aborting = action == ACTION_ABORT_PRINT;
  // Whole sentences per step, so that a translation need not fit a phrase into another one.
  const bool begin = action == ACTION_BEGIN_DOC;
  const bool end = action == ACTION_END_DOC;
  for (;;) {
    const TReply reply = FChannel.Next(deadline, !aborting);
    switch (reply.Kind) {
    case TReply::Message: {
      const std::int32_t kind = KindOf(reply.Bytes);
      if (kind == MSG_TYPE_ERROR || kind == MSG_TYPE_PRINT_ACTION_RESPONSE) {
        if (!job.InFlight.empty()) {
          job.InFlight.pop_front();
          break;
        }
      }
      if (kind == MSG_TYPE_ERROR) {
        return ErrorReply(reply.Bytes, job.About(FOptions));
      }
      if (kind != MSG_TYPE_PRINT_ACTION_RESPONSE) break;
      const auto ack = DecodeReply<TPrintChannelMsgPrintActionResponse>(reply.Bytes);
      if (ack.Action == action && ack.UniqueID == job.Guid) return EXIT_DONE;
      break;
    }
    case TReply::Empty:
      break;
    case TReply::Timeout:
      return Report(
          EXIT_NO_LINK,
          FillIn(begin ? Tr("%1: no answer from the print plug-in to the beginning of the job "
                            "within the time-out: the Agent is linked but does not answer on the "
                            "channel \"print\" (its print plug-in is busy or stuck; restart the "
                            "Agent if it stays so)")
                 : end ? Tr("%1: no answer from the print plug-in to the end of the job within the "
                            "time-out: the Agent is linked but does not answer on the channel "
                            "\"print\" (its print plug-in is busy or stuck; restart the Agent if "
                            "it stays so)")
                       : Tr("%1: no answer from the print plug-in to the abort of the job within "
                            "the time-out: the Agent is linked but does not answer on the channel "
                            "\"print\" (its print plug-in is busy or stuck; restart the Agent if "
                            "it stays so)"),
                 {job.About(FOptions)}));
    case TReply::LinkLost:
      return Report(
          EXIT_NO_LINK,
          FillIn(begin ? Tr("%1: the link to the print plug-in was lost before the beginning of "
                            "the job was answered")
                 : end ? Tr("%1: the link to the print plug-in was lost before the end of the job "
                            "was answered")
                       : Tr("%1: the link to the print plug-in was lost before the abort of the "
                            "job was answered"),
                 {job.About(FOptions)}));
    case TReply::Interrupted:
      return EXIT_INTERRUPTED;
    }
  }
}

// The abort follows another failure or a stop request, which is what the user hears of: its own
// failure is kept in FQuietError, not written.
int TPrintSession::Abort(TJob& job) {
  // Switched on before sending, since SendRequest can report a failure as well, and off again
  // before PrintFile words the interruption through Report.
  FQuiet = true;
  FQuietError.clear();
  int code = SendRequest(
      Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_ABORT_PRINT, job.Guid}),
      job.About(FOptions));
  if (code == EXIT_DONE) {
    // The shorter of the two: a time-out of 60 s waits 10 s here, one of 5 s waits 5 s.
    const auto wait =
        std::min<TClock::duration>(kAbortWait, std::chrono::seconds(FOptions.TimeoutSeconds));
    code = AwaitAck(job, ACTION_ABORT_PRINT, TClock::now() + wait);
  }
  FQuiet = false;
  return code;
}

// ----- queries --------------------------------------------------------------------------------

int TPrintSession::AwaitMessage(std::int32_t kind, const char* what, TBytes& message) {
  const auto deadline = Deadline();
  for (;;) {
    TReply reply = FChannel.Next(deadline);
    switch (reply.Kind) {
    case TReply::Message: {
      const std::int32_t got = KindOf(reply.Bytes);
      if (got == MSG_TYPE_ERROR) return ErrorReply(reply.Bytes, what);
      if (got != kind) break;
      message = std::move(reply.Bytes);
      return EXIT_DONE;
    }
    case TReply::Empty:
      return Report(EXIT_REJECTED,
                    FillIn(Tr("%1: the print plug-in gave an empty answer"), {what}));
    case TReply::Timeout:
      return Report(EXIT_NO_LINK, FillIn(Tr("%1: %2"), {what, NoAnswer(FOptions.TimeoutSeconds)}));
    case TReply::LinkLost:
      return Report(EXIT_NO_LINK, FillIn(Tr("%1: the link to the print plug-in was lost"), {what}));
    case TReply::Interrupted:
      return Report(EXIT_INTERRUPTED, FillIn(Tr("%1: interrupted"), {what}));
    }
  }
}

int TPrintSession::AwaitEmpty(const char* what) {
  const auto deadline = Deadline();
  for (;;) {
    const TReply reply = FChannel.Next(deadline);
    switch (reply.Kind) {
    case TReply::Empty:
      return EXIT_DONE;
    case TReply::Message:
      if (KindOf(reply.Bytes) == MSG_TYPE_ERROR) return ErrorReply(reply.Bytes, what);
      break;
    case TReply::Timeout:
      return Report(EXIT_NO_LINK, FillIn(Tr("%1: %2"), {what, NoAnswer(FOptions.TimeoutSeconds)}));
    case TReply::LinkLost:
      return Report(EXIT_NO_LINK, FillIn(Tr("%1: the link to the print plug-in was lost"), {what}));
    case TReply::Interrupted:
      return Report(EXIT_INTERRUPTED, FillIn(Tr("%1: interrupted"), {what}));
    }
  }
}

int TPrintSession::Query() {
  TBytes message;
  const auto ask = [&](std::int32_t action, std::int32_t reply, const char* what) {
    const int code = SendRequest(Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, action}), what);
    return code != EXIT_DONE ? code : AwaitMessage(reply, what, message);
  };
  int code = EXIT_DONE;
  switch (FOptions.Command) {
  case TCommand::List:
    code = ask(ACTION_GET_PRINTERS, RESPONSE_TYPE_PRINTERS, Tr("printers list"));
    if (code == EXIT_DONE)
      ShowPrinters(FOut, DecodeReply<TPrintChannelPrintersResponse>(message), FOptions.Json);
    return code;
  case TCommand::Info:
    code = ask(ACTION_GET_PRINTER_INFO, RESPONSE_TYPE_PRINTER_INFO, Tr("printer details"));
    if (code == EXIT_DONE)
      ShowInfo(FOut, DecodeReply<TPrintChannelInfoResponse>(message), FOptions.Json,
               OutputWidth());
    return code;
  case TCommand::Status:
    code = ask(ACTION_GET_PRINTER_STATUS, RESPONSE_TYPE_PRINTER_STATUS, Tr("printer status"));
    if (code == EXIT_DONE)
      ShowStatus(FOut, DecodeReply<TPrinterStatusResponse>(message), FOptions.Json);
    return code;
  case TCommand::Settings:
    code = ask(ACTION_GET_PRINTER_SETTING, RESPONSE_TYPE_PRINTER_SETTING, Tr("print settings"));
    if (code == EXIT_DONE)
      ShowSettings(FOut, DecodeReply<TPrintSettingResponse>(message).PrinterSettings,
                   FOptions.Json);
    return code;
  case TCommand::Use: {
    const std::string about = FillIn(Tr("printer %1"), {FOptions.UseName});
    // The printer change takes the printer's own name: a network printer's shown form "queue on
    // server" is its "\\server\queue".
    const auto on = FOptions.UseName.find(" on ");
    const std::string device =
        on == std::string::npos
            ? FOptions.UseName
            : "\\\\" + FOptions.UseName.substr(on + 4) + "\\" + FOptions.UseName.substr(0, on);
    code = SendRequest(Encode(TPrintChannelMsgActionData{
                           MSG_TYPE_ACTION_DATA, ACTION_CHANGE_ACTIVE_PRINTER, device}),
                       about);
    if (code == EXIT_DONE) code = AwaitEmpty(about.c_str());
    // The change is answered with nothing either way: the settings tell whether it took. (The
    // printers list would not do: asking for it makes the default printer active again.)
    if (code == EXIT_DONE)
      code = ask(ACTION_GET_PRINTER_SETTING, RESPONSE_TYPE_PRINTER_SETTING, about.c_str());
    if (code != EXIT_DONE) return code;
    const TPrinterInfoSmall active =
        DecodeReply<TPrintSettingResponse>(message).PrinterSettings.ActivePrinter;
    if (!SameNameIgnoringCase(active.Name, device)) {
      return Report(EXIT_REJECTED,
                    FillIn(Tr("%1: no such printer; the active printer stays %2"),
                           {about, active.Name.empty() ? std::string(Tr("(none)"))
                                                       : DisplayPrinterName(active.Name)}) +
                        Tr(kListHint));
    }
    ShowActivePrinter(FOut, active, FOptions.Json);
    return EXIT_DONE;
  }
  case TCommand::Print:
  case TCommand::Help:
    break;
  }
  return EXIT_USAGE;
}

} // namespace solvanta::print_client
