// The two wire formats that other builds and peers must produce and read byte for byte: the
// channel packet and the RPC values with the messages made of them. Each case is encoded and
// compared with its file in tests/golden/, and each file is decoded and compared with the case.
// The files were written once by the encoders and checked by hand against the formats; every build
// (the Windows one under wine included) reads the same files.
//
// ctest names the folder in SOLVANTA_GOLDEN_DIR. With SOLVANTA_GOLDEN_WRITE=1 the test writes the
// files instead (after a deliberate change of a format only).
#include "channels/common.h"
#include "ipc/memory_stream.h"
#include "ipc/rpc.h"
#include "ipc/rpc_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace ostrel;
using pylox::TFSChannelData;

// Readable failure messages.
namespace ostrel {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TRpcVariant; inside the unnamed namespace below it would not be found.
void PrintTo(const TRpcVariant& v, std::ostream* out) {
  *out << "variant of type " << v.Type();
  // The type code is already in the message when AsString runs. A throw is swallowed here so that
  // printing a failed comparison cannot itself end the test.
  try {
    // Empty and Null variants have no value to show, so the type code alone stands for them.
    if (!v.IsEmpty() && !v.IsNull()) *out << ": " << v.AsString();
  } catch (...) {
    *out << " (no text form)";
  }
}
} // namespace ostrel

namespace pylox {
// Prints the size of Data and not its bytes: the data_large case alone carries 70000. Two packets
// that differ only within Data therefore print alike.
void PrintTo(const TFSChannelData& p, std::ostream* out) {
  *out << "{SessionId \"" << p.SessionId << "\", SourceId \"" << p.SourceId << "\", Name \""
       << p.Name << "\", MgrHandle " << p.MgrHandle << ", PacketNumber " << p.PacketNumber
       << ", Origin " << p.Origin << ", Cmd " << p.Cmd << ", " << p.Data.size()
       << " bytes of data}";
}
} // namespace pylox

