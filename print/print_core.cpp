/*
 * Turns each request buffer of the channel into a reply on the same channel. DispatchLocked
 * decodes and runs the request under the plug-in lock and hands back a TOutcome, which tells
 * ProcessChannelData what is left to do: write a reply, leave it to the print dialog, print a
 * whole document first, or drop a job afterwards. A whole document is printed between two holds of
 * the lock, and the reply is written under a further one. Failures of a job arrive as TPrintResult
 * values and other failures as exceptions; both become error replies.
 */
#include "print/print_core.h"

#include "print/active_printer.h"
#include "print/messages.h"
#include "print/plugin_main.h"
#include "print/print_jobs.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <algorithm>
#include <optional>

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print.Core";

TBytes ErrorReply(std::int32_t code, const std::string& message) {
  return Encode(TPrintChannelMsgError{MSG_TYPE_ERROR, code, message});
}

TBytes ErrorReply(const TPrintResult& failure) {
  return ErrorReply(failure.Code, failure.Text);
}

TBytes StatusReply(std::int32_t status) {
  return Encode(TPrinterStatusResponse{RESPONSE_TYPE_PRINTER_STATUS, status});
}

// What a request leads to: its reply, unless it comes later (the print dialog), a job to drop
// once the reply is written (one whose end failed), or a job to print without the plug-in lock
// before the reply is known (END_DOC of a whole document).
struct TOutcome {
  // Empty for a request without a result; it is still written, as zero bytes.
  TBytes Reply;
  // Set when the print dialog was queued, so that no reply is written now and the sender does not
  // get two.
  bool Later = false;
  // Names the job by its id; ProcessChannelData drops it only after writing Reply, so the sender
  // has the reason first.
  std::optional<TGuid> DropAfterReply;
  // When set, Reply is not yet known and EndWithoutLock produces the outcome that counts.
  std::shared_ptr<TPrintJob> EndUnlocked;
  // The state that job belongs to: it, and the back-end, outlive a Finish meanwhile.
  std::shared_ptr<TPrintState> State;
  TOutcome() = default;
  // Not explicit, so that Dispatch can return encoded bytes directly; a return of {} gives the
  // empty reply.
  TOutcome(TBytes reply) : Reply(std::move(reply)) {}
};

// A job request that succeeded is acknowledged at once; the status follows as the reply.
TBytes AckThenStatus(VC_HANDLE manager, std::int32_t handle, const std::uint8_t* data,
                     std::size_t size, std::int32_t status) {
  // Written here rather than returned, since the request gets two messages: this acknowledgement,
  // then the status that travels back in the outcome.
  WriteReply(manager, handle, BuildPrintActionAck(data, size));
  return StatusReply(status);
}

