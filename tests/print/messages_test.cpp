// The print messages' byte encoding: the documented byte examples, what decoding tolerates and
// what it refuses.
#include "print/messages.h"

#include <gtest/gtest.h>

#include <string>

using namespace solvanta::print;

namespace {

// Takes ints so that byte literals, characters and a computed length can share one list without
// narrowing errors. Each value keeps its low 8 bits, so a length above 255 would be cut silently.
TBytes Bytes(std::initializer_list<int> values) {
  TBytes out;
  for (int v : values)
    out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Appends the text alone. The length byte in front of it has to be the last byte of the first
// argument.
TBytes Cat(TBytes a, const std::string& text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

// Turns the outcome into a string for the table below: the decoder's text, or an empty string when
// decoding succeeds. Other exception types pass through and fail the test.
std::string DecodeError(const TBytes& bytes) {
  try {
    Decode<TPrintChannelMsgPrintActionData>(bytes);
  } catch (const pylox::EProtocolBuffer& e) {
    return e.what();
  }
  return "";
}

} // namespace

// Keys are field number * 8 + wire type: 0x08 is field 1 as a varint, 0x1A is field 3 with a
// length. Numbers are ZigZag coded, so type -1 becomes 0x01 and code 1 becomes 0x02; 0x24 is the
// text's length, 36.
TEST(PrintMessages, ErrorReplyBytes) {
  TPrintChannelMsgError error{MSG_TYPE_ERROR, ERROR_CODE_INVALID_COMMAND, kInvalidCommandText};
  EXPECT_EQ(Encode(error), Cat(Bytes({0x08, 0x01, 0x10, 0x02, 0x1A, 0x24}), kInvalidCommandText));
  EXPECT_EQ(Decode<TPrintChannelMsgError>(Encode(error)), error);
}

TEST(PrintMessages, DefaultsAreWrittenEmptyArraysAndBytesAreNot) {
  // An empty UniqueID still writes field 3 with length 0.
  EXPECT_EQ(Encode(TPrintChannelMsgPrintActionResponse{8, 4, "", 0}),
            Bytes({0x08, 0x10, 0x10, 0x08, 0x1A, 0x00, 0x20, 0x00}));
  // No printers: fields 1 and 2 only; the empty nested record is still there.
  EXPECT_EQ(Encode(TPrintChannelPrintersResponse{RESPONSE_TYPE_PRINTERS, {}, {}}),
            Bytes({0x08, 0x0A, 0x12, 0x06, 0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00}));
  // No raw data: no field 5, and it decodes back empty.
  TPrintChannelMsgPrintActionRawData raw{5, 6, "", 0, {}};
  const TBytes bytes = Encode(raw);
  // ZigZag doubles non-negative numbers: 5 is written as 0x0A and 6 as 0x0C. The final 0x20 0x00
  // is RawSize 0 in field 4.
  EXPECT_EQ(bytes, Bytes({0x08, 0x0A, 0x10, 0x0C, 0x1A, 0x00, 0x20, 0x00}));
  EXPECT_TRUE(Decode<TPrintChannelMsgPrintActionRawData>(bytes).RawData.empty());
  // ZigZag: -1, 1, 2.
  EXPECT_EQ(Encode(TDPI{-1, 1}), Bytes({0x08, 0x01, 0x10, 0x02}));
  // INT32_MIN maps to 0xFFFFFFFF. At seven bits per byte that takes five bytes, four full ones and
  // 0x0F for the top four bits.
  EXPECT_EQ(Encode(TDPI{2, INT32_MIN}), Bytes({0x08, 0x04, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(Decode<TDPI>(Encode(TDPI{INT32_MAX, INT32_MIN})), (TDPI{INT32_MAX, INT32_MIN}));
}

// The kind is in field 1, so a reader can decode just the head to learn which full message to
// decode from the same bytes.
TEST(PrintMessages, EveryMessageReadsAsItsHead) {
  TPrintChannelMsgPrintActionData begin{4, 4,       "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                                        3, "Laser", "report.xps"};
  EXPECT_EQ(Decode<TPrintChannelMsg>(Encode(begin)).MsgType, 4);
  EXPECT_EQ(Decode<TPrintChannelMsgPrintActionData>(Encode(begin)), begin);
}

TEST(PrintMessages, SettingsUnderFieldThreeAreSkipped) {
  TPrinterSettings settings;
  settings.DocTitle = "doc";
  settings.Copies = 3;
  const TBytes nested = Encode(settings);
  // 0x0C and 0x14 are 6 and 10 in ZigZag form. The nested length is written as a single byte,
  // which is a correct varint only while the record stays below 128 bytes.
  TBytes bytes = Bytes({0x08, 0x0C, 0x10, 0x14, 0x1A, static_cast<int>(nested.size())});
  bytes.insert(bytes.end(), nested.begin(), nested.end());
  const auto msg = Decode<TPrinterSettingMsg>(bytes);
  EXPECT_EQ(msg.MsgType, 6);
  EXPECT_EQ(msg.Action, 10);
  EXPECT_EQ(msg.PrinterSettings, TPrinterSettings{});
}

// Two encodings joined end to end decode as one merged record.
TEST(PrintMessages, ArraysAppendPerOccurrenceAndLaterScalarsWin) {
  TPrinterInfo info;
  info.DPIs = {{150, 150}, {300, 300}, {600, 600}};
  info.PageSizes = {{"Letter", 1}, {"A4", 9}};
  TBytes bytes = Encode(info);
  // Its empty arrays write nothing, so the three DPIs and two page sizes of the first record
  // remain, while the later Name replaces the earlier one.
  const TBytes again = Encode(TPrinterInfo{.Name = "second"});
  bytes.insert(bytes.end(), again.begin(), again.end());
  const auto decoded = Decode<TPrinterInfo>(bytes);
  EXPECT_EQ(decoded.Name, "second");
  EXPECT_EQ(decoded.DPIs, info.DPIs);
  EXPECT_EQ(decoded.PageSizes, info.PageSizes);
}

// A cut inside a key, a length or a known field is an error, as is a wire type the decoder does
// not support. An unknown field that runs past the end just ends decoding.
TEST(PrintMessages, MalformedInput) {
  const std::string end = pylox::kUnexpectedEnd;
  const std::string wire = pylox::kUnsupportedWireType;
  struct TCase {
    const char* what;
    TBytes bytes;
    std::string error;
  };
  // The rows are read as TPrintChannelMsgPrintActionData, where field 3 is a string and field 12
  // is unknown. 0x62 is field 12 with a length, here 9 with one byte left; 0x65 is field 12 as
  // fixed32. 0x3B is field 7 with wire type 3, and 0x0D is field 1 as fixed32, whose four bytes
  // are skipped.
  const TCase cases[] = {
      {"ends inside a key", Bytes({0x08, 0x08, 0x80}), end},
      {"ends inside a varint", Bytes({0x08, 0x88}), end},
      {"known string runs past the end", Bytes({0x08, 0x08, 0x1A, 0x05, 'a', 'b'}), end},
      {"string length itself cut", Bytes({0x1A, 0xFF}), end},
      {"six-byte varint in a 32-bit field", Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), end},
      {"wire type 3", Bytes({0x08, 0x08, 0x3B}), wire},
      {"wire type 7 on a known field", Bytes({0x0F}), wire},
      {"unknown field running past the end ends decoding", Bytes({0x08, 0x08, 0x62, 0x09, 1}), ""},
      {"unknown fixed32 cut", Bytes({0x08, 0x08, 0x65, 1, 2}), ""},
      {"a known field with another wire type is skipped", Bytes({0x0D, 1, 2, 3, 4, 0x08, 0x08}),
       ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeError(c.bytes), c.error) << c.what;

  // Fields read before an oversized unknown field are kept.
  EXPECT_EQ(Decode<TPrintChannelMsg>(Bytes({0x08, 0x08, 0x62, 0x09, 1})).MsgType, 4);
  // A five-byte varint whose high bits overflow 32 bits keeps the low 32 bits.
  EXPECT_EQ(Decode<TPrintChannelMsg>(Bytes({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0x7F})).MsgType,
            INT32_MAX);
}

// Cuts a message with nested records and arrays at every length. A cut between fields may decode
// to a partial record, so only the kind of failure is checked, not the result.
TEST(PrintMessages, EveryPrefixOfAMessageDecodesOrFailsCleanly) {
  TPrintChannelInfoResponse info{3, {}, {}};
  info.ActivePrinter = {"Laser",
                        true,
                        "HP LaserJet",
                        "",
                        0,
                        {600, 600},
                        {{300, 300}, {600, 600}},
                        {"A4", 9},
                        {{"Letter", 1}, {"A4", 9}}};
  info.Printers = {info.ActivePrinter, TPrinterInfo{.Name = "Other"}};
  const TBytes bytes = Encode(info);
  EXPECT_EQ(Decode<TPrintChannelInfoResponse>(bytes), info);
  // Stops one short of the full size, since the whole message was compared just above.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    try {
      Decode<TPrintChannelInfoResponse>(bytes.data(), n);
    } catch (const pylox::EProtocolBuffer& e) {
      EXPECT_EQ(std::string(e.what()), pylox::kUnexpectedEnd) << n;
    }
  }
}

TEST(PrintMessages, AcknowledgementIsTheRequestReadAsAResponse) {
  const std::string guid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  const TBytes begin = Encode(TPrintChannelMsgPrintActionData{4, 4, guid, 3, "Laser", "doc"});
  EXPECT_EQ(
      Decode<TPrintChannelMsgPrintActionResponse>(BuildPrintActionAck(begin.data(), begin.size())),
      (TPrintChannelMsgPrintActionResponse{8, 4, guid, 0}));
  // RawSize 3 sits in field 4, the number ResponseCode has in the response, so the acknowledgement
  // has to put 0 there instead of carrying it over.
  const TBytes print = Encode(TPrintChannelMsgPrintActionRawData{5, 6, guid, 3, {1, 2, 3}});
  // Comparing bytes rather than decoded records also shows that the raw data is not echoed back.
  EXPECT_EQ(Encode(TPrintChannelMsgPrintActionResponse{8, 6, guid, 0}),
            BuildPrintActionAck(print.data(), print.size()));
}