namespace {

using TBytes = std::vector<std::uint8_t>;

// An unset variable gives an empty path, which Golden reports as a failure.
std::filesystem::path GoldenDir() {
  const char* dir = std::getenv("SOLVANTA_GOLDEN_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

// The value must be exactly "1"; unset, "0" or "true" all leave the test comparing.
bool WriteMode() {
  const char* write = std::getenv("SOLVANTA_GOLDEN_WRITE");
  return write != nullptr && std::string(write) == "1";
}

// A file that cannot be opened gives nullopt, while an existing empty file gives an empty vector.
// Golden reports a failure only for the first.
std::optional<TBytes> ReadFile(const std::filesystem::path& path) {
  // Text mode on Windows would turn CR LF into LF and could stop at a 0x1A byte, both of which may
  // occur in these files.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // istreambuf_iterator takes the raw characters; istream_iterator would skip bytes that look like
  // white space.
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of golden file `name`; in write mode `encoded` is written there first.
TBytes Golden(const std::string& name, const TBytes& encoded) {
  const std::filesystem::path dir = GoldenDir();
  // Without this check `dir / name` would be relative to the working directory, and write mode
  // would create its files there.
  if (dir.empty()) {
    // ADD_FAILURE rather than an ASSERT macro, because those return void and this function returns
    // bytes. The caller goes on with an empty vector.
    ADD_FAILURE() << "SOLVANTA_GOLDEN_DIR is not set; ctest sets it to the folder tests/golden";
    return {};
  }
  const std::filesystem::path path = dir / name;
  // The file just written is read back below, so in write mode an encode test compares the encoder
  // with itself and says nothing about the format. Only a later run without the variable does.
  if (WriteMode()) {
    // The names carry a subfolder, "channel/" or "rpc/", so it is the parent of the file that has
    // to exist.
    std::filesystem::create_directories(path.parent_path());
    // `out` is closed at the end of this block, which flushes it before ReadFile opens the same
    // path. Moving it to the outer scope could make the read see a short file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(encoded.data()),
              static_cast<std::streamsize>(encoded.size()));
  }
  std::optional<TBytes> bytes = ReadFile(path);
  if (!bytes) ADD_FAILURE() << "cannot read " << path.string();
  return bytes.value_or(TBytes());
}

// Copies the stream from its first byte to its size, whatever its current position.
TBytes StreamBytes(const TMemoryStream& stream) {
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

TMemoryStream StreamOf(const TBytes& bytes) {
  TMemoryStream stream;
  stream.Write(bytes.data(), bytes.size());
  // Back to the start, so that a reader of the returned stream begins at the first byte.
  stream.SetPosition(0);
  return stream;
}

TBytes Text(const std::string& text) {
  return TBytes(text.begin(), text.end());
}

// Fills a block with a repeatable pattern: 7, 38, 69 and so on, cut to 8 bits, so index 8 gives
// 255 and index 9 gives 286 - 256 = 30. As 31 is odd, each run of 256 bytes holds every byte value
// once, and a lost or shifted byte shows up.
TBytes Pattern(std::size_t size) {
  TBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// --- Channel packets ---------------------------------------------------------------------------

struct TPacketCase {
  // Path below the golden folder, also used as the trace label of a failure.
  const char* File;
  TFSChannelData Packet;
};

// Fields a case leaves out keep the defaults of TFSChannelData. MessageCases picks its packet from
// this list by index, so a new case belongs at the end.
const std::vector<TPacketCase>& PacketCases() {
  static const std::vector<TPacketCase> cases = {
      {"channel/all_defaults.bin", {}},
      {"channel/internal.bin",
       {.SessionId = "3",
        .SourceId = "4242",
        .Origin = pylox::oriServer,
        .Cmd = VC_CMD_INTERNAL,
        .Data = Text(R"({"sessionId":"3","keepChannels":true})")}},
      {"channel/open.bin",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "abc",
        .MgrHandle = 1,
        .PacketNumber = 1,
        .Cmd = VC_CMD_OPEN}},
      {"channel/close.bin",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "print",
        .MgrHandle = 1,
        .PacketNumber = 9,
        .Cmd = VC_CMD_CLOSE}},
      {"channel/link.bin",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "print",
        .MgrHandle = 0x12345678,
        .Origin = pylox::oriServer,
        .Cmd = VC_CMD_LINK}},
      {"channel/unlink.bin",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "print",
        .MgrHandle = 0x12345678,
        .Origin = pylox::oriServer,
        .Cmd = VC_CMD_UNLINK}},
      {"channel/instance.bin",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "print",
        .MgrHandle = 300,
        .Origin = pylox::oriServer,
        .Cmd = VC_CMD_INSTANCE}},
      {"channel/data.bin",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "print",
        .MgrHandle = 1,
        .PacketNumber = 2,
        .Cmd = VC_CMD_DATA,
        .Data = {0x00, 0x01, 0x7F, 0x80, 0xFF, 'h', 'i'}}},
      {"channel/data_empty.bin",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "print",
        .MgrHandle = 1,
        .PacketNumber = 3,
        .Cmd = VC_CMD_DATA}},
      // Five-byte varints, a three-byte payload length and a name that is not ASCII.
      {"channel/data_large.bin",
       {.SessionId = "1234567890",
        .SourceId = "S-1-5-21",
        .Name = "dr\xC3\xBC"
                "cker-\xE6\x89\x93\xE5\x8D\xB0",
        .MgrHandle = 0x80000000,
        .PacketNumber = 0xFFFFFFFF,
        .Origin = pylox::oriServer,
        .Cmd = VC_CMD_DATA,
        .Data = Pattern(70000)}},
      {"channel/event.bin",
       {.SessionId = "7",
        .SourceId = "5150",
        .Origin = pylox::oriServer,
        .Cmd = VC_CMD_EVENT,
        .Data = {VC_EVENT_LINKED}}},
      {"channel/status.bin",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "print",
        .MgrHandle = 1,
        .PacketNumber = 4,
        .Cmd = VC_CMD_STATUS,
        .Data = {6}}},
  };
  return cases;
}

TEST(GoldenChannelPacket, EncodesToTheFile) {
  for (const TPacketCase& c : PacketCases()) {
    SCOPED_TRACE(c.File);
    const TBytes encoded = pylox::EncodePacket(c.Packet);
    // The second use of `encoded` matters in write mode only; otherwise Golden ignores it and
    // returns what the file holds.
    EXPECT_EQ(encoded, Golden(c.File, encoded));
  }
}