// The caller holds the plug-in lock and catches what is raised here. The buffer is decoded twice:
// first as the common message to learn its type, then as the full message of that type. An action
// that does not belong to its type gets an empty reply, whereas an unknown type gets an error
// reply.
TOutcome Dispatch(VC_HANDLE manager, std::int32_t handle, const std::uint8_t* data,
                  std::size_t size) {
  const std::int32_t msgType = Decode<TPrintChannelMsg>(data, size).MsgType;
  switch (msgType) {
  case MSG_TYPE_ACTION: {
    const auto msg = Decode<TPrintChannelMsgAction>(data, size);
    switch (msg.Action) {
    case ACTION_GET_PRINTER_INFO: {
      tolvik::LogDebug("ProcessChannelData: ACTION_GET_PRINTER_INFO requested");
      TPrintChannelInfoResponse response;
      GetPrinterInfoResponse(response);
      return Encode(response);
    }
    case ACTION_GET_PRINTER_STATUS:
      tolvik::LogDebug("ProcessChannelData: ACTION_GET_PRINTER_STATUS requested");
      // Only an open bitmap document counts as printing; a raw job that is streaming still reports
      // idle.
      return StatusReply(PrintState()->Backend().BitmapPrinting() ? PRINTER_STATUS_PRINTING
                                                                  : PRINTER_STATUS_IDLE);
    case ACTION_SETUP_PRINTER: {
      tolvik::LogDebug("ProcessChannelData: ACTION_SETUP_PRINTER requested");
      TOutcome outcome;
      // When no dialog can be shown, Later stays false and the empty reply goes out at once.
      outcome.Later = PrintState()->Backend().ShowPrintDialog(manager, handle);
      return outcome;
    }
    case ACTION_RESET_PRINT:
      tolvik::LogDebug("ProcessChannelData: ACTION_RESET_PRINT requested");
      PrinterReset();
      return {};
    case ACTION_GET_PRINTER_SETTING: {
      tolvik::LogDebug("ProcessChannelData: ACTION_GET_PRINTER_SETTING requested");
      TPrintSettingResponse response;
      response.ResponseType = RESPONSE_TYPE_PRINTER_SETTING;
      GetPrinterSettings(response.PrinterSettings);
      return Encode(response);
    }
    case ACTION_GET_PRINTERS: {
      tolvik::LogDebug("ProcessChannelData: ACTION_GET_PRINTERS requested");
      TPrintChannelPrintersResponse response;
      GetPrintersResponse(response);
      return Encode(response);
    }
    default:
      return {};
    }
  }
  case MSG_TYPE_ACTION_DATA: {
    const auto msg = Decode<TPrintChannelMsgActionData>(data, size);
    if (msg.Action != ACTION_CHANGE_ACTIVE_PRINTER) return {};
    tolvik::LogDebug("ProcessChannelData: ACTION_CHANGE_ACTIVE_PRINTER requested");
    // Comes before the change: if it raises, the active printer stays as it was and DispatchLocked
    // answers with the exception's text.
    RequireRedirectedPrinter(msg.Data);
    ChangeActivePrinterByName(msg.Data);
    LoadGlbActivePrinter();
    return {};
  }
  case MSG_TYPE_PRINT_ACTION: {
    const auto msg = Decode<TPrintChannelMsgPrintAction>(data, size);
    if (msg.Action == ACTION_ABORT_PRINT) {
      tolvik::LogMessage(
          tolvik::Format("ProcessChannelData: ACTION_ABORT_PRINT requested UniqueID=\"%s\"",
                         msg.UniqueID.c_str()));
      if (auto result = PrinterAbort(manager, handle, ParseGuid(msg.UniqueID)); !result)
        return ErrorReply(result);
      return AckThenStatus(manager, handle, data, size, PRINTER_STATUS_IDLE);
    }
    if (msg.Action == ACTION_END_DOC) {
      tolvik::LogMessage(tolvik::Format(
          "ProcessChannelData: ACTION_END_DOC requested UniqueID=\"%s\"", msg.UniqueID.c_str()));
      const TGuid guid = ParseGuid(msg.UniqueID);
      TOutcome outcome;
      // There are three ways on from here. A failure gives an error reply and a drop; a job handed
      // back in EndUnlocked has yet to be printed; otherwise the document has ended already and is
      // acknowledged below.
      if (auto result = PrinterEndDoc(manager, handle, guid, &outcome.EndUnlocked); !result) {
        // The job is over either way: its document goes once the sender has the reason.
        outcome.Reply = ErrorReply(result);
        outcome.DropAfterReply = guid;
        return outcome;
      }
      if (outcome.EndUnlocked != nullptr) {
        // Taken while the lock is still held, so that the job is later ended against the state it
        // was found in, even if PrintState() gives another by then.
        outcome.State = PrintState();
        return outcome;
      }
      return AckThenStatus(manager, handle, data, size, PRINTER_STATUS_IDLE);
    }
    return {};
  }
  case MSG_TYPE_PRINT_ACTION_DATA: {
    const auto msg = Decode<TPrintChannelMsgPrintActionData>(data, size);
    if (msg.Action != ACTION_BEGIN_DOC) return {};
    tolvik::LogMessage(tolvik::Format(
        "ProcessChannelData: ACTION_BEGIN_DOC requested UniqueID=\"%s\"", msg.UniqueID.c_str()));
    if (auto result = PrinterBeginDoc(manager, handle, ParseGuid(msg.UniqueID), msg.Data,
                                      msg.PrinterName, msg.DocumentType);
        !result)
      return ErrorReply(result);
    // The status is fixed, not asked of the back-end, so a raw job's begin also reports printing,
    // although a later status request looks at bitmap documents only.
    return AckThenStatus(manager, handle, data, size, PRINTER_STATUS_PRINTING);
  }
  case MSG_TYPE_PRINT_RAW_DATA: {
    const auto msg = Decode<TPrintChannelMsgPrintActionRawData>(data, size);
    if (msg.Action != ACTION_PRINT) return {};
    tolvik::LogMessage(tolvik::Format("ProcessChannelData: ACTION_PRINT requested UniqueID=\"%s\"",
                                      msg.UniqueID.c_str()));
    // RawSize counts the bytes to print; it never reaches past the bytes that came with it.
    const std::size_t count = std::min<std::size_t>(
        msg.RawData.size(), static_cast<std::size_t>(std::max(msg.RawSize, 0)));
    // With RawSize 500 and 300 bytes of data, count is 300. A negative RawSize gives 0; without
    // the max, -1 would be cast to a huge number and the min would let all the data through.
    if (auto result =
            PrinterPrint(manager, handle, ParseGuid(msg.UniqueID), msg.RawData.data(), count);
        !result)
      return ErrorReply(result);
    // Data packets get the acknowledgement alone, with no status after it.
    return BuildPrintActionAck(data, size);
  }
  case MSG_TYPE_PRINTER_SETTING: {
    const auto msg = Decode<TPrinterSettingMsg>(data, size);
    if (msg.Action != ACTION_SET_PRINTER_SETTING) return {};
    tolvik::LogDebug("ProcessChannelData: ACTION_SET_PRINTER_SETTING requested");
    SetPrinterSettings(msg.PrinterSettings);
    return {};
  }
  case MSG_TYPE_CHANGE_PRINTER: {
    const auto msg = Decode<TPrinterChangePrinterMsg>(data, size);
    if (msg.Action != ACTION_CHANGE_ACTIVE_PRINTER) return {};
    tolvik::LogMessage(tolvik::Format(
        "ProcessChannelData: ACTION_CHANGE_ACTIVE_PRINTER requested PrinterName=\"%s\"",
        msg.Printer.Name.c_str()));
    // The same order as for a change by name alone: the check has to pass before anything is
    // selected.
    RequireRedirectedPrinter(msg.Printer.Name);
    SelectPrinterByNameAndPort(msg.Printer.Name, msg.Printer.Driver, msg.Printer.Port);
    LoadGlbActivePrinter();
    return {};
  }
  default:
    tolvik::LogWarning("ProcessChannelData: Command Requested not Identified.");
    return ErrorReply(ERROR_CODE_INVALID_COMMAND, kInvalidCommandText);
  }
}

} // namespace

