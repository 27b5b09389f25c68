/*
 * Turns variant values into tagged bytes and back. TRpcWriter puts a tag byte before the payload
 * and picks the integer or string form from the value itself. TRpcReader consumes the tag first
 * and lets it decide how many bytes follow, raising ERpcReadError on a tag it does not accept or
 * on data that ends early. A variant is preceded by its type word, written as an ordinary integer;
 * the reader's caller must consume that word and pass it to ReadVariant. The accessors of
 * TRpcVariant convert between kinds on demand and raise ERpcVariantError when no conversion
 * exists.
 */
#include "ipc/rpc_values.h"

#include "runtime/format.h"
#include "runtime/unicode.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace ostrel {

using tolvik::Format;

// --- 80-bit extended -------------------------------------------------------------------------

void DoubleToExtended(double value, std::uint8_t out[10]) {
  // The extended format stores the leading one of the mantissa explicitly in bit 63, where a
  // double only implies it. The 52 fraction bits therefore move up by 11 and the exponent is
  // rebiased from 1023 to 16383. For 1.0 the exponent field 1023 becomes 16383 (0x3FFF) and the
  // mantissa 2^63, giving seven zero bytes, then 80 FF 3F.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 63) << 15);
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  std::uint64_t mantissa = 0;
  int biased = 0;
  if (exponent == 0 && fraction == 0) {
    // zero keeps its sign
  } else if (exponent == 0x7FF) {
    // Infinity and NaN keep an all-ones exponent. The shifted fraction stays zero for infinity and
    // non-zero for NaN, which is how ExtendedToDouble tells them apart.
    biased = 0x7FFF;
    mantissa = (std::uint64_t{1} << 63) | (fraction << 11);
  } else if (exponent == 0) {
    // A subnormal double is a normal extended: shift the leading one up to the integer bit.
    mantissa = fraction << 11;
    // Subnormals have the scale of exponent field 1, not 0. The smallest one, fraction 1, starts
    // at bit 11, takes 52 shifts and ends with e = -1074, so biased is 15309. The loop ends
    // because a zero fraction was handled above.
    int e = 1 - 1023;
    while ((mantissa & (std::uint64_t{1} << 63)) == 0) {
      mantissa <<= 1;
      --e;
    }
    biased = e + 16383;
  } else {
    biased = exponent - 1023 + 16383;
    mantissa = (std::uint64_t{1} << 63) | (fraction << 11);
  }
  // Bytes are stored low to high by shifting, so the layout does not depend on the machine's byte
  // order.
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(mantissa >> (8 * i));
  const std::uint16_t top = static_cast<std::uint16_t>(sign | biased);
  out[8] = static_cast<std::uint8_t>(top & 0xFF);
  out[9] = static_cast<std::uint8_t>(top >> 8);
}

double ExtendedToDouble(const std::uint8_t in[10]) {
  std::uint64_t mantissa = 0;
  for (int i = 0; i < 8; ++i)
    mantissa |= std::uint64_t{in[i]} << (8 * i);
  const std::uint16_t top = static_cast<std::uint16_t>(in[8] | (in[9] << 8));
  const bool negative = (top & 0x8000) != 0;
  const int biased = top & 0x7FFF;
  double result;
  if (biased == 0x7FFF) {
    // The shift drops the explicit integer bit, leaving only the fraction to be tested.
    result = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::quiet_NaN();
  } else if (mantissa == 0) {
    result = 0.0;
  } else {
    // value = mantissa * 2^(e - 63); the conversion of the mantissa rounds to nearest, ldexp
    // scales exactly (or goes to infinity / the subnormal range as the value asks).
    const int e = (biased == 0 ? 1 : biased) - 16383;
    result = std::ldexp(static_cast<double>(mantissa), e - 63);
  }
  // The sign is applied last, so that negative zero and negative infinity survive as well.
  return negative ? -result : result;
}

// --- TRpcVariant -----------------------------------------------------------------------------

TRpcVariant TRpcVariant::Null() {
  TRpcVariant v;
  v.FType = varNull;
  return v;
}

TRpcVariant TRpcVariant::Date(double oleDate) {
  TRpcVariant v;
  v.FType = varDate;
  v.FFloat = oleDate;
  return v;
}

// Stores the parts as given without checking that they agree. The accessors pick the field by
// type, so the caller must fill the one that belongs to it: integer for integers and booleans,
// floating for floats and dates, text for strings.
TRpcVariant TRpcVariant::OfType(std::uint16_t type, std::int64_t integer, double floating,
                                std::string text) {
  TRpcVariant v;
  v.FType = type;
  v.FInt = integer;
  v.FFloat = floating;
  v.FString = std::move(text);
  return v;
}

