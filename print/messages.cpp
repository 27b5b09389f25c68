/*
 * Turns the print channel's records into Protocol Buffers bytes and back. One Fields overload per
 * record type names its members with their field numbers, and a visitor passed to it decides what
 * happens to them: TSizer counts bytes, TWriter appends them, and TFieldReader takes in the one
 * field whose key was just read. Encode sizes the record first and then writes it. Decode resets
 * the record and loops over the keys in the input, walking the field list once per key, so fields
 * may arrive in any order. Nested records recurse through the same functions, and sizer and writer
 * must agree byte for byte because nested lengths are written before their contents.
 */
#include "print/messages.h"

#include "channels/protobuf_reader.h"

namespace solvanta::print {

namespace {

using pylox::EProtocolBuffer;
using pylox::kUnexpectedEnd;
using pylox::kUnsupportedWireType;

using pylox::kWireFixed32;
using pylox::kWireFixed64;
using pylox::kWireLength;
using pylox::kWireVarint;
using pylox::VarintSize;

// Every record lists its fields once, in a Fields function; the writer and the reader below walk
// that list, so the field numbers and kinds of a record are written down in one place only.

void PutVarint(TBytes& out, std::uint64_t value) {
  // Seven bits go out per byte, lowest first, with the high bit set on each byte but the last; the
  // cast drops the bits above. 300 gives 0xAC, then 300 >> 7 = 2 gives 0x02. Zero skips the loop
  // and still writes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void PutKey(TBytes& out, std::uint32_t field, std::uint32_t wireType) {
  // Widened before the shift so that a large field number loses no high bits. Field 3 holding a
  // string gives (3 << 3) | 2 = 0x1A.
  PutVarint(out, (static_cast<std::uint64_t>(field) << 3) | wireType);
}

void PutLength(TBytes& out, std::uint32_t field, const void* bytes, std::size_t size) {
  PutKey(out, field, kWireLength);
  PutVarint(out, size);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  ostrel::AppendBytes(out, p, size);
}

// Declared ahead because the visitors' Record methods call these for nested records, while the
// definitions need the field lists further down.
template <typename T> void WriteRecord(TBytes& out, const T& record);
template <typename T> std::size_t RecordSize(const T& record);

constexpr std::uint32_t ZigZag(std::int32_t value) {
  // The left shift is done unsigned to avoid signed overflow; the right shift spreads the sign bit
  // into all zeros or all ones. For -3: 0xFFFFFFFA ^ 0xFFFFFFFF = 5.
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}

// Counts the bytes the writer will produce, so that nested records are written in place after
// their length, without a buffer of their own.
class TSizer {
public:
  std::size_t Size = 0;

  void Int(std::uint32_t field, const std::int32_t& value) {
    // The wire type is left out of the key here: it fills only the three lowest bits, which cannot
    // change the varint's length.
    Size += VarintSize(field << 3) + VarintSize(ZigZag(value));
  }
  void Bool(std::uint32_t field, const bool&) { Size += VarintSize(field << 3) + 1; }
  void String(std::uint32_t field, const std::string& value) { Length(field, value.size()); }
  void Bytes(std::uint32_t field, const TBytes& value) {
    // The writer skips an empty array too; if only one of them did, the length of an enclosing
    // record would be wrong.
    if (!value.empty()) Length(field, value.size());
  }
  template <typename R> void Record(std::uint32_t field, const R& value) {
    Length(field, RecordSize(value));
  }
  template <typename R> void Array(std::uint32_t field, const std::vector<R>& values) {
    for (const R& value : values)
      Record(field, value);
  }

private:
  void Length(std::uint32_t field, std::size_t size) {
    Size += VarintSize(field << 3) + VarintSize(size) + size;
  }
};

// Appends to the caller's buffer and never clears it. A change to what a method here writes needs
// the same change in TSizer.
class TWriter {
public:
  explicit TWriter(TBytes& out) : FOut(out) {}

  void Int(std::uint32_t field, const std::int32_t& value) {
    PutKey(FOut, field, kWireVarint);
    // ZigZag, as sint32: 0, -1, 1, -2 ... become 0, 1, 2, 3 ...
    PutVarint(FOut, ZigZag(value));
  }
  void Bool(std::uint32_t field, const bool& value) {
    PutKey(FOut, field, kWireVarint);
    FOut.push_back(value ? 1 : 0);
  }
  void String(std::uint32_t field, const std::string& value) {
    PutLength(FOut, field, value.data(), value.size());
  }
  void Bytes(std::uint32_t field, const TBytes& value) {
    if (!value.empty()) PutLength(FOut, field, value.data(), value.size());
  }
  template <typename R> void Record(std::uint32_t field, const R& value) {
    PutKey(FOut, field, kWireLength);
    // The size comes from a separate counting pass. A TDPI of 600 x 600 as field 6 is 0x32, length
    // 6, then 08 B0 09 10 B0 09, since ZigZag turns 600 into 1200, a two-byte varint.
    PutVarint(FOut, RecordSize(value));
    WriteRecord(FOut, value);
  }
  template <typename R> void Array(std::uint32_t field, const std::vector<R>& values) {
    for (const R& value : values)
      Record(field, value);
  }

private:
  TBytes& FOut;
};

using TReader = pylox::TProtobufReader;

template <typename T> void ReadRecord(const std::uint8_t* data, std::size_t size, T& record);

// Reads the one field named by the key just read, if the record has it with this wire type.
class TFieldReader {
public:
  // Made anew for each key. The reader is shared with ReadRecord, so a value consumed here moves
  // that loop on to the next key.
  TFieldReader(TReader& reader, std::uint32_t field, std::uint32_t wireType)
      : FReader(reader), FField(field), FWireType(wireType) {}

