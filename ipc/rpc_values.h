// The value encoding of RPC messages: tagged values written back to back in the binary filer
// format, and the variant values that parameters and results carry.
#pragma once

#include "ipc/memory_stream.h"
#include "runtime/exceptions.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Tags of the binary filer format.
enum TValueType : std::uint8_t {
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaFalse = 8,
  vaTrue = 9,
  vaLString = 12,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};

// Variant type codes (the OLE codes, plus 256 for an 8-bit string and 258 for a Unicode string).
enum TVarType : std::uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varCurrency = 6,
  varDate = 7,
  varOleStr = 8,
  varBoolean = 11,
  varUnknown = 13, // as a parameter's type word: a byte block follows
  varShortInt = 16,
  varByte = 17,
  varWord = 18,
  varLongWord = 19,
  varInt64 = 20,
  varString = 256,
  varUString = 258,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
};

class ERpcReadError : public tolvik::Exception {
public:
  explicit ERpcReadError(const std::string& message) : Exception(message) {}
  std::string ClassName() const override { return "EReadError"; }
};

class ERpcVariantError : public tolvik::Exception {
public:
  explicit ERpcVariantError(const std::string& message) : Exception(message) {}
  std::string ClassName() const override { return "EVariantError"; }
};

// x87 80-bit extended precision, converted without relying on the host's long double.
void DoubleToExtended(double value, std::uint8_t out[10]);
double ExtendedToDouble(const std::uint8_t in[10]);

// A variant value: empty, null, an integer, a float, a date, a string (UTF-8 inside) or a boolean,
// with its type code.
class TRpcVariant {
public:
  TRpcVariant() = default;
  TRpcVariant(int value) : FType(varInteger), FInt(value) {}
  TRpcVariant(std::int64_t value) : FType(varInt64), FInt(value) {}
  TRpcVariant(std::uint32_t value) : FType(varLongWord), FInt(value) {}
  TRpcVariant(double value) : FType(varDouble), FFloat(value) {}
  TRpcVariant(bool value) : FType(varBoolean), FInt(value ? 1 : 0) {}
  TRpcVariant(const char* value) : FType(varUString), FString(value) {}
  TRpcVariant(std::string value) : FType(varUString), FString(std::move(value)) {}
  TRpcVariant(std::string_view value) : FType(varUString), FString(value) {}
  static TRpcVariant Null();
  static TRpcVariant Date(double oleDate);
  // A value of the given integer, float or string type code.
  static TRpcVariant OfType(std::uint16_t type, std::int64_t integer, double floating = 0,
                            std::string text = {});

  std::uint16_t Type() const { return FType; }
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  bool IsInteger() const;
  bool IsFloat() const;
  bool IsString() const;

  // Conversions as a variant converts; an impossible one raises ERpcVariantError.
  std::int64_t AsInt64() const;
  std::int32_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  std::string AsString() const;

  bool operator==(const TRpcVariant& other) const = default;

private:
  std::uint16_t FType = varEmpty;
  std::int64_t FInt = 0;
  double FFloat = 0;
  std::string FString;
};

// Writes values in the filer format.
class TRpcWriter {
public:
  explicit TRpcWriter(TMemoryStream& stream) : FStream(stream) {}
  // The smallest of Int8, Int16, Int32 that holds the value; Int64 outside 32 bits.
  void WriteInteger(std::int64_t value);
  // UTF-8 text, as tag 6, 12, 18 or 20 (see the .cpp for the rule).
  void WriteString(std::string_view text);
  void WriteBoolean(bool value);
  // Extended (tag 5).
  void WriteFloat(double value);
  void WriteDate(double oleDate);
  void WriteVariant(const TRpcVariant& value);
  void WriteRaw(const void* data, std::size_t size);

private:
  void WriteTag(TValueType tag);
  TMemoryStream& FStream;
};

// Reads values in the filer format; anything it does not accept raises ERpcReadError.
class TRpcReader {
public:
  explicit TRpcReader(TMemoryStream& stream) : FStream(stream) {}
  // Tags 2, 3, 4.
  std::int32_t ReadInteger();
  // Tags 6, 12, 18, 20.
  std::string ReadString();
  // Tags 8, 9.
  bool ReadBoolean();
  // Tag 5, tag 21 (a double) or an integer (2, 3, 4, 19).
  double ReadFloat();
  // Tag 17 or an integer (2, 3, 4, 19).
  double ReadDate();
  // The value that follows a variant type word.
  TRpcVariant ReadVariant(std::uint16_t typeWord);
  void ReadRaw(void* data, std::size_t size);
  // Bytes left to read.
  std::size_t Remaining() const { return FStream.Size() - FStream.Position(); }

private:
  TValueType ReadTag();
  std::int64_t ReadIntegerOfTag(TValueType tag);
  std::uint32_t ReadLength();
  TMemoryStream& FStream;
};

// Case-insensitive comparison of names (ASCII letters).
bool SameText(std::string_view a, std::string_view b);

} // namespace ostrel