bool TRpcVariant::IsInteger() const {
  switch (FType & varTypeMask) {
  case varSmallint:
  case varInteger:
  case varShortInt:
  case varByte:
  case varWord:
  case varLongWord:
  case varInt64:
    return true;
  default:
    return false;
  }
}

bool TRpcVariant::IsFloat() const {
  const int t = FType & varTypeMask;
  // Currency and date values are also held in FFloat, so they count as floats here.
  return t == varSingle || t == varDouble || t == varCurrency || t == varDate;
}

bool TRpcVariant::IsString() const {
  const int t = FType & varTypeMask;
  return t == varOleStr || t == varString || t == varUString;
}

// Floats round to nearest with halves away from zero: 2.5 gives 3 and -2.5 gives -3. An empty
// variant counts as 0, but a null one raises.
std::int64_t TRpcVariant::AsInt64() const {
  if (FType == varEmpty) return 0;
  if (IsInteger() || (FType & varTypeMask) == varBoolean) return FInt;
  if (IsFloat()) return static_cast<std::int64_t>(std::llround(FFloat));
  if (IsString()) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(FString.c_str(), &end, 10);
    // The whole text must be a decimal number that fits 64 bits: "12x" stops at the x and raises.
    // Empty text needs its own test, because strtoll then leaves end on the terminator, as it does
    // after a full parse.
    if (FString.empty() || errno != 0 || end == nullptr || *end != '\0')
      throw ERpcVariantError(
          "Could not convert variant of type (UnicodeString) into type (Integer)");
    return value;
  }
  throw ERpcVariantError(
      Format("Could not convert variant of type (%d) into type (Integer)", FType));
}

std::int32_t TRpcVariant::AsInteger() const {
  // Keeps the low 32 bits without a range check, so 4294967297 gives 1. Callers that need the full
  // range use AsInt64.
  return static_cast<std::int32_t>(AsInt64());
}

double TRpcVariant::AsFloat() const {
  if (FType == varEmpty) return 0;
  if (IsFloat()) return FFloat;
  if (IsInteger() || (FType & varTypeMask) == varBoolean) return static_cast<double>(FInt);
  if (IsString()) {
    char* end = nullptr;
    const double value = std::strtod(FString.c_str(), &end);
    // Unlike AsInt64 this does not look at errno, so text too large for a double yields infinity,
    // not an error.
    if (FString.empty() || end == nullptr || *end != '\0')
      throw ERpcVariantError(
          "Could not convert variant of type (UnicodeString) into type (Double)");
    return value;
  }
  throw ERpcVariantError(
      Format("Could not convert variant of type (%d) into type (Double)", FType));
}

bool TRpcVariant::AsBoolean() const {
  if (FType == varEmpty) return false;
  if (IsString()) {
    if (SameText(FString, "true")) return true;
    if (SameText(FString, "false")) return false;
    // Other text is judged as a number: "0" is false, "5" is true and "yes" raises.
    return AsInt64() != 0;
  }
  // Tested before any rounding: through AsInt64 a value of 0.3 would become 0 and read as false.
  if (IsFloat()) return FFloat != 0;
  return AsInt64() != 0;
}

std::string TRpcVariant::AsString() const {
  if (FType == varEmpty || FType == varNull) return {};
  if (IsString()) return FString;
  if ((FType & varTypeMask) == varBoolean) return FInt != 0 ? "True" : "False";
  if (IsInteger()) return std::to_string(FInt);
  // Fifteen significant digits print 0.1 as "0.1", but cannot restore every double exactly. A date
  // comes out as its plain number.
  if (IsFloat()) return Format("%.15g", FFloat);
  throw ERpcVariantError(
      Format("Could not convert variant of type (%d) into type (UnicodeString)", FType));
}

// Folds only A to Z, whatever the locale. Bytes of multi-byte UTF-8 characters must match exactly.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// --- TRpcWriter ------------------------------------------------------------------------------

void TRpcWriter::WriteTag(TValueType tag) {
  const std::uint8_t byte = tag;
  FStream.Write(&byte, 1);
}

void TRpcWriter::WriteRaw(const void* data, std::size_t size) {
  FStream.Write(data, size);
}

