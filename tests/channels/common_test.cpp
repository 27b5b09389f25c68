/*
 * Checks the packet codec and two process helpers, the process id string and the calling module's
 * folder. The codec tests are mostly tables of hand-written wire bytes: encoding must reproduce
 * them exactly, and decoding goes through DecodeExact, which ends in DecodePacket, and is compared
 * with a whole TFSChannelData or with the expected error text. Two further tests derive their
 * inputs, one by cutting a valid packet at every length, one from a seeded random generator. The
 * folder tests load a separate probe module, because the answer depends on which module makes the
 * call.
 */
#include "channels/common.h"
#include "platform/module.h"
#include "platform/platform.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace pylox {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order, so an expected packet can mix literal bytes with long generated runs.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Repeat(std::uint8_t value, std::size_t count) {
  return Bytes(count, value);
}

// Turns bytes into text so that a failed comparison prints readable hex instead of raw containers.
std::string Hex(const Bytes& bytes) {
  std::string text;
  // Two digits, a space and the terminating zero fill the four bytes exactly.
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    text += buf;
  }
  return text;
}

// Decodes from a heap block of exactly the input's size, so that the sanitizer build catches any
// read past the end.
TFSChannelData DecodeExact(const Bytes& input) {
  // Empty input still gets a valid, non-null block of zero length, so that case also goes through
  // the pointer and size overload.
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), block.get());
  return DecodePacket(block.get(), input.size());
}

// The 14 bytes of a packet whose fields are all at their defaults.
const Bytes kDefaultPacket = {0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x20,
                              0x00, 0x28, 0x00, 0x30, 0x00, 0x38, 0x00};

// One row serves both directions: `packet` must encode to `wire`, and `wire` must decode to an
// equal packet. That only works for the encoder's own form, with its field order and its written
// defaults.
struct EncodeCase {
  const char* what;
  TFSChannelData packet;
  Bytes wire;
};

