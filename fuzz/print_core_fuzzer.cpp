// ProcessChannelData with a fake channel library and a printer system without printers: the input
// is a run of requests on the plug-in's channel "print", each a two-byte little-endian length and
// that many bytes, so that jobs can be begun, fed and ended across requests. Every reply the
// plug-in writes is a message of the print protocol: an error (one of the four codes, or 0 without
// a text for a job of an unknown type), an acknowledgement of a job request, or one of the
// responses; a request of an unknown type is answered with the invalid-command error. After each
// input every job of the channel is aborted, so that no state carries over to the next input.
#include "fuzz/fuzz_support.h"
#include "print/messages.h"
#include "print/plugin_main.h"
#include "print/print_core.h"

#include <QApplication>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace solvanta::print;

constexpr VC_HANDLE kManager = 0x51;
constexpr std::int32_t kChannel = 7;

std::vector<TBytes> GReplies;

std::int32_t SOLVANTA_STDCALL FakeInit(VC_HANDLE* manager, std::int32_t, TChannelInitEvent event,
                                       const char16_t*, const char16_t*) {
  *manager = kManager;
  event(kManager, 0, VC_EVENT_INITIALIZED, nullptr, 0);
  return 0;
}
std::int32_t SOLVANTA_STDCALL FakeFinish(VC_HANDLE) {
  return 0;
}
std::int32_t SOLVANTA_STDCALL FakeOpen(VC_HANDLE, const char16_t*, TChannelOpenEvent) {
  return kChannel;
}
std::int32_t SOLVANTA_STDCALL FakeClose(VC_HANDLE, std::int32_t) {
  return 0;
}
std::int32_t SOLVANTA_STDCALL FakeWrite(VC_HANDLE manager, std::int32_t handle, const void* buffer,
                                        std::int32_t length) {
  FUZZ_CHECK(manager == kManager && handle == kChannel && length >= 0);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  GReplies.emplace_back(bytes, bytes + length);
  return 0;
}

// What a reply must be: empty (a request without a result) or one message of the protocol.
void CheckReply(const TBytes& reply) {
  if (reply.empty()) return;
  const std::int32_t kind = Decode<TPrintChannelMsg>(reply).MsgType;
  switch (kind) {
  case MSG_TYPE_ERROR: {
    const auto error = Decode<TPrintChannelMsgError>(reply);
    // A job of an unknown document type fails without a recorded error: code 0, no text.
    FUZZ_CHECK((error.ErrorCode >= ERROR_CODE_INVALID_COMMAND &&
                error.ErrorCode <= ERROR_CODE_PRINTER_FAILURE) ||
               (error.ErrorCode == 0 && error.ErrorMessage.empty()));
    FUZZ_CHECK(Encode(error) == reply);
    break;
  }
  case MSG_TYPE_PRINT_ACTION_RESPONSE:
    FUZZ_CHECK(Decode<TPrintChannelMsgPrintActionResponse>(reply).ResponseCode == 0);
    break;
  case RESPONSE_TYPE_PRINTER_STATUS: {
    const auto status = Decode<TPrinterStatusResponse>(reply);
    FUZZ_CHECK(status.Status == PRINTER_STATUS_IDLE || status.Status == PRINTER_STATUS_PRINTING);
    FUZZ_CHECK(Encode(status) == reply);
    break;
  }
  case RESPONSE_TYPE_PRINTER_INFO:
    FUZZ_CHECK(Encode(Decode<TPrintChannelInfoResponse>(reply)) == reply);
    break;
  case RESPONSE_TYPE_PRINTER_SETTING:
    FUZZ_CHECK(Encode(Decode<TPrintSettingResponse>(reply)) == reply);
    break;
  case RESPONSE_TYPE_PRINTERS:
    FUZZ_CHECK(Encode(Decode<TPrintChannelPrintersResponse>(reply)) == reply);
    break;
  default:
    FUZZ_CHECK(!"a reply of no known kind");
  }
}

// The request's type, or nothing when it does not decode.
std::optional<std::int32_t> RequestType(const std::uint8_t* data, std::size_t size) {
  try {
    return Decode<TPrintChannelMsg>(data, size).MsgType;
  } catch (const pylox::EProtocolBuffer&) {
    return std::nullopt;
  }
}

// The printer setup request opens a modal dialog; it has no place in an unattended run.
bool OpensDialog(const std::uint8_t* data, std::size_t size) {
  try {
    const auto msg = Decode<TPrintChannelMsgAction>(data, size);
    return msg.MsgType == MSG_TYPE_ACTION && msg.Action == ACTION_SETUP_PRINTER;
  } catch (const pylox::EProtocolBuffer&) {
    return false;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Everything the plug-in reads or writes stays in a folder of this run: configuration, job
  // files, and a CUPS client pointed at a server that does not exist (no printers at all).
  static const auto dir =
      std::filesystem::temp_directory_path() / ("solvanta-fuzz-print-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "tmp");
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  setenv("CUPS_SERVERROOT", dir.c_str(), 1);
  setenv("CUPS_SERVER", (dir / "no-cupsd.sock").c_str(), 1);
  unsetenv("PRINTER");
  unsetenv("LPDEST");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(*argc, *argv);

  TPluginChannelApi api;
  api.VirtualChannelInit = &FakeInit;
  api.VirtualChannelFinish = &FakeFinish;
  api.VirtualChannelOpen = &FakeOpen;
  api.VirtualChannelClose = &FakeClose;
  api.VirtualChannelWrite = &FakeWrite;
  BindChannelApi(api);
  OpenSupportedChannels();
  FUZZ_CHECK(ChannelNameOf(kManager, kChannel) == "print");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  while (size - at >= 2) {
    std::size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (length > size - at) length = size - at;
    const std::uint8_t* request = data + at;
    at += length;
    if (OpensDialog(request, length)) continue;

    GReplies.clear();
    ProcessChannelData(kManager, kChannel, request, static_cast<std::int32_t>(length));
    // One reply, after an acknowledgement for a job request that succeeded.
    FUZZ_CHECK(GReplies.size() == 1 || GReplies.size() == 2);
    for (const TBytes& reply : GReplies)
      CheckReply(reply);
    if (GReplies.size() == 2)
      FUZZ_CHECK(Decode<TPrintChannelMsg>(GReplies[0]).MsgType == MSG_TYPE_PRINT_ACTION_RESPONSE);

    const std::optional<std::int32_t> type = RequestType(request, length);
    if (!type) {
      FUZZ_CHECK(Decode<TPrintChannelMsgError>(GReplies.back()).ErrorCode == ERROR_CODE_EXCEPTION);
    } else if (*type < MSG_TYPE_ACTION || *type > MSG_TYPE_CHANGE_PRINTER) {
      const auto error = Decode<TPrintChannelMsgError>(GReplies.back());
      FUZZ_CHECK(error.MsgType == MSG_TYPE_ERROR && error.ErrorCode == ERROR_CODE_INVALID_COMMAND &&
                 error.ErrorMessage == kInvalidCommandText);
    }
  }
  PrinterAbortAllByHandle(kManager, kChannel);
  return 0;
}