  bool Matched() const { return FMatched; }

  void Int(std::uint32_t field, std::int32_t& value) {
    if (!Match(field, kWireVarint)) return;
    const std::uint32_t v = FReader.Varint32();
    // Undoes ZigZag: an odd number flips all bits of its half. 5 gives 2 ^ 0xFFFFFFFF, which is
    // -3.
    value = static_cast<std::int32_t>((v >> 1) ^ (0u - (v & 1)));
  }
  void Bool(std::uint32_t field, bool& value) {
    if (!Match(field, kWireVarint)) return;
    value = FReader.Varint64() != 0;
  }
  void String(std::uint32_t field, std::string& value) {
    if (!Match(field, kWireLength)) return;
    std::size_t size = 0;
    const std::uint8_t* bytes = FReader.LengthDelimited(size);
    // Replaces the earlier value, so the last occurrence of a repeated string field wins.
    ostrel::AssignBytes(value, bytes, size);
  }
  void Bytes(std::uint32_t field, TBytes& value) {
    if (!Match(field, kWireLength)) return;
    std::size_t size = 0;
    const std::uint8_t* bytes = FReader.LengthDelimited(size);
    ostrel::AssignBytes(value, bytes, size);
  }
  template <typename R> void Record(std::uint32_t field, R& value) {
    if (!Match(field, kWireLength)) return;
    std::size_t size = 0;
    const std::uint8_t* bytes = FReader.LengthDelimited(size);
    // A repeated nested field merges into what an earlier occurrence gave, as Protocol Buffers
    // readers do.
    ReadRecord(bytes, size, value);
  }
  template <typename R> void Array(std::uint32_t field, std::vector<R>& values) {
    if (!Match(field, kWireLength)) return;
    std::size_t size = 0;
    const std::uint8_t* bytes = FReader.LengthDelimited(size);
    // Each occurrence starts from a fresh element instead of merging, and joins the list only
    // after it was read; an exception on the way leaves the list as it was.
    R element;
    ReadRecord(bytes, size, element);
    values.push_back(std::move(element));
  }

private:
  bool Match(std::uint32_t field, std::uint32_t wireType) {
    // Nothing is consumed on a mismatch, so the value's bytes stay in place for a later list entry
    // or for Skip in ReadRecord.
    if (FMatched || field != FField || wireType != FWireType) return false;
    FMatched = true;
    return true;
  }