TEST(ChannelPacket, EncodesToExactBytesAndDecodesBack) {
  const Bytes payload300 = Repeat(0x5A, 300);
  // 128 is the first length that no longer fits in seven bits, so its count becomes 80 01. The
  // expected bytes after the name resume at offset 6 of kDefaultPacket, behind three empty strings
  // of two bytes each.
  const std::string name128(128, 'n');
  // A key is the field number times 8 plus the wire type: 0x42 is 66, field 8 with type 2.
  // Integers go out in groups of seven bits, lowest first, with the top bit set on every byte but
  // the last: 300 is 2 * 128 + 44, giving AC 02. Fields 1 to 7 are written even at their defaults,
  // while an empty payload is left out altogether.
  const EncodeCase cases[] = {
      {"open packet",
       {.SessionId = "7",
        .SourceId = "42",
        .Name = "abc",
        .MgrHandle = 1,
        .PacketNumber = 1,
        .Origin = oriClient,
        .Cmd = VC_CMD_OPEN},
       {0x0A, 0x01, 0x37, 0x12, 0x02, 0x34, 0x32, 0x1A, 0x03, 0x61,
        0x62, 0x63, 0x20, 0x01, 0x28, 0x01, 0x30, 0x00, 0x38, 0x01}},
      {"all defaults", {}, kDefaultPacket},
      {"one-byte payload", {.Data = {0xFF}}, Concat({kDefaultPacket, {0x42, 0x01, 0xFF}})},
      {"handle 0x80000000 takes five bytes",
       {.MgrHandle = 0x80000000u},
       {0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x20, 0x80, 0x80, 0x80, 0x80, 0x08, 0x28, 0x00, 0x30,
        0x00, 0x38, 0x00}},
      {"largest integers",
       {.MgrHandle = 0xFFFFFFFFu,
        .PacketNumber = 0xFFFFFFFFu,
        .Origin = 0xFFFFFFFFu,
        .Cmd = 0xFFFFFFFFu},
       {0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x28, 0xFF, 0xFF,
        0xFF, 0xFF, 0x0F, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"varint group boundaries",
       {.MgrHandle = 127, .PacketNumber = 128, .Origin = oriServer, .Cmd = 16384},
       {0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x20, 0x7F, 0x28, 0x80, 0x01, 0x30, 0x01, 0x38, 0x80,
        0x80, 0x01}},
      {"non-ASCII name travels as UTF-8 with its byte count",
       {.Name = "\xC3\x9C\xE6\x89\x93\xF0\x9F\x96\xA8"}, // U+00DC U+6253 U+1F5A8
       Concat({{0x0A, 0x00, 0x12, 0x00, 0x1A, 0x09, 0xC3, 0x9C, 0xE6, 0x89, 0x93, 0xF0, 0x9F, 0x96,
                0xA8},
               Bytes(kDefaultPacket.begin() + 6, kDefaultPacket.end())})},
      {"128-byte string has a two-byte count",
       {.Name = name128},
       Concat({{0x0A, 0x00, 0x12, 0x00, 0x1A, 0x80, 0x01},
               Bytes(name128.begin(), name128.end()),
               Bytes(kDefaultPacket.begin() + 6, kDefaultPacket.end())})},
      {"300-byte payload",
       {.Cmd = VC_CMD_DATA, .Data = payload300},
       Concat({{0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00, 0x20, 0x00, 0x28, 0x00, 0x30, 0x00, 0x38, 0x06,
                0x42, 0xAC, 0x02},
               payload300})},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes encoded = EncodePacket(c.packet);
    EXPECT_EQ(Hex(encoded), Hex(c.wire));
    // The size function is held against the literal bytes, not against the encoder's output, so
    // the two cannot agree on the same wrong length.
    EXPECT_EQ(EncodedPacketSize(c.packet), c.wire.size());
    EXPECT_EQ(DecodeExact(c.wire), c.packet);
  }
}

TEST(ChannelPacket, EncodeAppendsBehindExistingBytes) {
  const TFSChannelData first{
      .SessionId = "1", .Name = "print", .Cmd = VC_CMD_DATA, .Data = Repeat(1, 40)};
  const TFSChannelData second{.SourceId = "9", .MgrHandle = 3, .Cmd = VC_CMD_CLOSE};
  // Two marker bytes show that encoding neither clears nor overwrites what the buffer already
  // holds.
  Bytes buffer = {0xEE, 0xEE};
  const std::size_t firstSize = EncodePacketTo(first, buffer);
  const std::size_t secondSize = EncodePacketTo(second, buffer);
  // Fatal on mismatch, because the offsets below are computed from these sizes and could otherwise
  // point outside the buffer.
  ASSERT_EQ(buffer.size(), 2 + firstSize + secondSize);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(buffer[1], 0xEE);
  EXPECT_EQ(DecodePacket(buffer.data() + 2, firstSize), first);
  EXPECT_EQ(DecodePacket(buffer.data() + 2 + firstSize, secondSize), second);
}

// Kept apart from EncodeCase because these rows hold in one direction only: many different inputs
// may decode to the same packet, and re-encoding would not give `wire` back.
struct DecodeCase {
  const char* what;
  Bytes wire;
  TFSChannelData expected;
};

TEST(ChannelPacket, DecodesWhatOtherEncodersMaySend) {
  // Unknown fields are stepped over by wire type: ten bytes at most for type 0, eight for type 1,
  // a counted run for type 2, four for type 5. The key C0 3E is 64 + 62 * 128 = 8000, which is
  // field 1000 with type 0. An unknown field whose body is cut short ends decoding quietly and
  // keeps the earlier fields, whereas a known field cut short is an error.
  const DecodeCase cases[] = {
      {"empty input", {}, {}},
      {"defaults left out",
       {0x1A, 0x05, 'p', 'r', 'i', 'n', 't', 0x38, 0x06},
       {.Name = "print", .Cmd = VC_CMD_DATA}},
      {"fields in reverse order",
       {0x42, 0x01, 0x09, 0x38, 0x06, 0x20, 0x02, 0x0A, 0x01, 'x'},
       {.SessionId = "x", .MgrHandle = 2, .Cmd = VC_CMD_DATA, .Data = {0x09}}},
      {"field 4 twice: the second wins", {0x20, 0x05, 0x20, 0x07}, {.MgrHandle = 7}},
      {"payload then empty payload", {0x42, 0x02, 0x01, 0x02, 0x42, 0x00}, {}},
      {"unknown field 9, wire type 2",
       {0x0A, 0x01, 'x', 0x4A, 0x03, 0x01, 0x02, 0x03, 0x20, 0x04},
       {.SessionId = "x", .MgrHandle = 4}},
      {"unknown field 9, wire type 0, ten bytes",
       Concat({{0x48}, Repeat(0xFF, 9), {0x01, 0x28, 0x03}}),
       {.PacketNumber = 3}},
      {"unknown field 9, wire type 1",
       Concat({{0x49}, Repeat(0xAA, 8), {0x28, 0x03}}),
       {.PacketNumber = 3}},
      {"unknown field 9, wire type 5",
       Concat({{0x4D}, Repeat(0xAA, 4), {0x28, 0x03}}),
       {.PacketNumber = 3}},
      {"unknown field 1000 with a two-byte key",
       {0xC0, 0x3E, 0x05, 0x30, 0x01},
       {.Origin = oriServer}},
      {"field number 0 is skipped too", {0x00, 0x05, 0x30, 0x01}, {.Origin = oriServer}},
      {"unknown field running past the end keeps what was read",
       {0x20, 0x05, 0x4A, 0x10, 0x01, 0x02},
       {.MgrHandle = 5}},
      {"unknown field claiming 2^64-1 bytes",
       Concat({{0x20, 0x05, 0x4A}, Repeat(0xFF, 9), {0x01}}),
       {.MgrHandle = 5}},
      {"unknown fixed64 cut short", {0x20, 0x05, 0x49, 0x01, 0x02, 0x03}, {.MgrHandle = 5}},
      {"unknown fixed32 cut short", {0x20, 0x05, 0x4D, 0x01}, {.MgrHandle = 5}},
      {"bits beyond 32 in a fifth byte are dropped",
       {0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       {.MgrHandle = 0xFFFFFFFFu}},
      {"a known field is read by its own type, not the key's wire type",
       {0x08, 0x01, 'x'},
       {.SessionId = "x"}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeExact(c.wire), c.expected);
  }
}

struct RejectCase {
  const char* what;
  Bytes wire;
  const char* message;
};

TEST(ChannelPacket, RejectsMalformedInput) {
  // A complete, valid field placed in front shows that a later error still throws instead of
  // returning the fields already read.
  const Bytes sessionId7 = {0x0A, 0x01, 0x37};
  // Keys and known integers may take five bytes, since 32 bits need five groups of seven; an
  // unknown varint may take ten, enough for 64 bits. A continuation bit on the last permitted byte
  // is reported as an unexpected end even when more input follows.
  const RejectCase cases[] = {
      {"field 9 of wire type 3", Concat({sessionId7, {0x4B, 0x01, 0x02}}), kUnsupportedWireType},
      {"field 9 of wire type 4", Concat({sessionId7, {0x4C}}), kUnsupportedWireType},
      {"field 9 of wire type 6", Concat({sessionId7, {0x4E, 0x00}}), kUnsupportedWireType},
      {"field 9 of wire type 7", Concat({sessionId7, {0x4F, 0x00}}), kUnsupportedWireType},
      {"input ends inside a key", Concat({sessionId7, {0x80}}), kUnexpectedEnd},
      {"input ends inside an integer", {0x20, 0x80}, kUnexpectedEnd},
      {"input ends inside a byte count", {0x1A, 0x80}, kUnexpectedEnd},
      {"input ends after a key", {0x28}, kUnexpectedEnd},
      {"string one byte short", {0x1A, 0x03, 'a', 'b'}, kUnexpectedEnd},
      {"payload one byte short", {0x42, 0x03, 0x01, 0x02}, kUnexpectedEnd},
      {"string count far beyond the input",
       {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'},
       kUnexpectedEnd},
      {"payload count of 2^64-1", Concat({{0x42}, Repeat(0xFF, 9), {0x01, 0x00}}), kUnexpectedEnd},
      {"integer whose fifth byte announces a sixth",
       {0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       kUnexpectedEnd},
      {"key whose fifth byte announces a sixth",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       kUnexpectedEnd},
      {"unknown varint longer than ten bytes", Concat({{0x48}, Repeat(0x80, 10), {0x01}}),
       kUnexpectedEnd},
      {"input ends inside an unknown varint", {0x48, 0x80}, kUnexpectedEnd},
      {"input ends inside an unknown byte count", {0x4A, 0x80}, kUnexpectedEnd},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      DecodeExact(c.wire);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "decoded without error";
    } catch (const EProtocolBuffer& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Every prefix of a valid packet either ends exactly between two fields, and then yields the
// fields before the cut, or ends inside one and is refused.
TEST(ChannelPacket, EveryCutOfAValidPacket) {
  // A length of 200 needs the two-byte count C8 01, which adds a cut in the middle of a count to
  // those inside the payload.
  const Bytes payload = Repeat(0xC3, 200);
  // Pairs a field's bytes with the change they make to a packet, so the expected result for any
  // number of leading fields can be built step by step.
  struct Field {
    Bytes wire;
    std::function<void(TFSChannelData&)> apply;
  };
  // The order must match the encoder's, by ascending field number, or the comparison of the joined
  // bytes with EncodePacket fails.
  const std::vector<Field> fields = {
      {{0x0A, 0x02, 's', '1'}, [](TFSChannelData& p) { p.SessionId = "s1"; }},
      {{0x12, 0x04, '4', '7', '1', '1'}, [](TFSChannelData& p) { p.SourceId = "4711"; }},
      {{0x1A, 0x03, 0xC3, 0xA9, 'x'}, [](TFSChannelData& p) { p.Name = "\xC3\xA9x"; }},
      {{0x20, 0x80, 0x80, 0x80, 0x80, 0x08}, [](TFSChannelData& p) { p.MgrHandle = 0x80000000u; }},
      {{0x28, 0xAC, 0x02}, [](TFSChannelData& p) { p.PacketNumber = 300; }},
      {{0x30, 0x01}, [](TFSChannelData& p) { p.Origin = oriServer; }},
      {{0x38, 0x06}, [](TFSChannelData& p) { p.Cmd = VC_CMD_DATA; }},
      {Concat({{0x42, 0xC8, 0x01}, payload}), [&](TFSChannelData& p) { p.Data = payload; }},
  };
  Bytes wire;
  TFSChannelData full;
  // Holds the offsets at which a cut falls between fields: 0, 4, 10, 15, 21, 24, 26, 28 and
  // finally 231, the full length.
  std::vector<std::size_t> boundaries = {0};
  for (const Field& f : fields) {
    wire.insert(wire.end(), f.wire.begin(), f.wire.end());
    f.apply(full);
    boundaries.push_back(wire.size());
  }
  ASSERT_EQ(EncodePacket(full), wire);

  // Index of the next boundary to meet; `partial` holds the fields that lie before it. Cut 0
  // expects a default packet and then applies the first field, so cut 4 expects SessionId alone.
  std::size_t fieldsBefore = 0;
  TFSChannelData partial;
  // The full length is excluded, so the last boundary, 231, is never met but still gives the
  // comparison a valid entry after cut 28.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    const Bytes prefix(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
    if (cut == boundaries[fieldsBefore]) {
      EXPECT_EQ(DecodeExact(prefix), partial);
      if (fieldsBefore < fields.size()) fields[fieldsBefore].apply(partial);
      ++fieldsBefore;
    } else {
      try {
        DecodeExact(prefix);
        ADD_FAILURE() << "decoded without error";
      } catch (const EProtocolBuffer& e) {
        EXPECT_STREQ(e.what(), kUnexpectedEnd);
      }
    }
  }
  // Eight boundaries lie below the full length, one for the start of each field; a lower count
  // would mean that some were passed over.
  EXPECT_EQ(fieldsBefore, fields.size());
}

// Random and mutated inputs: the decoder either yields a packet that survives a round trip, or
// fails with one of its own two errors; nothing else, and (under the sanitizers) no stray read.
TEST(ChannelPacket, GarbageNeverEscapesTheTwoErrors) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  const TFSChannelData sample{.SessionId = "12",
                              .SourceId = "3456",
                              .Name = "print",
                              .MgrHandle = 99,
                              .PacketNumber = 4,
                              .Origin = oriServer,
                              .Cmd = VC_CMD_DATA,
                              .Data = Repeat(0x11, 30)};
  const Bytes valid = EncodePacket(sample);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes input;
    // Even rounds use pure noise of 0 to 47 bytes; odd rounds damage a valid packet, which gets
    // deeper into the decoder than noise usually does.
    if (round % 2 == 0) {
      input.resize(rng() % 48);
      for (auto& b : input)
        b = static_cast<std::uint8_t>(rng());
    } else {
      input = valid;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e)
        input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
      // Cuts to any length from zero up to the full one. This must follow the edits, because
      // taking a remainder by the size of an emptied input would divide by zero.
      input.resize(rng() % (input.size() + 1));
    }
    try {
      const TFSChannelData packet = DecodeExact(input);
      // Packets are compared, not bytes: the input may hold unknown, repeated or reordered fields
      // that encoding does not reproduce.
      ASSERT_EQ(DecodePacket(EncodePacket(packet)), packet) << Hex(input);
      ++decoded;
    } catch (const EProtocolBuffer& e) {
      const std::string message = e.what();
      ASSERT_TRUE(message == kUnexpectedEnd || message == kUnsupportedWireType) << message;
      ++refused;
    }
  }
  // Both outcomes must actually have been exercised.
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(ChannelPacket, DecodeErrorsAreSystemExceptions) {
  try {
    // 0x4B is 9 * 8 + 3, an unknown field with the unsupported wire type 3. Catching by the base
    // class checks that general handlers see the error with its own class name.
    DecodePacket(Bytes{0x4B});
    FAIL() << "decoded without error";
  } catch (const tolvik::Exception& e) {
    EXPECT_EQ(e.ClassName(), "EProtocolBuffer");
    EXPECT_STREQ(e.what(), kUnsupportedWireType);
  }
}

TEST(CommonHelpers, ProcessIdStringIsThisProcessInPlainDecimal) {
  const std::string pid = GetProcessIdString();
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(pid[0], '0');
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos);
#ifdef _WIN32
  EXPECT_EQ(pid, std::to_string(::_getpid()));
#else
  // On Linux this link names the directory of the process reading it, so it gives the id
  // independently of the helper.
  EXPECT_EQ(pid, std::filesystem::read_symlink("/proc/self").string());
#endif
}

// A folder as GetModuleFolder gives it: with the platform's delimiter at the end.
std::string FolderText(const std::filesystem::path& folder) {
  return folder.string() + PLATFORM_PATH_DELIMITER;
}

// Loads the probe module from `path` and asks it for its folder.
std::string ModuleFolderOfProbeAt(const std::filesystem::path& path) {
  // The module must stay loaded until the probe's text has been copied. A failed load is recorded
  // as a test failure and yields an empty string.
  platform::TModuleHandle module = platform::LoadModule(path.string());
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load " << path << ": " << platform::LastModuleError();
    return {};
  }
  auto probe =
      reinterpret_cast<const char* (*)()>(platform::ModuleSymbol(module, "ProbeModuleFolder"));
  // Copies the returned characters before the module that supplied them is released. A missing
  // symbol gives a text that matches no folder and shows up in the failure message.
  std::string folder = probe != nullptr ? probe() : "<no probe>";
  platform::FreeModule(module);
  return folder;
}

TEST(CommonHelpers, ModuleFolderIsTheFolderOfTheCallingModule) {
  const std::filesystem::path probe = MODULE_FOLDER_PROBE;
  const std::string ownFolder = GetModuleFolder();
  EXPECT_EQ(ownFolder, FolderText(std::filesystem::path(platform::ProgramPath()).parent_path()));

  const std::string probeFolder = ModuleFolderOfProbeAt(probe);
  EXPECT_EQ(probeFolder, FolderText(std::filesystem::canonical(probe).parent_path()));
  // Requires the probe to live outside the test program's folder; otherwise a helper that reported
  // the program's folder for every caller would pass the checks above.
  EXPECT_NE(probeFolder, ownFolder);
}

TEST(CommonHelpers, ModuleFolderKeepsPathsLongerThan260Characters) {
  namespace fs = std::filesystem;
  // The process id keeps simultaneous runs apart, and resolving links first lets the expected text
  // match the folder the loaded module reports.
  const fs::path base =
      fs::canonical(fs::path(MODULE_FOLDER_PROBE).parent_path()) / ("long-" + GetProcessIdString());
  fs::path folder = base;
  // Each pass adds a delimiter and 60 characters. From a base of 100 the length goes 161, 222,
  // 283, 344, so the folder alone exceeds 260 while each single name stays short enough for common
  // file systems.
  while (folder.string().size() < 320)
    folder /= std::string(60, 'd');
  fs::create_directories(folder);
  const fs::path copy = folder / fs::path(MODULE_FOLDER_PROBE).filename();
  // Removed first: MinGW's copy_file refuses to overwrite even when asked to.
  fs::remove(copy);
  fs::copy_file(MODULE_FOLDER_PROBE, copy);

  // The probe is unloaded again before this returns, which matters for the removal below: Windows
  // does not delete a module file while it is loaded.
  EXPECT_EQ(ModuleFolderOfProbeAt(copy), FolderText(folder));
  std::error_code ignored; // MinGW's remove_all cannot take paths this long; a leftover is harmless
  fs::remove_all(base, ignored);
}

} // namespace
} // namespace pylox
