#include "print/messages.h"

namespace solvanta::print {

namespace {

using pylox::EProtocolBuffer;
using pylox::kUnexpectedEnd;
using pylox::kUnsupportedWireType;

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLength = 2;
constexpr std::uint32_t kWireFixed32 = 5;

// Every record lists its fields once, in a Fields function; the writer and the reader below walk
// that list, so the field numbers and kinds of a record are written down in one place only.

void PutVarint(TBytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void PutKey(TBytes& out, std::uint32_t field, std::uint32_t wireType) {
  PutVarint(out, (static_cast<std::uint64_t>(field) << 3) | wireType);
}

void PutLength(TBytes& out, std::uint32_t field, const void* bytes, std::size_t size) {
  PutKey(out, field, kWireLength);
  PutVarint(out, size);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), p, p + size);
}

template <typename T> void WriteRecord(TBytes& out, const T& record);
template <typename T> std::size_t RecordSize(const T& record);

constexpr std::size_t VarintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

constexpr std::uint32_t ZigZag(std::int32_t value) {
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}

// Counts the bytes the writer will produce, so that nested records are written in place after
// their length, without a buffer of their own.
class TSizer {
public:
  std::size_t Size = 0;

  void Int(std::uint32_t field, const std::int32_t& value) {
    Size += VarintSize(field << 3) + VarintSize(ZigZag(value));
  }
  void Bool(std::uint32_t field, const bool&) { Size += VarintSize(field << 3) + 1; }
  void String(std::uint32_t field, const std::string& value) { Length(field, value.size()); }
  void Bytes(std::uint32_t field, const TBytes& value) {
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

// Reads untrusted bytes. Every count is checked against what is left before it is used.
class TReader {
public:
  TReader(const std::uint8_t* data, std::size_t size) : FPos(data), FEnd(data + size) {}

  bool AtEnd() const { return FPos == FEnd; }
  std::size_t Remaining() const { return static_cast<std::size_t>(FEnd - FPos); }

  std::uint64_t Varint64() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (FPos == FEnd) throw EProtocolBuffer(kUnexpectedEnd);
      const std::uint8_t byte = *FPos++;
      if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw EProtocolBuffer(kUnexpectedEnd);
  }

  // A 32-bit field takes at most five bytes; a fifth byte that announces a follower is
  // malformed. Bits beyond the 32nd are dropped.
  std::uint32_t Varint32() {
    std::uint32_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (FPos == FEnd) throw EProtocolBuffer(kUnexpectedEnd);
      const std::uint8_t byte = *FPos++;
      value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw EProtocolBuffer(kUnexpectedEnd);
  }

  // The bytes of a known length-delimited field: they must all be there.
  const std::uint8_t* Length(std::size_t& size) {
    const std::uint64_t count = Varint64();
    if (count > Remaining()) throw EProtocolBuffer(kUnexpectedEnd);
    size = static_cast<std::size_t>(count);
    const std::uint8_t* bytes = FPos;
    FPos += size;
    return bytes;
  }

  // Passes over a field the record does not have. False when it claims more bytes than are
  // left: decoding then ends with what was read so far.
  bool Skip(std::uint32_t wireType) {
    switch (wireType) {
    case kWireVarint:
      Varint64();
      return true;
    case kWireFixed64:
      return Advance(8);
    case kWireLength:
      return Advance(Varint64());
    case kWireFixed32:
      return Advance(4);
    default:
      throw EProtocolBuffer(kUnsupportedWireType);
    }
  }

private:
  bool Advance(std::uint64_t count) {
    if (count > Remaining()) return false;
    FPos += static_cast<std::size_t>(count);
    return true;
  }

  const std::uint8_t* FPos;
  const std::uint8_t* const FEnd;
};

template <typename T> void ReadRecord(const std::uint8_t* data, std::size_t size, T& record);

// Reads the one field named by the key just read, if the record has it with this wire type.
class TFieldReader {
public:
  TFieldReader(TReader& reader, std::uint32_t field, std::uint32_t wireType)
      : FReader(reader), FField(field), FWireType(wireType) {}

  bool Matched() const { return FMatched; }