  TReader& FReader;
  std::uint32_t FField;
  std::uint32_t FWireType;
  bool FMatched = false;
};

// ----- the field lists --------------------------------------------------------------------
// Field numbers and kinds of every record, in ascending field number. The writer takes the
// record by const reference in each of its methods; the const_cast in WriteRecord only lets one
// list serve both directions.

template <typename V> void Fields(V& v, TDPI& r) {
  v.Int(1, r.x);
  v.Int(2, r.y);
}
template <typename V> void Fields(V& v, TPageSize& r) {
  v.String(1, r.Name);
  v.Int(2, r.Code);
}
template <typename V> void Fields(V& v, TPrinterInfo& r) {
  v.String(1, r.Name);
  v.Bool(2, r.IsDefault);
  v.String(3, r.Driver);
  v.String(4, r.Port);
  v.Int(5, r.Orientation);
  v.Record(6, r.DPI);
  v.Array(7, r.DPIs);
  v.Record(8, r.PageSize);
  v.Array(9, r.PageSizes);
}
template <typename V> void Fields(V& v, TPrinterInfoSmall& r) {
  v.String(1, r.Name);
  v.String(2, r.Driver);
  v.String(3, r.Port);
}
template <typename V> void Fields(V& v, TPrinterSettings& r) {
  v.Record(1, r.ActivePrinter);
  v.String(2, r.DocTitle);
  v.Int(3, r.Copies);
  v.Int(4, r.Orientation);
  v.Int(5, r.DPI_X);
  v.Int(6, r.DPI_Y);
  v.Int(7, r.PageSize);
}
// Other messages also carry an integer in field 1, so decoding any of them as this record yields
// just that number and skips the rest.
template <typename V> void Fields(V& v, TPrintChannelMsg& r) {
  v.Int(1, r.MsgType);
}
template <typename V> void Fields(V& v, TPrintChannelMsgAction& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.Action);
}
template <typename V> void Fields(V& v, TPrintChannelMsgActionData& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.Action);
  v.String(3, r.Data);
}
template <typename V> void Fields(V& v, TPrintChannelMsgPrintAction& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.Action);
  v.String(3, r.UniqueID);
}
template <typename V> void Fields(V& v, TPrintChannelMsgPrintActionData& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.Action);
  v.String(3, r.UniqueID);
  v.Int(4, r.DocumentType);
  v.String(5, r.PrinterName);
  v.String(6, r.Data);
}
template <typename V> void Fields(V& v, TPrintChannelMsgPrintActionRawData& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.Action);
  v.String(3, r.UniqueID);
  v.Int(4, r.RawSize);
  v.Bytes(5, r.RawData);
}
template <typename V> void Fields(V& v, TPrinterSettingMsg& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.Action);
  v.Record(4, r.PrinterSettings);
}
template <typename V> void Fields(V& v, TPrinterChangePrinterMsg& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.Action);
  v.Record(4, r.Printer);
}
template <typename V> void Fields(V& v, TPrintChannelMsgError& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.ErrorCode);
  v.String(3, r.ErrorMessage);
}
// Fields 1 to 3 must keep the numbers and kinds they have in the print action requests:
// BuildPrintActionAck decodes a request as this record.
template <typename V> void Fields(V& v, TPrintChannelMsgPrintActionResponse& r) {
  v.Int(1, r.MsgType);
  v.Int(2, r.Action);
  v.String(3, r.UniqueID);
  v.Int(4, r.ResponseCode);
}
template <typename V> void Fields(V& v, TPrinterStatusResponse& r) {
  v.Int(1, r.ResponseType);
  v.Int(2, r.Status);
}
template <typename V> void Fields(V& v, TPrintChannelInfoResponse& r) {
  v.Int(1, r.ResponseType);
  v.Record(2, r.ActivePrinter);
  v.Array(3, r.Printers);
}
// Same numbers as TPrintChannelInfoResponse but another printer record. Decoding one as the other
// raises nothing and misplaces text: the Driver of a TPrinterInfo, field 3, would land in Port.
template <typename V> void Fields(V& v, TPrintChannelPrintersResponse& r) {
  v.Int(1, r.ResponseType);
  v.Record(2, r.ActivePrinter);
  v.Array(3, r.Printers);
}
template <typename V> void Fields(V& v, TPrintSettingResponse& r) {
  v.Int(1, r.ResponseType);
  v.Record(2, r.PrinterSettings);
}

template <typename T> void WriteRecord(TBytes& out, const T& record) {
  TWriter writer(out);
  Fields(writer, const_cast<T&>(record));
}

template <typename T> std::size_t RecordSize(const T& record) {
  TSizer sizer;
  // Counts the contents only; the key and length in front of a nested record are added by the
  // caller.
  Fields(sizer, const_cast<T&>(record));
  return sizer.Size;
}

template <typename T> void ReadRecord(const std::uint8_t* data, std::size_t size, T& record) {
  // The reader spans just this record's bytes, so a nested record cannot run into its parent's
  // next field. With size 0 the loop never starts and the record stays unchanged.
  TReader reader(data, size);
  while (!reader.AtEnd()) {
    const std::uint64_t key = reader.Varint64();
    const auto field = static_cast<std::uint32_t>(key >> 3);
    const auto wireType = static_cast<std::uint32_t>(key & 7);
    TFieldReader one(reader, field, wireType);
    // Tested on the full 64-bit key: a larger field number, cut to 32 bits, could pass for a known
    // one. Such a field is skipped like an unknown one.
    if (key >> 3 <= 0xFFFFFFFFu) Fields(one, record);
    // When Skip returns false, this record ends without an exception and keeps the fields read so
    // far; an enclosing record continues after it.
    if (!one.Matched() && !reader.Skip(wireType)) return;
  }
}

} // namespace

// Encode reserves the exact size, so the buffer is allocated at most once. Decode must reset the
// record first, because ReadRecord merges and appends, and a reused record would keep old fields
// and array elements. If decoding raises, the record may be left partly filled.
#define SOLVANTA_PRINT_MESSAGE(T)                                                                  \
  TBytes Encode(const T& record) {                                                                 \
    TBytes out;                                                                                    \
    out.reserve(RecordSize(record));                                                               \
    WriteRecord(out, record);                                                                      \
    return out;                                                                                    \
  }                                                                                                \
  void Decode(const std::uint8_t* data, std::size_t size, T& record) {                             \
    record = T{};                                                                                  \
    if (size != 0) ReadRecord(data, size, record);                                                 \
  }

SOLVANTA_PRINT_RECORDS(SOLVANTA_PRINT_MESSAGE)

#undef SOLVANTA_PRINT_MESSAGE

TBytes BuildPrintActionAck(const std::uint8_t* request, std::size_t size) {
  // A request's own field 4, such as DocumentType or RawSize, is read into ResponseCode here, so
  // the code has to be set after decoding. Later fields, such as the raw data, are skipped and not
  // echoed. A malformed request raises and gives no acknowledgement.
  auto ack = Decode<TPrintChannelMsgPrintActionResponse>(request, size);
  ack.MsgType = MSG_TYPE_PRINT_ACTION_RESPONSE;
  ack.ResponseCode = 0;
  return Encode(ack);
}

} // namespace solvanta::print