void WriteReply(VC_HANDLE manager, std::int32_t handle, const TBytes& bytes) {
  const TPluginChannelApi& api = ChannelApi();
  // The pointer is null while the channel library is not bound; there is nothing to write with
  // then.
  if (api.VirtualChannelWrite == nullptr) return;
  // Empty bytes are sent as well, with length 0: that is the answer to a request without a result.
  const std::int32_t result = api.VirtualChannelWrite(manager, handle, bytes.data(),
                                                      static_cast<std::int32_t>(bytes.size()));
  if (result != 0)
    tolvik::LogWarning(tolvik::Format("ProcessChannelData: VirtualChannelWrite result %d", result));
}

namespace {

// Runs the request under the plug-in lock; raises nothing.
TOutcome DispatchLocked(VC_HANDLE manager, std::int32_t handle, const std::uint8_t* data,
                        std::size_t size) {
  try {
    // Taken inside the try, so that an exception raised while taking the lock also becomes an
    // error reply.
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    // A channel of another name is not dispatched; its outcome is the empty reply.
    if (ChannelNameOf(manager, handle) != "print") return {};
    return Dispatch(manager, handle, data, size);
  } catch (const std::exception& e) {
    tolvik::LogException("ProcessChannelData: ");
    // The exception's text goes to the sender as it is, so texts raised below this point should
    // make sense to a user.
    return ErrorReply(ERROR_CODE_EXCEPTION, e.what());
  } catch (...) {
    tolvik::LogException("ProcessChannelData: ");
    return ErrorReply(ERROR_CODE_EXCEPTION, "Unknown exception");
  }
}

// END_DOC of a whole document: printed without the plug-in lock (rendering and spooling take as
// long as the document does, and every other channel is served meanwhile), then answered as any
// END_DOC is.
TOutcome EndWithoutLock(VC_HANDLE manager, std::int32_t handle, const std::uint8_t* data,
                        std::size_t size, const std::shared_ptr<TPrintJob>& job,
                        const std::shared_ptr<TPrintState>& state) {
  // The slow part, run with no lock held; job and state stay alive through the caller's shared
  // pointers.
  const TPrintResult result = EndJobUnlocked(*state, *job);
  TOutcome outcome;
  try {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    // Runs after success and failure alike, and only with the lock held again, before the result
    // is turned into a reply.
    FinishEndDoc(*state, job, result);
    if (!result) {
      outcome.Reply = ErrorReply(result);
      outcome.DropAfterReply = job->Guid;
      return outcome;
    }
    return AckThenStatus(manager, handle, data, size, PRINTER_STATUS_IDLE);
  } catch (const std::exception& e) {
    tolvik::LogException("ProcessChannelData: ");
    return ErrorReply(ERROR_CODE_EXCEPTION, e.what());
  }
}

} // namespace

void ProcessChannelData(VC_HANDLE manager, std::int32_t handle, const void* buffer,
                        std::int32_t length) {
  auto scope = tolvik::LogNamedScope(kUnit, "ProcessChannelData");
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  // A null buffer or a length of 0 or less counts as an empty request; a negative length would
  // otherwise become a huge size.
  const std::size_t size = buffer != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
  TOutcome outcome = DispatchLocked(manager, handle, data, size);
  // The job and state are passed by reference from the outcome being replaced. That works because
  // the assignment happens only after the call has returned.
  if (outcome.EndUnlocked != nullptr)
    outcome = EndWithoutLock(manager, handle, data, size, outcome.EndUnlocked, outcome.State);
  // DispatchLocked and EndWithoutLock have released the lock by now. Reply and drop share this one
  // hold, in this order.
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  if (!outcome.Later) WriteReply(manager, handle, outcome.Reply);
  if (outcome.DropAfterReply) DropJob(manager, handle, *outcome.DropAfterReply);
}

} // namespace solvanta::print