// Uses the narrowest signed form that holds the value: 127 takes one byte after the tag, 128 takes
// two and 40000 takes four. The payload is copied in the machine's own byte order, and
// ReadIntegerOfTag reads it back the same way.
void TRpcWriter::WriteInteger(std::int64_t value) {
  if (value >= INT8_MIN && value <= INT8_MAX) {
    WriteTag(vaInt8);
    const std::int8_t v = static_cast<std::int8_t>(value);
    WriteRaw(&v, 1);
  } else if (value >= INT16_MIN && value <= INT16_MAX) {
    WriteTag(vaInt16);
    const std::int16_t v = static_cast<std::int16_t>(value);
    WriteRaw(&v, 2);
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    WriteTag(vaInt32);
    const std::int32_t v = static_cast<std::int32_t>(value);
    WriteRaw(&v, 4);
  } else {
    WriteTag(vaInt64);
    WriteRaw(&value, 8);
  }
}

void TRpcWriter::WriteString(std::string_view text) {
  const std::u16string wide = tolvik::Utf8ToUtf16(text);
  // UTF-8 when it is the shorter form; the empty string therefore goes as an empty WString.
  if (text.size() < 2 * wide.size()) {
    bool ascii = true;
    for (unsigned char c : text)
      ascii = ascii && c < 0x80;
    const std::uint32_t length = static_cast<std::uint32_t>(text.size());
    if (!ascii) {
      WriteTag(vaUTF8String);
      // The one-byte length is used only for ASCII text of up to 255 bytes; the other forms carry
      // four length bytes.
      WriteRaw(&length, 4);
    } else if (text.size() > 255) {
      WriteTag(vaLString);
      WriteRaw(&length, 4);
    } else {
      WriteTag(vaString);
      const std::uint8_t shortLength = static_cast<std::uint8_t>(text.size());
      WriteRaw(&shortLength, 1);
    }
    WriteRaw(text.data(), text.size());
    return;
  }
  WriteTag(vaWString);
  const std::uint32_t units = static_cast<std::uint32_t>(wide.size());
  WriteRaw(&units, 4);
  for (char16_t unit : wide) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(unit & 0xFF),
                                   static_cast<std::uint8_t>(unit >> 8)};
    WriteRaw(bytes, 2);
  }
}

void TRpcWriter::WriteBoolean(bool value) {
  WriteTag(value ? vaTrue : vaFalse);
}

void TRpcWriter::WriteFloat(double value) {
  WriteTag(vaExtended);
  std::uint8_t bytes[10];
  DoubleToExtended(value, bytes);
  WriteRaw(bytes, 10);
}

void TRpcWriter::WriteDate(double oleDate) {
  WriteTag(vaDate);
  WriteRaw(&oleDate, 8);
}

void TRpcWriter::WriteVariant(const TRpcVariant& value) {
  const std::uint16_t type = value.Type();
  // Refused before the type word is written, so a rejected array leaves nothing in the stream.
  if ((type & varArray) != 0) throw ERpcVariantError("Variant arrays are not supported");
  WriteInteger(type);
  switch (type & varTypeMask) {
  case varSmallint:
  case varInteger:
  case varShortInt:
  case varByte:
  case varWord:
  case varLongWord:
  case varInt64:
    WriteInteger(value.AsInt64());
    break;
  case varSingle:
  case varDouble:
  case varCurrency:
    WriteFloat(value.AsFloat());
    break;
  case varDate:
    WriteDate(value.AsFloat());
    break;
  case varOleStr:
  case varString:
  case varUString:
    WriteString(value.AsString());
    break;
  case varBoolean:
    WriteBoolean(value.AsBoolean());
    break;
  default:
    break; // empty, null and the rest carry nothing after the type word
  }
}

// --- TRpcReader ------------------------------------------------------------------------------

void TRpcReader::ReadRaw(void* data, std::size_t size) {
  if (FStream.Read(data, size) != size) throw ERpcReadError("Stream read error");
}

TValueType TRpcReader::ReadTag() {
  std::uint8_t tag = 0;
  ReadRaw(&tag, 1);
  return static_cast<TValueType>(tag);
}

// Takes a tag that has already been consumed, which lets ReadFloat and ReadDate try their own tags
// first and then accept an integer. Narrow values are sign-extended: a vaInt8 byte of FF returns
// -1.
std::int64_t TRpcReader::ReadIntegerOfTag(TValueType tag) {
  switch (tag) {
  case vaInt8: {
    std::int8_t v;
    ReadRaw(&v, 1);
    return v;
  }
  case vaInt16: {
    std::int16_t v;
    ReadRaw(&v, 2);
    return v;
  }
  case vaInt32: {
    std::int32_t v;
    ReadRaw(&v, 4);
    return v;
  }
  case vaInt64: {
    std::int64_t v;
    ReadRaw(&v, 8);
    return v;
  }
  default:
    throw ERpcReadError("Invalid property value");
  }
}

