// The print channel's messages: the records that travel on the channel "print", their numeric
// constants and their byte encoding (one Protocol Buffers message per channel write).
//
// Encoding rules that a sender in any language must follow (the published description is
// include/solvanta/print.proto): integers are sint32 (ZigZag varints), every integer, Boolean,
// string and nested record is written even when it holds its default, arrays of records are
// written one element per occurrence (never packed), an empty byte array is not written at all,
// and fields go out in ascending field number.
#pragma once

#include "channels/common.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace solvanta::print {

using TBytes = std::vector<std::uint8_t>;

// ----- constants --------------------------------------------------------------------------

constexpr std::int32_t MSG_TYPE_ERROR = -1;
constexpr std::int32_t MSG_TYPE_ACTION = 1;
constexpr std::int32_t MSG_TYPE_ACTION_DATA = 2;
constexpr std::int32_t MSG_TYPE_PRINT_ACTION = 3;
constexpr std::int32_t MSG_TYPE_PRINT_ACTION_DATA = 4;
constexpr std::int32_t MSG_TYPE_PRINT_RAW_DATA = 5;
constexpr std::int32_t MSG_TYPE_PRINTER_SETTING = 6;
constexpr std::int32_t MSG_TYPE_CHANGE_PRINTER = 7;
constexpr std::int32_t MSG_TYPE_PRINT_ACTION_RESPONSE = 8;

constexpr std::int32_t ACTION_GET_PRINTER_INFO = 1;
constexpr std::int32_t ACTION_ABORT_PRINT = 2;
constexpr std::int32_t ACTION_CHANGE_ACTIVE_PRINTER = 3;
constexpr std::int32_t ACTION_BEGIN_DOC = 4;
constexpr std::int32_t ACTION_END_DOC = 5;
constexpr std::int32_t ACTION_PRINT = 6;
constexpr std::int32_t ACTION_GET_PRINTER_STATUS = 7;
constexpr std::int32_t ACTION_SETUP_PRINTER = 8;
constexpr std::int32_t ACTION_RESET_PRINT = 9;
constexpr std::int32_t ACTION_SET_PRINTER_SETTING = 10;
constexpr std::int32_t ACTION_GET_PRINTER_SETTING = 11;
constexpr std::int32_t ACTION_GET_PRINTERS = 12;

constexpr std::int32_t PRINT_TYPE_RAW = 1;
constexpr std::int32_t PRINT_TYPE_BITMAP = 2;
constexpr std::int32_t PRINT_TYPE_XPS = 3;
constexpr std::int32_t PRINT_TYPE_PDF = 4;
constexpr std::int32_t PRINT_TYPE_DIRECT = 5;

constexpr std::int32_t RESPONSE_TYPE_PRINTER_STATUS = 2;
constexpr std::int32_t RESPONSE_TYPE_PRINTER_INFO = 3;
constexpr std::int32_t RESPONSE_TYPE_PRINTER_SETTING = 4;
constexpr std::int32_t RESPONSE_TYPE_PRINTERS = 5;

constexpr std::int32_t PRINTER_STATUS_IDLE = 0;
constexpr std::int32_t PRINTER_STATUS_PRINTING = 1;

constexpr std::int32_t ERROR_CODE_INVALID_COMMAND = 1;
constexpr std::int32_t ERROR_CODE_EXCEPTION = 2;
constexpr std::int32_t ERROR_CODE_DOCUMENT_NOT_FOUND = 3;
constexpr std::int32_t ERROR_CODE_PRINTER_FAILURE = 4;

inline constexpr const char* kInvalidCommandText = "Command sent to the client is Ivalid";

// ----- building blocks --------------------------------------------------------------------

struct TDPI {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const TDPI&) const = default;
};

struct TPageSize {
  std::string Name{};
  std::int32_t Code = 0;
  bool operator==(const TPageSize&) const = default;
};

struct TPrinterInfo {
  std::string Name{};
  bool IsDefault = false;
  std::string Driver{};
  std::string Port{};
  std::int32_t Orientation = 0;
  TDPI DPI{};
  std::vector<TDPI> DPIs{};
  TPageSize PageSize{};
  std::vector<TPageSize> PageSizes{};
  bool operator==(const TPrinterInfo&) const = default;
};

struct TPrinterInfoSmall {
  std::string Name{};
  std::string Driver{};
  std::string Port{};
  bool operator==(const TPrinterInfoSmall&) const = default;
};

struct TPrinterSettings {
  TPrinterInfoSmall ActivePrinter{};
  std::string DocTitle{};
  std::int32_t Copies = 0;
  std::int32_t Orientation = 0;
  std::int32_t DPI_X = 0;
  std::int32_t DPI_Y = 0;
  std::int32_t PageSize = 0;
  bool operator==(const TPrinterSettings&) const = default;
};

// ----- requests ---------------------------------------------------------------------------

struct TPrintChannelMsg {
  std::int32_t MsgType = 0;
  bool operator==(const TPrintChannelMsg&) const = default;
};

struct TPrintChannelMsgAction {
  std::int32_t MsgType = 0;
  std::int32_t Action = 0;
  bool operator==(const TPrintChannelMsgAction&) const = default;
};

struct TPrintChannelMsgActionData {
  std::int32_t MsgType = 0;
  std::int32_t Action = 0;
  std::string Data{};
  bool operator==(const TPrintChannelMsgActionData&) const = default;
};