TEST(GoldenChannelPacket, DecodesFromTheFile) {
  for (const TPacketCase& c : PacketCases()) {
    SCOPED_TRACE(c.File);
    // The packet is encoded here only to give write mode something to store, so this test also
    // works when it runs alone.
    const TBytes file = Golden(c.File, pylox::EncodePacket(c.Packet));
    // Stops at the first missing or empty file instead of decoding nothing. It also means that the
    // packet with all defaults must still encode to at least one byte.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(pylox::DecodePacket(file), c.Packet);
  }
}

// --- RPC values --------------------------------------------------------------------------------

enum class TKind { Integer, Int64, Float, Date, Boolean, String };

// Kind says which field counts: Integer serves Integer, Int64 and Boolean (0 or 1), Float serves
// Float and Date, Text serves String. The cases are filled by position, hence the zeros before a
// float or a text.
struct TValueCase {
  TKind Kind;
  std::int64_t Integer = 0;
  double Float = 0;
  std::string Text{};
};

// Every tag the writer produces, at the edges of its range.
const std::vector<TValueCase> kValues = {
    {TKind::Integer, 0},
    {TKind::Integer, 127},
    {TKind::Integer, -128},
    {TKind::Integer, 128},
    {TKind::Integer, -129},
    {TKind::Integer, 32767},
    {TKind::Integer, -32768},
    {TKind::Integer, 40000},
    {TKind::Integer, -32769},
    {TKind::Integer, 2147483647},
    {TKind::Integer, -2147483647 - 1},
    {TKind::Int64, 4294967296},
    {TKind::Int64, -2147483649},
    {TKind::Float, 0, 0.0},
    {TKind::Float, 0, 1.5},
    {TKind::Float, 0, -0.1},
    {TKind::Float, 0, 123456.789},
    {TKind::Date, 0, 45000.25},
    {TKind::Boolean, 0},
    {TKind::Boolean, 1},
    {TKind::String, 0, 0, ""},
    {TKind::String, 0, 0, "print"},
    {TKind::String, 0, 0, std::string(256, 'a')},
    {TKind::String, 0, 0, "\xC3\xA9"},  // e with acute accent: shorter as UTF-16
    {TKind::String, 0, 0, "e\xCC\x81"}, // e and a combining acute: UTF-8
    {TKind::String, 0, 0, "caf\xC3\xA9s"},
    {TKind::String, 0, 0, "\xE6\x89\x93\xE5\x8D\xB0"}, // two CJK characters
    {TKind::String, 0, 0, "\xF0\x9F\x96\xA8"},         // beyond the BMP: a surrogate pair
};

// Integer and Int64 share one call; the kinds differ only in how ExpectValue reads the number
// back.
void WriteValue(TRpcWriter& writer, const TValueCase& v) {
  switch (v.Kind) {
  case TKind::Integer:
  case TKind::Int64:
    writer.WriteInteger(v.Integer);
    break;
  case TKind::Float:
    writer.WriteFloat(v.Float);
    break;
  case TKind::Date:
    writer.WriteDate(v.Float);
    break;
  case TKind::Boolean:
    writer.WriteBoolean(v.Integer != 0);
    break;
  case TKind::String:
    writer.WriteString(v.Text);
    break;
  }
}

// Reads the value back and says whether it is the case's.
void ExpectValue(TRpcReader& reader, const TValueCase& v) {
  // All cases lie in one stream without separators, so a read that takes too few or too many bytes
  // also upsets the cases after it. The first failing index is the one to look at.
  switch (v.Kind) {
  case TKind::Integer:
    EXPECT_EQ(reader.ReadInteger(), v.Integer);
    break;
  case TKind::Int64:
    // A 64-bit integer is read back only where a float is expected.
    EXPECT_EQ(reader.ReadFloat(), static_cast<double>(v.Integer));
    break;
  case TKind::Float:
    // Exact equality is intended, even for -0.1: the double has to survive unchanged, not nearly
    // so.
    EXPECT_EQ(reader.ReadFloat(), v.Float);
    break;
  case TKind::Date:
    EXPECT_EQ(reader.ReadDate(), v.Float);
    break;
  case TKind::Boolean:
    EXPECT_EQ(reader.ReadBoolean(), v.Integer != 0);
    break;
  case TKind::String:
    EXPECT_EQ(reader.ReadString(), v.Text);
    break;
  }
}

// Writes the values back to back, so the order of kValues is the layout of rpc/values.bin. Adding,
// removing or moving a case changes the file.
TBytes EncodeValues() {
  TMemoryStream stream;
  TRpcWriter writer(stream);
  for (const TValueCase& v : kValues)
    WriteValue(writer, v);
  return StreamBytes(stream);
}

