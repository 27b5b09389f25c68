// The RPC value encoding: tags, integer widths, the string rule, the 80-bit extended format,
// dates, what a reader accepts, and the serialised form of a whole function.
#include "ipc/rpc.h"
#include "ipc/rpc_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

// The largest single allocation made through operator new since the last reset: tells whether
// a decoder allocated what a hostile length announced.
namespace {
// Constant-initialised, so allocations made by static constructors before main already find a
// valid counter; atomic because operator new can run on several threads at once.
std::atomic<std::size_t> gLargestNew{0};
} // namespace

// Replaces the global operator new for the whole program this is linked into, not just this file;
// the library's default array form ends up here too.
void* operator new(std::size_t size) {
  std::size_t seen = gLargestNew.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends either when this size is stored or when
  // another thread has recorded one at least as large. The size is recorded before malloc runs, so
  // a request that then fails still counts.
  while (size > seen && !gLargestNew.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like a failure here, while operator new must give
  // a non-null pointer even for size zero.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacement pair takes from malloc and gives back to free; the compiler, seeing free called
// on what operator new returned, would call that a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
// The size is not needed: free finds the block from the pointer alone and ignores null.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

using namespace ostrel;

namespace {

// Copies the whole buffer from its start, not from the stream's position, so it can be called
// right after writing without a rewind.
std::vector<std::uint8_t> Bytes(const TMemoryStream& s) {
  return std::vector<std::uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// The write leaves the position at the end; without the rewind a reader would find nothing left to
// read.
TMemoryStream StreamOf(const std::vector<std::uint8_t>& bytes) {
  TMemoryStream s;
  s.Write(bytes.data(), bytes.size());
  s.SetPosition(0);
  return s;
}

} // namespace

TEST(RpcValues, IntegersUseTheSmallestWidth) {
  struct TCase {
    std::int64_t Value;
    std::vector<std::uint8_t> Encoded;
  };
  // Tags 2, 3, 4 and 19 announce signed little-endian values of 1, 2, 4 and 8 bytes. For example
  // 40000 is 0x9C40, above the signed 16-bit limit of 32767, so it takes tag 4 and the bytes 40 9C
  // 00 00.
  const TCase cases[] = {
      {0, {2, 0}},
      {127, {2, 0x7F}},
      {-128, {2, 0x80}},
      {128, {3, 0x80, 0x00}},
      {-129, {3, 0x7F, 0xFF}},
      {40000, {4, 0x40, 0x9C, 0x00, 0x00}},
      {INT32_MAX, {4, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT32_MIN, {4, 0x00, 0x00, 0x00, 0x80}},
      {std::int64_t{1} << 32, {19, 0, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const TCase& c : cases) {
    TMemoryStream s;
    TRpcWriter(s).WriteInteger(c.Value);
    EXPECT_EQ(Bytes(s), c.Encoded) << c.Value;
    s.SetPosition(0);
    TRpcReader reader(s);
    if (c.Value >= INT32_MIN && c.Value <= INT32_MAX) {
      EXPECT_EQ(reader.ReadInteger(), c.Value);
    } else {
      // Beyond 32 bits: not an integer for the reader.
      EXPECT_THROW(reader.ReadInteger(), ERpcReadError);
    }
  }
}

TEST(RpcValues, StringsFollowTheShorterEncoding) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::uint8_t Tag;
  };
  // ASCII takes tag 6 with a one-byte length up to 255 and tag 12 beyond. Other text takes UTF-16
  // (18) or UTF-8 (20), whichever is shorter, with ties going to 18: precomposed e acute is 2
  // bytes either way, so 18; with the combining accent it is 3 bytes against 4, so 20. The empty
  // string takes 18, not 6.
  const TCase cases[] = {
      {"empty", "", 18},
      {"ascii", "abc", 6},
      {"ascii 255", std::string(255, 'a'), 6},
      {"ascii 256", std::string(256, 'a'), 12},
      {"precomposed e acute", "\xC3\xA9", 18},
      {"e and combining acute", "e\xCC\x81", 20},
      {"latin with accents", "caf\xC3\xA9s", 20},
      {"cjk", "\xE4\xB8\xAD\xE6\x96\x87", 18},
      {"emoji", "\xF0\x9F\x98\x80", 18},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream s;
    TRpcWriter(s).WriteString(c.Text);
    ASSERT_GE(s.Size(), 1u);
    EXPECT_EQ(s.Memory()[0], c.Tag);
    s.SetPosition(0);
    EXPECT_EQ(TRpcReader(s).ReadString(), c.Text);
  }
  // The exact bytes of two of them.
  TMemoryStream empty;
  TRpcWriter(empty).WriteString("");
  EXPECT_EQ(Bytes(empty), (std::vector<std::uint8_t>{18, 0, 0, 0, 0}));
  TMemoryStream cjk;
  TRpcWriter(cjk).WriteString("\xE4\xB8\xAD");
  // The length after tag 18 counts UTF-16 units, not bytes: 1 here, followed by the two bytes of
  // U+4E2D, low byte first.
  EXPECT_EQ(Bytes(cjk), (std::vector<std::uint8_t>{18, 1, 0, 0, 0, 0x2D, 0x4E}));
}

TEST(RpcValues, ReaderAcceptsTheListedTagsAndNothingElse) {
  // Strings: 6, 12, 18, 20.
  auto shortString = StreamOf({6, 2, 'h', 'i'});
  EXPECT_EQ(TRpcReader(shortString).ReadString(), "hi");
  auto lstring = StreamOf({12, 2, 0, 0, 0, 'h', 'i'});
  EXPECT_EQ(TRpcReader(lstring).ReadString(), "hi");
  // After tag 20 the length counts UTF-8 bytes, so this single character has length 2.
  auto utf8 = StreamOf({20, 2, 0, 0, 0, 0xC3, 0xA9});
  EXPECT_EQ(TRpcReader(utf8).ReadString(), "\xC3\xA9");
  // Floats: 5, 21, or an integer.
  auto dbl = StreamOf({21, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
  EXPECT_EQ(TRpcReader(dbl).ReadFloat(), 1.5);
  // 2^32 is accepted here although ReadInteger refuses the same tag: a double holds it exactly.
  auto intAsFloat = StreamOf({19, 0, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(TRpcReader(intAsFloat).ReadFloat(), 4294967296.0);
  // Dates: 17 or an integer.
  auto intAsDate = StreamOf({3, 0x10, 0x27});
  EXPECT_EQ(TRpcReader(intAsDate).ReadDate(), 10000.0);

  struct TBad {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    int Kind; // 0 integer, 1 string, 2 boolean, 3 float, 4 date
  };
  // The tag decides, not the value: a 64-bit zero would fit in 32 bits and is still refused as an
  // integer. The overlong string announces 200 bytes with one present.
  const TBad bad[] = {
      {"int64 as integer", {19, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"string as integer", {6, 0}, 0},
      {"integer as string", {2, 1}, 1},
      {"true as string", {9}, 1},
      {"integer as boolean", {2, 1}, 2},
      {"string as float", {6, 0}, 3},
      {"double as date", {21, 0, 0, 0, 0, 0, 0, 0, 0}, 4},
      {"unknown tag", {7}, 0},
      {"truncated integer", {4, 1, 2}, 0},
      {"string longer than the message", {12, 200, 0, 0, 0, 'x'}, 1},
      {"empty message", {}, 0},
  };
  for (const TBad& b : bad) {
    SCOPED_TRACE(b.Name);
    auto s = StreamOf(b.Bytes);
    TRpcReader reader(s);
    switch (b.Kind) {
    case 0:
      EXPECT_THROW(reader.ReadInteger(), ERpcReadError);
      break;
    case 1:
      EXPECT_THROW(reader.ReadString(), ERpcReadError);
      break;
    case 2:
      EXPECT_THROW(reader.ReadBoolean(), ERpcReadError);
      break;
    case 3:
      EXPECT_THROW(reader.ReadFloat(), ERpcReadError);
      break;
    default:
      EXPECT_THROW(reader.ReadDate(), ERpcReadError);
      break;
    }
  }
}

TEST(RpcValues, ExtendedIsTheX87Format) {
  struct TCase {
    double Value;
    std::vector<std::uint8_t> Bytes;
  };
  // Bytes 0 to 7 are the mantissa, low byte first, with its leading 1 stored explicitly; bytes 8
  // and 9 hold the sign and an exponent biased by 16383. -2.5 is -1.25 * 2^1: mantissa top byte
  // 0xA0, exponent 0x4000, and with the sign 0xC000. For 2^-1074 the exponent is 16383 - 1074 =
  // 15309, or 0x3BCD.
  const TCase cases[] = {
      {1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {-2.5, {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0}},
      {0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {-0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
      // The smallest subnormal double, 2^-1074, is a normal extended.
      {std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B}},
  };
  for (const TCase& c : cases) {
    std::uint8_t out[10];
    DoubleToExtended(c.Value, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 10), c.Bytes) << c.Value;
    // Compared as bit patterns, since == would let -0.0 pass for 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ExtendedToDouble(out)),
              std::bit_cast<std::uint64_t>(c.Value));
  }
  std::uint8_t nan[10];
  DoubleToExtended(std::numeric_limits<double>::quiet_NaN(), nan);
  // A NaN is unequal even to itself, so only its being a NaN is checked, not its payload.
  EXPECT_TRUE(std::isnan(ExtendedToDouble(nan)));

  // Every double survives the round trip; random bit patterns cover the whole range.
  std::mt19937_64 random(12345);
  // The fixed seed gives the same patterns on every run, so a failure can be repeated; the ASSERT
  // stops at the first mismatch instead of reporting up to 100000.
  for (int i = 0; i < 100000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (std::isnan(value)) continue;
    std::uint8_t bytes[10];
    DoubleToExtended(value, bytes);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(ExtendedToDouble(bytes)),
              std::bit_cast<std::uint64_t>(value));
  }
  // Extended values beyond double range or precision: 1 + 2^-63 rounds to 1, 2^16383 overflows.
  const std::uint8_t finer[10] = {1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(ExtendedToDouble(finer), 1.0);
  const std::uint8_t huge[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFE, 0x7F};
  EXPECT_TRUE(std::isinf(ExtendedToDouble(huge)));
  // Exponent field 1 means 2^-16382, far below the smallest subnormal double of 2^-1074, so it
  // becomes zero.
  const std::uint8_t tiny[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x00};
  EXPECT_EQ(ExtendedToDouble(tiny), 0.0);
}

TEST(RpcValues, VariantsByTypeWord) {
  struct TCase {
    const char* Name;
    TRpcVariant Value;
    std::vector<std::uint8_t> Encoded;
    // Kept apart from Value because some types do not survive the trip: a small int64 or longword
    // comes back as a plain integer, and null comes back as empty.
    TRpcVariant ReadBack;
  };
  // The type word goes first, itself encoded as an integer, then the value under its own tag. The
  // int64 70000 has type word 20, but its value shrinks to tag 4 with 0x11170. The string's word
  // is 258, too big for one byte, hence tag 3. Empty and null end after the type word.
  const TCase cases[] = {
      {"integer", TRpcVariant(5), {2, 3, 2, 5}, TRpcVariant(5)},
      {"int64 small",
       TRpcVariant(std::int64_t{70000}),
       {2, 20, 4, 0x70, 0x11, 1, 0},
       TRpcVariant(70000)},
      {"longword", TRpcVariant(std::uint32_t{7}), {2, 19, 2, 7}, TRpcVariant(7)},
      {"double",
       TRpcVariant(1.0),
       {2, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F},
       TRpcVariant(1.0)},
      {"boolean", TRpcVariant(true), {2, 11, 9}, TRpcVariant(true)},
      {"string", TRpcVariant("ab"), {3, 0x02, 0x01, 6, 2, 'a', 'b'}, TRpcVariant("ab")},
      {"date",
       TRpcVariant::Date(2.0),
       {2, 7, 17, 0, 0, 0, 0, 0, 0, 0, 0x40},
       TRpcVariant::Date(2.0)},
      {"empty", TRpcVariant(), {2, 0}, TRpcVariant()},
      {"null", TRpcVariant::Null(), {2, 1}, TRpcVariant()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream s;
    TRpcWriter(s).WriteVariant(c.Value);
    EXPECT_EQ(Bytes(s), c.Encoded);
    s.SetPosition(0);
    TRpcReader reader(s);
    // The caller consumes the type word and hands it over; ReadVariant reads only what follows it.
    const int typeWord = reader.ReadInteger();
    EXPECT_EQ(reader.ReadVariant(static_cast<std::uint16_t>(typeWord)), c.ReadBack);
  }
}

TEST(RpcFunctionEncoding, ExactBytesOfASmallCall) {
  TRpcFunction func("write");
  func.AddParam("mgr", TRpcVariant(1));
  func.AddBinaryParam("buffer", std::string("\x01\x02", 2));
  func.AddResult("rc", TRpcVariant(0));
  TMemoryStream s;
  func.SaveToStream(s);
  const std::vector<std::uint8_t> expected{
      6, 5, 'w', 'r', 'i', 't', 'e',                         // name
      2, 2,                                                  // two parameters
      6, 3, 'm', 'g', 'r', 2,   3,   2,   1,                 // "mgr": varInteger 1
      6, 6, 'b', 'u', 'f', 'f', 'e', 'r', 2, 13, 2, 2, 1, 2, // "buffer": block of 2 bytes
      2, 1,                                                  // one result
      6, 2, 'r', 'c', 2,   3,   2,   0};
  EXPECT_EQ(Bytes(s), expected);

  s.SetPosition(0);
  TRpcFunction loaded;
  loaded.LoadFromStream(s);
  EXPECT_EQ(loaded.Name(), "write");
  ASSERT_EQ(loaded.ParamCount(), 2);
  EXPECT_EQ(loaded.GetParams("MGR")->AsInteger(), 1);
  ASSERT_NE(loaded.GetParams("Buffer")->AsStream(), nullptr);
  EXPECT_EQ(loaded.GetParams("buffer")->AsRawByteString(), std::string("\x01\x02", 2));
  EXPECT_EQ(loaded.GetResult("RC")->AsInteger(), 0);
  // An unknown name yields null rather than an exception, so callers have to check before using
  // the result.
  EXPECT_EQ(loaded.GetParams("missing"), nullptr);
}

TEST(RpcFunctionEncoding, RoundTripOfEveryKindAndMalformedInput) {
  TRpcFunction func("Everything");
  func.AddParam("i", TRpcVariant(-40000));
  func.AddParam("f", TRpcVariant(3.25));
  func.AddParam("d", TRpcVariant::Date(45000.5));
  func.AddParam("s", TRpcVariant("\xE4\xB8\xAD text"));
  func.AddParam("e", TRpcVariant(""));
  func.AddParam("b", TRpcVariant(false));
  func.AddParam("n", TRpcVariant());
  std::string big(100000, '\0');
  // As 13 is odd, the pattern runs through all 256 byte values before repeating, embedded zeros
  // included, so a shifted or zero-terminated copy would show up.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 13);
  func.AddBinaryParam("blob", big);
  func.AddResult("r", TRpcVariant("done"));
  TMemoryStream s;
  func.SaveToStream(s);
  s.SetPosition(0);
  TRpcFunction back;
  back.LoadFromStream(s);
  EXPECT_EQ(back.GetParams("i")->AsInteger(), -40000);
  EXPECT_EQ(back.GetParams("f")->Value(), TRpcVariant(3.25));
  EXPECT_EQ(back.GetParams("d")->Value(), TRpcVariant::Date(45000.5));
  EXPECT_EQ(back.GetParams("s")->AsString(), "\xE4\xB8\xAD text");
  EXPECT_EQ(back.GetParams("e")->AsString(), "");
  EXPECT_FALSE(back.GetParams("b")->AsBoolean());
  EXPECT_TRUE(back.GetParams("n")->Value().IsEmpty());
  EXPECT_EQ(back.GetParams("n")->AsInteger(), 0);
  EXPECT_EQ(back.GetParams("blob")->AsRawByteString(), big);
  EXPECT_EQ(back.GetResult("r")->AsString(), "done");

  // Every cut of a valid message is refused, and the function keeps what it had.
  const auto whole = Bytes(s);
  // The whole message exceeds 100000 bytes, so each of these lengths is a true cut; they run
  // through the name and the small parameters and into the blob's data.
  for (std::size_t cut = 0; cut < 200; ++cut) {
    TMemoryStream part;
    part.Write(whole.data(), cut);
    part.SetPosition(0);
    TRpcFunction target("kept");
    EXPECT_THROW(target.LoadFromStream(part), ERpcReadError) << cut;
    EXPECT_EQ(target.Name(), "kept");
  }
  // A 64-bit integer parameter cannot be read back.
  TRpcFunction wide("wide");
  wide.AddParam("v", TRpcVariant(std::int64_t{1} << 32));
  TMemoryStream w;
  // Saving succeeds, as the writer has a 64-bit form; the refusal comes only on loading.
  wide.SaveToStream(w);
  w.SetPosition(0);
  TRpcFunction refused;
  EXPECT_THROW(refused.LoadFromStream(w), ERpcReadError);

  // 15 bytes that announce a 2 GiB byte block: refused before anything is allocated for it.
  const std::uint8_t hostile[] = {0x06, 0x01, 0x66, 0x02, 0x01, 0x06, 0x01, 0x62,
                                  0x02, 0x0d, 0x04, 0xff, 0xff, 0xff, 0x7f};
  TMemoryStream h;
  // Decoded, the bytes are the name "f", one parameter "b" of type 13, and a block size of
  // 0x7FFFFFFF with no data behind it.
  h.Write(hostile, sizeof hostile);
  h.SetPosition(0);
  TRpcFunction target("kept");
  // Reset after the stream and target are built, so that the earlier allocations of this test do
  // not count.
  gLargestNew = 0;
  EXPECT_THROW(target.LoadFromStream(h), ERpcReadError);
  // The 1 MiB limit leaves room for the small allocations of the exception and the test framework,
  // yet lies far below the announced 2 GiB.
  EXPECT_LT(gLargestNew.load(), std::size_t{1} << 20);
  EXPECT_EQ(target.Name(), "kept");
}