  void Int(std::uint32_t field, std::int32_t& value) {
    if (!Match(field, kWireVarint)) return;
    const std::uint32_t v = FReader.Varint32();
    value = static_cast<std::int32_t>((v >> 1) ^ (0u - (v & 1)));
  }
  void Bool(std::uint32_t field, bool& value) {
    if (!Match(field, kWireVarint)) return;
    value = FReader.Varint64() != 0;
  }
  void String(std::uint32_t field, std::string& value) {
    if (!Match(field, kWireLength)) return;
    std::size_t size = 0;
    const std::uint8_t* bytes = FReader.Length(size);
    value.assign(reinterpret_cast<const char*>(bytes), size);
  }
  void Bytes(std::uint32_t field, TBytes& value) {
    if (!Match(field, kWireLength)) return;
    std::size_t size = 0;
    const std::uint8_t* bytes = FReader.Length(size);
    value.assign(bytes, bytes + size);
  }
  template <typename R> void Record(std::uint32_t field, R& value) {
    if (!Match(field, kWireLength)) return;
    std::size_t size = 0;
    const std::uint8_t* bytes = FReader.Length(size);
    // A repeated nested field merges into what an earlier occurrence gave, as Protocol Buffers
    // readers do.
    ReadRecord(bytes, size, value);
  }
  template <typename R> void Array(std::uint32_t field, std::vector<R>& values) {
    if (!Match(field, kWireLength)) return;
    std::size_t size = 0;
    const std::uint8_t* bytes = FReader.Length(size);
    R element;
    ReadRecord(bytes, size, element);
    values.push_back(std::move(element));
  }

private:
  bool Match(std::uint32_t field, std::uint32_t wireType) {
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
  Fields(sizer, const_cast<T&>(record));
  return sizer.Size;
}

template <typename T> void ReadRecord(const std::uint8_t* data, std::size_t size, T& record) {
  TReader reader(data, size);
  while (!reader.AtEnd()) {
    const std::uint64_t key = reader.Varint64();
    const auto field = static_cast<std::uint32_t>(key >> 3);
    const auto wireType = static_cast<std::uint32_t>(key & 7);
    TFieldReader one(reader, field, wireType);
    if (key >> 3 <= 0xFFFFFFFFu) Fields(one, record);
    if (!one.Matched() && !reader.Skip(wireType)) return;
  }
}

} // namespace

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

SOLVANTA_PRINT_MESSAGE(TDPI)
SOLVANTA_PRINT_MESSAGE(TPageSize)
SOLVANTA_PRINT_MESSAGE(TPrinterInfo)
SOLVANTA_PRINT_MESSAGE(TPrinterInfoSmall)
SOLVANTA_PRINT_MESSAGE(TPrinterSettings)
SOLVANTA_PRINT_MESSAGE(TPrintChannelMsg)
SOLVANTA_PRINT_MESSAGE(TPrintChannelMsgAction)
SOLVANTA_PRINT_MESSAGE(TPrintChannelMsgActionData)
SOLVANTA_PRINT_MESSAGE(TPrintChannelMsgPrintAction)
SOLVANTA_PRINT_MESSAGE(TPrintChannelMsgPrintActionData)
SOLVANTA_PRINT_MESSAGE(TPrintChannelMsgPrintActionRawData)
SOLVANTA_PRINT_MESSAGE(TPrinterSettingMsg)
SOLVANTA_PRINT_MESSAGE(TPrinterChangePrinterMsg)
SOLVANTA_PRINT_MESSAGE(TPrintChannelMsgError)
SOLVANTA_PRINT_MESSAGE(TPrintChannelMsgPrintActionResponse)
SOLVANTA_PRINT_MESSAGE(TPrinterStatusResponse)
SOLVANTA_PRINT_MESSAGE(TPrintChannelInfoResponse)
SOLVANTA_PRINT_MESSAGE(TPrintChannelPrintersResponse)
SOLVANTA_PRINT_MESSAGE(TPrintSettingResponse)

#undef SOLVANTA_PRINT_MESSAGE

TBytes BuildPrintActionAck(const std::uint8_t* request, std::size_t size) {
  auto ack = Decode<TPrintChannelMsgPrintActionResponse>(request, size);
  ack.MsgType = MSG_TYPE_PRINT_ACTION_RESPONSE;
  ack.ResponseCode = 0;
  return Encode(ack);
}

} // namespace solvanta::print