// A variant of every type code as written, and as a reader gives it back.
struct TVariantCase {
  // Its type code is what the file must hold, even where Read has another type.
  TRpcVariant Written;
  // What ReadVariant has to return. It can differ from Written: Null comes back as an empty
  // variant, and a varSmallint of -300 equals a plain integer -300.
  TRpcVariant Read;
};

const std::vector<TVariantCase>& VariantCases() {
  static const std::vector<TVariantCase> cases = {
      {TRpcVariant(), TRpcVariant()},
      {TRpcVariant::Null(), TRpcVariant()},
      {TRpcVariant::OfType(varSmallint, -300), TRpcVariant(-300)},
      {TRpcVariant(70000), TRpcVariant(70000)},
      {TRpcVariant::OfType(varSingle, 0, 0.5), TRpcVariant(0.5)},
      {TRpcVariant(-2.25), TRpcVariant(-2.25)},
      {TRpcVariant::OfType(varCurrency, 0, 19.5), TRpcVariant(19.5)},
      {TRpcVariant::Date(45000.5), TRpcVariant::Date(45000.5)},
      {TRpcVariant::OfType(varOleStr, 0, 0, "ole"), TRpcVariant("ole")},
      {TRpcVariant(true), TRpcVariant(true)},
      {TRpcVariant(false), TRpcVariant(false)},
      {TRpcVariant::OfType(varShortInt, -5), TRpcVariant(-5)},
      {TRpcVariant::OfType(varByte, 200), TRpcVariant(200)},
      {TRpcVariant::OfType(varWord, 65535), TRpcVariant(65535)},
      {TRpcVariant(std::uint32_t{2000000000}), TRpcVariant(2000000000)},
      {TRpcVariant(std::int64_t{-7}), TRpcVariant(-7)},
      {TRpcVariant::OfType(varString, 0, 0, "ansi"), TRpcVariant("ansi")},
      {TRpcVariant("unicode \xC3\xA9"), TRpcVariant("unicode \xC3\xA9")},
  };
  return cases;
}

TBytes EncodeVariants() {
  TMemoryStream stream;
  TRpcWriter writer(stream);
  for (const TVariantCase& v : VariantCases())
    writer.WriteVariant(v.Written);
  return StreamBytes(stream);
}

TEST(GoldenRpcValues, EncodeToTheFiles) {
  const TBytes values = EncodeValues();
  EXPECT_EQ(values, Golden("rpc/values.bin", values));
  const TBytes variants = EncodeVariants();
  EXPECT_EQ(variants, Golden("rpc/variants.bin", variants));
}

TEST(GoldenRpcValues, DecodeFromTheFiles) {
  TMemoryStream values = StreamOf(Golden("rpc/values.bin", EncodeValues()));
  TRpcReader valueReader(values);
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(i));
    ExpectValue(valueReader, kValues[i]);
  }
  // Catches bytes left over after the last case, which the checks of the single values would not
  // notice.
  EXPECT_EQ(valueReader.Remaining(), 0u);

  TMemoryStream variants = StreamOf(Golden("rpc/variants.bin", EncodeVariants()));
  TRpcReader variantReader(variants);
  for (const TVariantCase& v : VariantCases()) {
    SCOPED_TRACE("variant type " + std::to_string(v.Written.Type()));
    // The type code stands before the value and has to be taken first, since ReadVariant expects
    // it as an argument.
    const std::int32_t typeWord = variantReader.ReadInteger();
    // Compared at full 32-bit width, before the cast below cuts it to 16 bits and could hide stray
    // high bits.
    EXPECT_EQ(typeWord, v.Written.Type());
    EXPECT_EQ(variantReader.ReadVariant(static_cast<std::uint16_t>(typeWord)), v.Read);
  }
  EXPECT_EQ(variantReader.Remaining(), 0u);
}

// --- RPC messages ------------------------------------------------------------------------------

// One parameter or result: a byte block, or a variant as written and as read back.
struct TParamCase {
  std::string Name;
  TRpcVariant Written{};
  TRpcVariant Read{};
  // When set, it marks the case as a byte block, and Written and Read are ignored. An empty vector
  // would still count as a block; only nullopt means a variant.
  std::optional<TBytes> Block{};
};

