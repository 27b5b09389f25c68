// The hand-written print message codec against libprotobuf reading the published
// include/solvanta/print.proto: a message libprotobuf writes (every field set) is read by our
// decoder and written again to the same bytes, and libprotobuf reads what we write.
#include "print.pb.h"
#include "print/messages.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace solvanta::print;
namespace pb = solvanta::channels::print; // the classes libprotobuf generates

namespace {

// Our half of the comparison: reads bytes libprotobuf wrote and writes the record again. Pointer
// and length go in together, so zero bytes inside the data, as in the RawData case, do not end the
// message.
template <typename Ours> TBytes OurRoundTrip(const std::string& bytes) {
  const Ours record = Decode<Ours>(bytes.data(), bytes.size());
  return Encode(record);
}

// Builds the reference bytes from protobuf text format. The checks are EXPECT, because ASSERT
// returns without a value and cannot be used in a function that returns a string; after a bad text
// the caller still gets a string, and the failure names the text.
template <typename Theirs> std::string TheirBytes(const char* text) {
  Theirs message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return bytes;
}

// The way back: libprotobuf parses what our encoder wrote and serializes it again. ParseFromArray
// takes an int length, hence the cast.
template <typename Theirs> std::string TheirRoundTrip(const TBytes& ours) {
  Theirs message;
  EXPECT_TRUE(message.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return bytes;
}

// One row of the table. The std::function members hide the message type, so that instances of the
// three templates for different messages fit in one array.
struct TCase {
  const char* kind;
  const char* text;
  std::function<std::string(const char*)> theirs;
  std::function<TBytes(const std::string&)> ours;
  std::function<std::string(const TBytes&)> back;
};

// Uses T twice, as pb::T and as our own T, so a message needs the same name in both namespaces to
// be listed. The name also becomes the kind shown on failure.
#define CASE(T, text)                                                                              \
  TCase {                                                                                          \
#T, text, TheirBytes < pb::T>, OurRoundTrip < T>, TheirRoundTrip < pb::T>                      \
  }

} // namespace

// Equal bytes need each text to spell out scalar and string fields even when they are empty or 0:
// our encoder writes such defaults, while libprotobuf writes them here because the text sets them.
// Leaving out UniqueID: '' would make ours two bytes longer (0x1A 0x00). Empty arrays and empty
// RawData are left out by both.
TEST(PrintMessagesInterop, LibprotobufAndOursWriteTheSameBytes) {
  const TCase cases[] = {
      CASE(TPrintChannelMsg, "MsgType: 1"),
      CASE(TPrintChannelMsgAction, "MsgType: 1 Action: 12"),
      CASE(TPrintChannelMsgActionData, "MsgType: 2 Action: 3 Data: 'Laser on SRV01'"),
      CASE(TPrintChannelMsgPrintAction,
           "MsgType: 3 Action: 5 UniqueID: '{0F8FAD5B-D9CB-469F-A165-70867728950E}'"),
      CASE(TPrintChannelMsgPrintActionData,
           "MsgType: 4 Action: 4 UniqueID: '{0F8FAD5B-D9CB-469F-A165-70867728950E}' "
           "DocumentType: 5 PrinterName: '' Data: 'r\\303\\251sum\\303\\251.pdf'"),
      CASE(TPrintChannelMsgPrintActionRawData,
           "MsgType: 5 Action: 6 UniqueID: 'x' RawSize: 300 RawData: '\\000\\001\\377'"),
      CASE(TPrintChannelMsgPrintActionRawData, "MsgType: 5 Action: 6 UniqueID: '' RawSize: 0"),
      CASE(TPrinterSettingMsg,
           "MsgType: 6 Action: 10 PrinterSettings { ActivePrinter { Name: 'Laser' Driver: 'HP' "
           "Port: '' } DocTitle: 't' Copies: 2 Orientation: 1 DPI_X: 600 DPI_Y: -600 "
           "PageSize: 9 }"),
      CASE(TPrinterChangePrinterMsg,
           "MsgType: 7 Action: 3 Printer { Name: 'a' Driver: 'b' Port: 'c' }"),
      CASE(TPrintChannelMsgError, "MsgType: -1 ErrorCode: 3 ErrorMessage: 'DocID GUID not found'"),
      CASE(TPrintChannelMsgPrintActionResponse,
           "MsgType: 8 Action: 4 UniqueID: 'g' ResponseCode: 0"),
      CASE(TPrinterStatusResponse, "ResponseType: 2 Status: 1"),
      CASE(TPrintChannelInfoResponse,
           "ResponseType: 3 ActivePrinter { Name: 'Laser' IsDefault: true Driver: 'HP' Port: '' "
           "Orientation: 0 DPI { x: 600 y: 600 } DPIs { x: 150 y: 150 } DPIs { x: 600 y: 600 } "
           "PageSize { Name: 'A4' Code: 9 } PageSizes { Name: 'Letter' Code: 1 } "
           "PageSizes { Name: 'A4' Code: 9 } } "
           "Printers { Name: 'Other' IsDefault: false Driver: '' Port: '' Orientation: 0 "
           "DPI { x: 0 y: 0 } PageSize { Name: '' Code: 0 } }"),
      CASE(
          TPrintChannelPrintersResponse,
          "ResponseType: 5 ActivePrinter { Name: '' Driver: '' Port: '' } "
          "Printers { Name: 'a' Driver: 'b' Port: '' } Printers { Name: 'c' Driver: '' Port: '' }"),
      CASE(TPrintSettingResponse,
           "ResponseType: 4 PrinterSettings { ActivePrinter { Name: '' Driver: '' Port: '' } "
           "DocTitle: '' Copies: 1 Orientation: 0 DPI_X: -2147483648 DPI_Y: 2147483647 "
           "PageSize: 0 }"),
  };
  for (const auto& c : cases) {
    const std::string theirs = c.theirs(c.text);
    const TBytes ours = c.ours(theirs);
    // Both sides are compared as strings, byte for byte, so a different field order fails as well
    // as a different value.
    EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs) << c.kind << ": " << c.text;
    EXPECT_EQ(c.back(ours), theirs) << c.kind;
  }
}