std::int32_t TRpcReader::ReadInteger() {
  const TValueType tag = ReadTag();
  // The 64-bit tag is refused here, so the cast below cannot lose bits.
  if (tag != vaInt8 && tag != vaInt16 && tag != vaInt32)
    throw ERpcReadError("Invalid property value");
  return static_cast<std::int32_t>(ReadIntegerOfTag(tag));
}

std::uint32_t TRpcReader::ReadLength() {
  std::uint32_t length = 0;
  ReadRaw(&length, 4);
  // Checked before the caller allocates: a length of four billion in a short message raises at
  // once, with no buffer of that size requested.
  if (length > FStream.Size() - FStream.Position()) throw ERpcReadError("Stream read error");
  return length;
}

std::string TRpcReader::ReadString() {
  const TValueType tag = ReadTag();
  switch (tag) {
  case vaString: {
    std::uint8_t length = 0;
    ReadRaw(&length, 1);
    // No check against the remaining bytes is needed before this allocation, since the length is
    // at most 255; ReadRaw still raises if the text is cut short.
    std::string text(length, '\0');
    ReadRaw(text.data(), length);
    return text; // the system code page is UTF-8 here
  }
  case vaLString:
  case vaUTF8String: {
    const std::uint32_t length = ReadLength();
    std::string text(length, '\0');
    ReadRaw(text.data(), length);
    return text;
  }
  case vaWString: {
    std::uint32_t units = 0;
    ReadRaw(&units, 4);
    // Divides the remaining bytes, because doubling units could wrap in 32 bits: 0x80000000 units
    // would become 0 and pass. With 7 bytes left, at most 3 units are accepted.
    if (units > (FStream.Size() - FStream.Position()) / 2) throw ERpcReadError("Stream read error");
    std::u16string wide(units, u'\0');
    for (std::uint32_t i = 0; i < units; ++i) {
      std::uint8_t bytes[2];
      ReadRaw(bytes, 2);
      wide[i] = static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
    }
    return tolvik::Utf16ToUtf8(wide);
  }
  default:
    throw ERpcReadError("Invalid property value");
  }
}

bool TRpcReader::ReadBoolean() {
  const TValueType tag = ReadTag();
  if (tag == vaTrue) return true;
  if (tag == vaFalse) return false;
  throw ERpcReadError("Invalid property value");
}

double TRpcReader::ReadFloat() {
  const TValueType tag = ReadTag();
  if (tag == vaExtended) {
    std::uint8_t bytes[10];
    ReadRaw(bytes, 10);
    return ExtendedToDouble(bytes);
  }
  // WriteFloat does not produce this tag, but a plain 8-byte double is accepted too, as is an
  // integer below.
  if (tag == vaDouble) {
    double value;
    ReadRaw(&value, 8);
    return value;
  }
  return static_cast<double>(ReadIntegerOfTag(tag));
}

double TRpcReader::ReadDate() {
  const TValueType tag = ReadTag();
  if (tag == vaDate) {
    double value;
    ReadRaw(&value, 8);
    return value;
  }
  return static_cast<double>(ReadIntegerOfTag(tag));
}

// The type word selects only the kind of value to read, and its exact type is not restored: all
// the integer types come back through the int constructor. Dates go through Date to keep their
// type.
TRpcVariant TRpcReader::ReadVariant(std::uint16_t typeWord) {
  switch (typeWord & varTypeMask) {
  case varSmallint:
  case varInteger:
  case varShortInt:
  case varByte:
  case varWord:
  case varLongWord:
  case varInt64:
    return TRpcVariant(static_cast<int>(ReadInteger()));
  case varSingle:
  case varDouble:
  case varCurrency:
    return TRpcVariant(ReadFloat());
  case varDate:
    return TRpcVariant::Date(ReadDate());
  case varOleStr:
  case varString:
  case varUString:
    return TRpcVariant(ReadString());
  case varBoolean:
    return TRpcVariant(ReadBoolean());
  default:
    // Consumes nothing, matching the types for which WriteVariant writes only the type word. A
    // null sent by the writer therefore arrives as a default variant.
    return TRpcVariant();
  }
}

} // namespace ostrel
