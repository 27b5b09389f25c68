// The RPC value reader driven by a program in the input: each step is one byte naming a read
// (integer, string, boolean, float, date, variant with a two-byte type word) followed by the
// value's bytes. Every read is compared with an independent reading of the filer format: it
// accepts exactly the tags and lengths the format allows and takes exactly the bytes the value
// occupies; an accepted value written again reads back the same.
#include "fuzz/fuzz_support.h"
#include "ipc/rpc_values.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

using namespace ostrel;

namespace {

enum TOp { opInteger, opString, opBoolean, opFloat, opDate, opVariant, opCount };

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Bytes an integer of that tag takes, tag included; nothing for another tag.
std::optional<std::uint64_t> IntegerSize(std::uint8_t tag, bool int64Allowed) {
  switch (tag) {
  case vaInt8:
    return 2;
  case vaInt16:
    return 3;
  case vaInt32:
    return 5;
  case vaInt64:
    if (int64Allowed) return 9;
    return std::nullopt;
  default:
    return std::nullopt;
  }
}

// Bytes the value at p takes, read as `op` says; nothing when the format does not allow it.
std::optional<std::uint64_t> ExpectedSize(TOp op, std::uint16_t typeWord, const std::uint8_t* p,
                                          std::size_t left) {
  if (op == opVariant) {
    switch (typeWord & varTypeMask) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      op = opInteger;
      break;
    case varSingle:
    case varDouble:
    case varCurrency:
      op = opFloat;
      break;
    case varDate:
      op = opDate;
      break;
    case varOleStr:
    case varString:
    case varUString:
      op = opString;
      break;
    case varBoolean:
      op = opBoolean;
      break;
    default:
      return 0;
    }
  }
  if (left == 0) return std::nullopt;
  const std::uint8_t tag = p[0];
  std::optional<std::uint64_t> size;
  switch (op) {
  case opInteger:
    size = IntegerSize(tag, false);
    break;
  case opString:
    if (tag == vaString && left >= 2) size = 2 + std::uint64_t{p[1]};
    if ((tag == vaLString || tag == vaUTF8String) && left >= 5)
      size = 5 + std::uint64_t{Le32(p + 1)};
    if (tag == vaWString && left >= 5) size = 5 + 2 * std::uint64_t{Le32(p + 1)};
    if (tag == vaString || tag == vaLString || tag == vaUTF8String || tag == vaWString)
      if (!size) return std::nullopt;
    break;
  case opBoolean:
    if (tag == vaTrue || tag == vaFalse) size = 1;
    break;
  case opFloat:
    size = tag == vaExtended ? 11 : tag == vaDouble ? 9 : IntegerSize(tag, true);
    break;
  case opDate:
    size = tag == vaDate ? 9 : IntegerSize(tag, true).value_or(0);
    if (*size == 0) size.reset();
    break;
  default:
    break;
  }
  if (!size || *size > left) return std::nullopt;
  return size;
}

bool SameFloat(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

bool SameVariant(const TRpcVariant& a, const TRpcVariant& b) {
  if (a.Type() != b.Type()) return false;
  if (a.IsFloat() || a.Type() == varDate) return SameFloat(a.AsFloat(), b.AsFloat());
  return a == b;
}

// What `write` puts into a fresh stream, read back by `read`; the stream must end exactly there.
template <typename W, typename R> auto Again(W write, R read) {
  TMemoryStream stream;
  TRpcWriter writer(stream);
  write(writer);
  const std::size_t written = stream.Size();
  stream.SetPosition(0);
  TRpcReader reader(stream);
  auto value = read(reader);
  FUZZ_CHECK(stream.Position() == written);
  return value;
}

void CheckRoundTrip(TOp op, std::uint16_t typeWord, TRpcReader& reader) {
  switch (op) {
  case opInteger: {
    const std::int32_t v = reader.ReadInteger();
    FUZZ_CHECK(Again([&](TRpcWriter& w) { w.WriteInteger(v); },
                     [](TRpcReader& r) { return r.ReadInteger(); }) == v);
    // The smallest integer tag that holds the value.
    TMemoryStream s;
    TRpcWriter(s).WriteInteger(v);
    FUZZ_CHECK(s.Size() == (v >= -128 && v <= 127 ? 2u : v >= -32768 && v <= 32767 ? 3u : 5u));
    break;
  }
  case opString: {
    const std::string v = reader.ReadString();
    const std::string again = Again([&](TRpcWriter& w) { w.WriteString(v); },
                                    [](TRpcReader& r) { return r.ReadString(); });
    if (ValidUtf8(v)) FUZZ_CHECK(again == v);
    FUZZ_CHECK(Again([&](TRpcWriter& w) { w.WriteString(again); },
                     [](TRpcReader& r) { return r.ReadString(); }) == again);
    break;
  }
  case opBoolean: {
    const bool v = reader.ReadBoolean();
    FUZZ_CHECK(Again([&](TRpcWriter& w) { w.WriteBoolean(v); },
                     [](TRpcReader& r) { return r.ReadBoolean(); }) == v);
    break;
  }
  case opFloat: {
    const double v = reader.ReadFloat();
    FUZZ_CHECK(SameFloat(
        Again([&](TRpcWriter& w) { w.WriteFloat(v); }, [](TRpcReader& r) { return r.ReadFloat(); }),
        v));
    break;
  }
  case opDate: {
    const double v = reader.ReadDate();
    FUZZ_CHECK(SameFloat(
        Again([&](TRpcWriter& w) { w.WriteDate(v); }, [](TRpcReader& r) { return r.ReadDate(); }),
        v));
    break;
  }
  case opVariant: {
    const TRpcVariant v = reader.ReadVariant(typeWord);
    const TRpcVariant again = Again([&](TRpcWriter& w) { w.WriteVariant(v); },
                                    [](TRpcReader& r) {
                                      const auto type = static_cast<std::uint16_t>(r.ReadInteger());
                                      return r.ReadVariant(type);
                                    });
    if (!v.IsString() || ValidUtf8(v.AsString())) FUZZ_CHECK(SameVariant(again, v));
    break;
  }
  default:
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMemoryStream stream;
  stream.Write(data, size);
  stream.SetPosition(0);
  TRpcReader reader(stream);
  while (reader.Remaining() > 0) {
    std::uint8_t code = 0;
    reader.ReadRaw(&code, 1);
    const auto op = static_cast<TOp>(code % opCount);
    std::uint16_t typeWord = 0;
    if (op == opVariant) {
      if (reader.Remaining() < 2) return 0;
      reader.ReadRaw(&typeWord, 2);
    }
    const std::size_t before = stream.Position();
    const std::optional<std::uint64_t> expected =
        ExpectedSize(op, typeWord, data + before, size - before);
    bool accepted = true;
    try {
      CheckRoundTrip(op, typeWord, reader);
    } catch (const ERpcReadError&) {
      accepted = false;
    }
    FUZZ_CHECK(accepted == expected.has_value());
    if (!accepted) return 0;
    FUZZ_CHECK(stream.Position() - before == *expected);
  }
  return 0;
}