// Checks values field by field, which the byte comparison cannot do: a decoder and encoder that
// swapped the same two fields would still give back identical bytes.
TEST(PrintMessagesInterop, FieldValuesAgree) {
  pb::TPrinterSettingMsg theirs;
  theirs.set_msgtype(6);
  theirs.set_action(10);
  auto* settings = theirs.mutable_printersettings();
  settings->mutable_activeprinter()->set_name("Laser");
  // A negative number shows that the sign survives the trip.
  settings->set_copies(-3);
  settings->set_dpi_x(1200);
  settings->set_pagesize(9);
  // DocTitle, Orientation and others were not set and are absent from these bytes, so our decoder
  // also has to cope with missing fields.
  const std::string bytes = theirs.SerializeAsString();
  const auto ours = Decode<TPrinterSettingMsg>(bytes.data(), bytes.size());
  EXPECT_EQ(ours.PrinterSettings.ActivePrinter.Name, "Laser");
  EXPECT_EQ(ours.PrinterSettings.Copies, -3);
  EXPECT_EQ(ours.PrinterSettings.DPI_X, 1200);
  EXPECT_EQ(ours.PrinterSettings.PageSize, 9);

  // An unknown field libprotobuf writes (a newer sender) is skipped by our reader.
  pb::TPrintChannelMsgPrintActionData begin;
  begin.set_msgtype(4);
  // DocumentType plays the unknown field: TPrintChannelMsg carries just MsgType, so its decoder
  // has to step over this one.
  begin.set_documenttype(2);
  const std::string head = begin.SerializeAsString();
  EXPECT_EQ(Decode<TPrintChannelMsg>(head.data(), head.size()).MsgType, 4);
}