struct TPrintChannelMsgPrintAction {
  std::int32_t MsgType = 0;
  std::int32_t Action = 0;
  std::string UniqueID{};
  bool operator==(const TPrintChannelMsgPrintAction&) const = default;
};

struct TPrintChannelMsgPrintActionData {
  std::int32_t MsgType = 0;
  std::int32_t Action = 0;
  std::string UniqueID{};
  std::int32_t DocumentType = 0;
  std::string PrinterName{};
  std::string Data{};
  bool operator==(const TPrintChannelMsgPrintActionData&) const = default;
};

struct TPrintChannelMsgPrintActionRawData {
  std::int32_t MsgType = 0;
  std::int32_t Action = 0;
  std::string UniqueID{};
  std::int32_t RawSize = 0;
  TBytes RawData{};
  bool operator==(const TPrintChannelMsgPrintActionRawData&) const = default;
};

struct TPrinterSettingMsg {
  std::int32_t MsgType = 0;
  std::int32_t Action = 0;
  TPrinterSettings PrinterSettings{}; // field 4; 3 is not used
  bool operator==(const TPrinterSettingMsg&) const = default;
};

struct TPrinterChangePrinterMsg {
  std::int32_t MsgType = 0;
  std::int32_t Action = 0;
  TPrinterInfoSmall Printer{}; // field 4; 3 is not used
  bool operator==(const TPrinterChangePrinterMsg&) const = default;
};

// ----- replies ----------------------------------------------------------------------------

struct TPrintChannelMsgError {
  std::int32_t MsgType = 0;
  std::int32_t ErrorCode = 0;
  std::string ErrorMessage{};
  bool operator==(const TPrintChannelMsgError&) const = default;
};

struct TPrintChannelMsgPrintActionResponse {
  std::int32_t MsgType = 0;
  std::int32_t Action = 0;
  std::string UniqueID{};
  std::int32_t ResponseCode = 0;
  bool operator==(const TPrintChannelMsgPrintActionResponse&) const = default;
};

struct TPrinterStatusResponse {
  std::int32_t ResponseType = 0;
  std::int32_t Status = 0;
  bool operator==(const TPrinterStatusResponse&) const = default;
};

struct TPrintChannelInfoResponse {
  std::int32_t ResponseType = 0;
  TPrinterInfo ActivePrinter{};
  std::vector<TPrinterInfo> Printers{};
  bool operator==(const TPrintChannelInfoResponse&) const = default;
};

struct TPrintChannelPrintersResponse {
  std::int32_t ResponseType = 0;
  TPrinterInfoSmall ActivePrinter{};
  std::vector<TPrinterInfoSmall> Printers{};
  bool operator==(const TPrintChannelPrintersResponse&) const = default;
};

struct TPrintSettingResponse {
  std::int32_t ResponseType = 0;
  TPrinterSettings PrinterSettings{};
  bool operator==(const TPrintSettingResponse&) const = default;
};

// ----- encoding and decoding --------------------------------------------------------------
// Encode gives the bytes of one message. Decode reads a message of the named kind from untrusted
// bytes and never reads outside them: unknown fields (and known fields that arrive with another
// wire type) are skipped; malformed input raises pylox::EProtocolBuffer with one of the texts
// "Unexpected end of protocol buffer" or "Unsupported wire type in protocol buffer".

// Every record of the protocol, once; the lists of encoders and decoders are made from it.
#define SOLVANTA_PRINT_RECORDS(X)                                                                  \
  X(TDPI)                                                                                          \
  X(TPageSize)                                                                                     \
  X(TPrinterInfo)                                                                                  \
  X(TPrinterInfoSmall)                                                                             \
  X(TPrinterSettings)                                                                              \
  X(TPrintChannelMsg)                                                                              \
  X(TPrintChannelMsgAction)                                                                        \
  X(TPrintChannelMsgActionData)                                                                    \
  X(TPrintChannelMsgPrintAction)                                                                   \
  X(TPrintChannelMsgPrintActionData)                                                               \
  X(TPrintChannelMsgPrintActionRawData)                                                            \
  X(TPrinterSettingMsg)                                                                            \
  X(TPrinterChangePrinterMsg)                                                                      \
  X(TPrintChannelMsgError)                                                                         \
  X(TPrintChannelMsgPrintActionResponse)                                                           \
  X(TPrinterStatusResponse)                                                                        \
  X(TPrintChannelInfoResponse)                                                                     \
  X(TPrintChannelPrintersResponse)                                                                 \
  X(TPrintSettingResponse)

#define SOLVANTA_PRINT_MESSAGE(T)                                                                  \
  TBytes Encode(const T& record);                                                                  \
  void Decode(const std::uint8_t* data, std::size_t size, T& record);

SOLVANTA_PRINT_RECORDS(SOLVANTA_PRINT_MESSAGE)

#undef SOLVANTA_PRINT_MESSAGE

template <typename T> T Decode(const TBytes& bytes) {
  T record;
  Decode(bytes.data(), bytes.size(), record);
  return record;
}
template <typename T> T Decode(const void* data, std::size_t size) {
  T record;
  Decode(static_cast<const std::uint8_t*>(data), size, record);
  return record;
}

// The acknowledgement of a job request: the request's bytes read as a
// TPrintChannelMsgPrintActionResponse (its Action and UniqueID carry over), with MsgType 8 and
// ResponseCode 0, encoded again.
TBytes BuildPrintActionAck(const std::uint8_t* request, std::size_t size);

} // namespace solvanta::print