struct TMessageCase {
  const char* File;
  std::string Function;
  std::vector<TParamCase> Params;
  std::vector<TParamCase> Results;
};

const std::vector<TMessageCase>& MessageCases() {
  // Index 7 is channel/data.bin, so a change to that case changes two RPC files too. The packet is
  // declared before `cases` because their buffer and buflen entries are built from it.
  static const TBytes packet = pylox::EncodePacket(PacketCases()[7].Packet); // channel/data.bin
  static const std::vector<TMessageCase> cases = {
      // A packet on its way to the gateway connector.
      {"rpc/write_request.bin",
       "write",
       {{"mgr", TRpcVariant(std::uint32_t{1}), TRpcVariant(1)},
        {"buffer", {}, {}, packet},
        {"buflen", TRpcVariant(static_cast<int>(packet.size())),
         TRpcVariant(static_cast<int>(packet.size()))}},
       {}},
      // A packet from the gateway connector, with the channel's name and source.
      {"rpc/read_request.bin",
       "read",
       {{"mgr", TRpcVariant(std::uint32_t{65537}), TRpcVariant(65537)},
        {"buffer", {}, {}, packet},
        {"buflen", TRpcVariant(static_cast<int>(packet.size())),
         TRpcVariant(static_cast<int>(packet.size()))},
        {"name", TRpcVariant("print"), TRpcVariant("print")},
        {"src", TRpcVariant("42"), TRpcVariant("42")}},
       {}},
      // The reply to it: no parameters, the result code.
      {"rpc/read_reply.bin", "read", {}, {{"rc", TRpcVariant::OfType(varByte, 0), TRpcVariant(0)}}},
  };
  return cases;
}

// Adds the entries in list order, which ExpectParams relies on when it compares by index.
void AddAll(TRpcFunction& f, const std::vector<TParamCase>& params, bool results) {
  for (const TParamCase& p : params) {
    // Tested first because a block case leaves Written empty, and the other branches would add
    // that empty variant.
    if (p.Block)
      f.AddBinaryParam(p.Name, p.Block->data(), p.Block->size());
    else if (results)
      f.AddResult(p.Name, p.Written);
    else
      f.AddParam(p.Name, p.Written);
  }
}

TBytes EncodeMessage(const TMessageCase& c) {
  TRpcFunction f(c.Function);
  AddAll(f, c.Params, false);
  AddAll(f, c.Results, true);
  TMemoryStream stream;
  f.SaveToStream(stream);
  return StreamBytes(stream);
}

void ExpectParams(const std::vector<std::unique_ptr<TRpcParam>>& got,
                  const std::vector<TParamCase>& want) {
  // Guards the indexing of `got` below. An ASSERT here leaves only this helper, so the calling
  // test still goes on to its next check.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(got[i]->Name, want[i].Name);
    if (want[i].Block) {
      // Must be fatal, as the next line dereferences the stream.
      ASSERT_NE(got[i]->AsStream(), nullptr);
      EXPECT_EQ(StreamBytes(*got[i]->AsStream()), *want[i].Block);
    } else {
      // A variant must not come back as a block, even if its value would compare equal.
      EXPECT_EQ(got[i]->AsStream(), nullptr);
      EXPECT_EQ(got[i]->Value(), want[i].Read);
    }
  }
}

TEST(GoldenRpcMessage, EncodesToTheFile) {
  for (const TMessageCase& c : MessageCases()) {
    SCOPED_TRACE(c.File);
    const TBytes encoded = EncodeMessage(c);
    EXPECT_EQ(encoded, Golden(c.File, encoded));
  }
}

TEST(GoldenRpcMessage, DecodesFromTheFile) {
  for (const TMessageCase& c : MessageCases()) {
    SCOPED_TRACE(c.File);
    TMemoryStream stream = StreamOf(Golden(c.File, EncodeMessage(c)));
    // A name that no case uses, so the check of Name() fails if loading leaves it in place.
    TRpcFunction f("not loaded");
    f.LoadFromStream(stream);
    EXPECT_EQ(f.Name(), c.Function);
    ExpectParams(f.Params(), c.Params);
    ExpectParams(f.Results(), c.Results);
    // The message has to be consumed to its last byte; a loader that stops early would otherwise
    // pass.
    EXPECT_EQ(stream.Position(), stream.Size());
  }
}

} // namespace
