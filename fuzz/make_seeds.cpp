// Writes the seed corpus of every fuzz target into DIR/<target>/, made with the project's own
// encoders so that the fuzzers start from valid messages: fuzz_make_seeds DIR
#include "channels/common.h"
#include "ipc/rpc.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::filesystem::path GRoot;

void Seed(const std::string& target, const std::string& name, const void* data, std::size_t size) {
  const auto dir = GRoot / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void Seed(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& b) {
  Seed(target, name, b.data(), b.size());
}

std::vector<std::uint8_t> Bytes(const ostrel::TMemoryStream& s) {
  return {s.Memory(), s.Memory() + s.Size()};
}

void ChannelPackets() {
  using pylox::TFSChannelData;
  Seed("fuzz_channel_packet", "default", pylox::EncodePacket(TFSChannelData{}));
  Seed("fuzz_channel_packet", "open",
       pylox::EncodePacket(TFSChannelData{.SessionId = "7",
                                          .SourceId = "42",
                                          .Name = "abc",
                                          .MgrHandle = 1,
                                          .PacketNumber = 1,
                                          .Cmd = VC_CMD_OPEN}));
  Seed("fuzz_channel_packet", "data",
       pylox::EncodePacket(TFSChannelData{.SessionId = "S1",
                                          .SourceId = "1234",
                                          .Name = "print",
                                          .MgrHandle = 0x80000001u,
                                          .PacketNumber = 9,
                                          .Origin = pylox::oriServer,
                                          .Cmd = VC_CMD_DATA,
                                          .Data = {1, 2, 3, 0, 0xFF}}));
  // An unknown field 9 after the known ones.
  auto extended = pylox::EncodePacket(TFSChannelData{.Name = "x"});
  extended.insert(extended.end(), {0x4A, 0x02, 0x01, 0x02, 0x49, 1, 2, 3, 4, 5, 6, 7, 8});
  Seed("fuzz_channel_packet", "unknown-field", extended);
}

void RpcValues() {
  // Each step: an operation byte (0 integer, 1 string, 2 boolean, 3 float, 4 date, 5 variant with
  // a two-byte type word), then the value.
  ostrel::TMemoryStream s;
  ostrel::TRpcWriter w(s);
  const std::uint8_t integer = 0, string = 1, boolean = 2, floating = 3, date = 4, variant = 5;
  for (std::int64_t v : {0LL, 127LL, -129LL, 40000LL, -2147483648LL}) {
    w.WriteRaw(&integer, 1);
    w.WriteInteger(v);
  }
  for (const char* text : {"", "abc", "\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87"}) {
    w.WriteRaw(&string, 1);
    w.WriteString(text);
  }
  w.WriteRaw(&string, 1);
  w.WriteString(std::string(300, 'a'));
  w.WriteRaw(&boolean, 1);
  w.WriteBoolean(true);
  w.WriteRaw(&floating, 1);
  w.WriteFloat(3.25);
  w.WriteRaw(&date, 1);
  w.WriteDate(45000.5);
  for (const ostrel::TRpcVariant& v :
       {ostrel::TRpcVariant(12), ostrel::TRpcVariant(2.5), ostrel::TRpcVariant("text"),
        ostrel::TRpcVariant(true), ostrel::TRpcVariant::Date(1.5), ostrel::TRpcVariant::Null()}) {
    w.WriteRaw(&variant, 1);
    const std::uint16_t type = v.Type();
    w.WriteRaw(&type, 2);
    ostrel::TMemoryStream value;
    ostrel::TRpcWriter(value).WriteVariant(v);
    // The type word went first already; the value follows it.
    value.SetPosition(0);
    ostrel::TRpcReader(value).ReadInteger();
    w.WriteRaw(value.Memory() + value.Position(), value.Size() - value.Position());
  }
  Seed("fuzz_rpc_values", "all-kinds", Bytes(s));
}

void RpcFunctions() {
  ostrel::TRpcFunction write("write");
  write.AddParam("mgr", 12345);
  write.AddParam("buflen", 5);
  write.AddBinaryParam("buffer", std::string("\x0A\x00\x12\x00\x01", 5));
  write.AddResult("result", 0);
  ostrel::TMemoryStream a;
  write.SaveToStream(a);
  Seed("fuzz_rpc_function", "write", Bytes(a));

  ostrel::TRpcFunction mixed("Notify");
  mixed.AddParam("name", "print");
  mixed.AddParam("f", 0.5);
  mixed.AddParam("b", false);
  mixed.AddParam("d", ostrel::TRpcVariant::Date(45000.25));
  mixed.AddParam("n", ostrel::TRpcVariant::Null());
  mixed.AddParam("big", static_cast<std::int64_t>(70000));
  mixed.AddResult("text", "\xC3\xA9t\xC3\xA9");
  ostrel::TMemoryStream b;
  mixed.SaveToStream(b);
  Seed("fuzz_rpc_function", "mixed", Bytes(b));
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  GRoot = argv[1];
  ChannelPackets();
  RpcValues();
  RpcFunctions();
  return 0;
}
