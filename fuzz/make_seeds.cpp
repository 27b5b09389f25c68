// Writes the seed corpus of every fuzz target into DIR/<target>/, made with the project's own
// encoders so that the fuzzers start from valid messages: fuzz_make_seeds DIR
#include "channels/common.h"
#include "fuzz/fuzz_support.h"
#include "ipc/ipc.h"
#include "ipc/rpc.h"
#include "print/messages.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Set once by main before the first generator runs. The two Seed functions build every output path
// from it, so a Seed call made earlier would write relative to the current directory.
std::filesystem::path GRoot;

// Creates the target's folder on demand and writes the bytes unframed. The stream truncates an
// existing file, so running the tool again refreshes the seeds, and two seeds of one target need
// different names or the later replaces the earlier.
void Seed(const std::string& target, const std::string& name, const void* data, std::size_t size) {
  const auto dir = GRoot / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void Seed(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& b) {
  Seed(target, name, b.data(), b.size());
}

// Takes the whole stream from its start whatever the current position, so callers need not rewind
// after writing. The two pointers select the vector's range constructor.
std::vector<std::uint8_t> Bytes(const ostrel::TMemoryStream& s) {
  return {s.Memory(), s.Memory() + s.Size()};
}

// The WebSocket handler gets the same packets as the packet decoder.
void PacketSeed(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  Seed("fuzz_channel_packet", name, bytes);
  Seed("fuzz_ws_handler", name, bytes);
}

void ChannelPackets() {
  using pylox::TFSChannelData;
  PacketSeed("default", pylox::EncodePacket(TFSChannelData{}));
  PacketSeed("open", pylox::EncodePacket(TFSChannelData{.SessionId = "7",
                                                        .SourceId = "42",
                                                        .Name = "abc",
                                                        .MgrHandle = 1,
                                                        .PacketNumber = 1,
                                                        .Cmd = VC_CMD_OPEN}));
  // The manager handle has its top bit set, and the data holds a zero and 0xFF, so it has to be
  // handled by length and not as text.
  PacketSeed("data", pylox::EncodePacket(TFSChannelData{.SessionId = "S1",
                                                        .SourceId = "1234",
                                                        .Name = "print",
                                                        .MgrHandle = 0x80000001u,
                                                        .PacketNumber = 9,
                                                        .Origin = pylox::oriServer,
                                                        .Cmd = VC_CMD_DATA,
                                                        .Data = {1, 2, 3, 0, 0xFF}}));
  // An unknown field 9 after the known ones.
  auto extended = pylox::EncodePacket(TFSChannelData{.Name = "x"});
  // 0x4A is 9 << 3 | 2, field 9 with a length prefix: length 2, then two bytes. 0x49 is 9 << 3 |
  // 1, field 9 again as a fixed 64-bit value, so exactly eight bytes must follow. A decoder has to
  // skip both forms.
  extended.insert(extended.end(), {0x4A, 0x02, 0x01, 0x02, 0x49, 1, 2, 3, 4, 5, 6, 7, 8});
  PacketSeed("unknown-field", extended);
}

void RpcValues() {
  // Each step: an operation byte (0 integer, 1 string, 2 boolean, 3 float, 4 date, 5 variant with
  // a two-byte type word), then the value.
  ostrel::TMemoryStream s;
  ostrel::TRpcWriter w(s);
  const std::uint8_t integer = 0, string = 1, boolean = 2, floating = 3, date = 4, variant = 5;
  // These values cover each integer size the target checks: 0 and 127 take two bytes with their
  // tag, -129 takes three, 40000 and the 32-bit minimum take five. None may exceed 32 bits,
  // because the target's integer step accepts no 64-bit tag and would stop there.
  for (std::int64_t v : {0LL, 127LL, -129LL, 40000LL, -2147483648LL}) {
    w.WriteRaw(&integer, 1);
    w.WriteInteger(v);
  }
  // Empty text, plain ASCII, one two-byte UTF-8 sequence and two three-byte ones.
  for (const char* text : {"", "abc", "\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87"}) {
    w.WriteRaw(&string, 1);
    w.WriteString(text);
  }
  w.WriteRaw(&string, 1);
  // 300 bytes do not fit the one-byte length of the short string form, so this value needs a form
  // with a four-byte length.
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
    // Copied in the machine's byte order, just as the target reads it back with ReadRaw into a
    // 16-bit variable.
    w.WriteRaw(&type, 2);
    ostrel::TMemoryStream value;
    // WriteVariant puts the type in front as a tagged integer, while the target expects it as the
    // raw word written above. The variant therefore goes to a scratch stream first, and only what
    // follows the integer is copied.
    ostrel::TRpcWriter(value).WriteVariant(v);
    // The type word went first already; the value follows it.
    value.SetPosition(0);
    // Called only to move the stream's position past the type; the result is not needed. For Null
    // nothing remains after it, so the copy below adds no bytes.
    ostrel::TRpcReader(value).ReadInteger();
    w.WriteRaw(value.Memory() + value.Position(), value.Size() - value.Position());
  }
  // All steps share one seed. The target stops at the first value it refuses, so an invalid step
  // added in the middle would hide the ones after it.
  Seed("fuzz_rpc_values", "all-kinds", Bytes(s));
}

void RpcFunctions() {
  ostrel::TRpcFunction write("write");
  write.AddParam("mgr", 12345);
  write.AddParam("buflen", 5);
  // The explicit length keeps the zero bytes: built from the literal alone, the string would end
  // after its first byte. It matches the buflen of 5 above.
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

// Print messages: the first byte picks the record by its place in the list of records.
template <typename T> void PrintMessageSeed(int index, const std::string& name, const T& record) {
  // The braces make a vector of one byte holding the index; parentheses would make a vector of
  // that many zero bytes.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(index)};
  const auto encoded = solvanta::print::Encode(record);
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  Seed("fuzz_print_messages", name, bytes);
}

// A run of requests for ProcessChannelData: each a two-byte little-endian length and the bytes.
void PrintCoreSeed(const std::string& name, const std::vector<solvanta::print::TBytes>& requests) {
  std::vector<std::uint8_t> bytes;
  for (const auto& r : requests) {
    // Low byte first, the way the target puts it together: 300 becomes 0x2C 0x01, read as 0x2C |
    // 0x01 << 8. Two bytes carry at most 65535, so a request must not be longer.
    bytes.push_back(static_cast<std::uint8_t>(r.size() & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(r.size() >> 8));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  Seed("fuzz_print_core", name, bytes);
}

void PrintMessages() {
  using namespace solvanta::print;
  const TDPI dpi{300, 600};
  const TPageSize a4{"A4", 9};
  const TPrinterInfo info{"Office", true, "drv", "port", 1, dpi, {dpi, {600, 600}}, a4, {a4}};
  const TPrinterInfoSmall small{"Office", "drv", "port"};
  const TPrinterSettings settings{small, "doc", 2, 1, 300, 300, 9};
  const std::string guid = "{12345678-1234-1234-1234-123456789ABC}";
  // The numbers are positions in SOLVANTA_PRINT_RECORDS, from which the target builds its table of
  // checkers. Inserting or moving a record there means renumbering here, or the bytes are decoded
  // as another record.
  PrintMessageSeed(2, "printer-info", info);
  PrintMessageSeed(4, "settings", settings);
  PrintMessageSeed(9, "begin-doc",
                   TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                   guid, PRINT_TYPE_PDF, "Office", "title.pdf"});
  PrintMessageSeed(10, "raw-data",
                   TPrintChannelMsgPrintActionRawData{
                       MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, guid, 3, {'%', 'P', 'D'}});
  PrintMessageSeed(16, "info-response",
                   TPrintChannelInfoResponse{RESPONSE_TYPE_PRINTER_INFO, info, {info, info}});
  PrintMessageSeed(17, "printers-response",
                   TPrintChannelPrintersResponse{RESPONSE_TYPE_PRINTERS, small, {small}});

  // All the job requests below carry the same guid, so the data and the end or abort refer to the
  // job that was begun.
  const auto begin = [&](std::int32_t type, const std::string& title) {
    return Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                  guid, type, "", title});
  };
  const TBytes print = Encode(TPrintChannelMsgPrintActionRawData{
      MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, guid, 5, {'h', 'e', 'l', 'l', 'o'}});
  const TBytes end =
      Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, guid});
  const TBytes abort =
      Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_ABORT_PRINT, guid});
  // The seeds can reuse one guid because the target aborts every job of the channel after each
  // input.
  PrintCoreSeed("pdf-job", {begin(PRINT_TYPE_PDF, "a.pdf"), print, end});
  PrintCoreSeed("direct-job-aborted", {begin(PRINT_TYPE_DIRECT, "a.txt"), print, abort});
  PrintCoreSeed("raw-job", {begin(PRINT_TYPE_RAW, "raw"), print, end});
  PrintCoreSeed("bitmap-job", {begin(PRINT_TYPE_BITMAP, "b"), print, end});
  // The printer setup action is left out: the target skips it because it opens a modal dialog.
  PrintCoreSeed("queries",
                {Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTERS}),
                 Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTER_INFO}),
                 Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTER_STATUS}),
                 Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTER_SETTING}),
                 Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_RESET_PRINT})});
  PrintCoreSeed(
      "settings",
      {Encode(TPrinterSettingMsg{MSG_TYPE_PRINTER_SETTING, ACTION_SET_PRINTER_SETTING, settings}),
       Encode(
           TPrinterChangePrinterMsg{MSG_TYPE_CHANGE_PRINTER, ACTION_CHANGE_ACTIVE_PRINTER, small}),
       Encode(TPrintChannelMsgActionData{MSG_TYPE_ACTION_DATA, ACTION_CHANGE_ACTIVE_PRINTER,
                                         "Office"}),
       Encode(TPrintChannelMsg{99})});
}

// The ring as fuzz_ipc_mapping reads its input: the header, then per block its header and the
// first 16 bytes of its data, taken from a real ring after real writes and reads; then the flags
// byte and the steps (see the target).
void RingSeed(ostrel::TMemBuff* ring, std::uint32_t blocks, const std::string& name) {
  // Copied straight from live memory, so the ring must be at rest; IpcRings calls this only
  // between its own writes and reads. The bytes follow the native layout of the structures, so the
  // seeds must be made again when TMemBuff or TMemBlock changes.
  std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(ring),
                                  reinterpret_cast<std::uint8_t*>(ring) + sizeof(ostrel::TMemBuff));
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const auto* block = reinterpret_cast<const std::uint8_t*>(ostrel::MemBlock(ring, i));
    // The 16 has to agree with what the target takes per block, otherwise every later block and
    // the steps shift.
    bytes.insert(bytes.end(), block, block + offsetof(ostrel::TMemBlock, Data) + 16);
  }
  // Writes of every length, each followed by reads, one of them answered as a reply.
  const std::uint8_t read = 0x01;
  // A step with its lowest bit set is a read; the even ones are writes.
  const std::vector<std::uint8_t> steps = {0x00, read, 0x08, read, read, 0x0A, read, read,
                                           0x0C, read, read, 0x12, read, 0x46, read, 0x24};
  std::vector<std::uint8_t> sound = bytes;
  sound.push_back(0);
  sound.insert(sound.end(), steps.begin(), steps.end());
  Seed("fuzz_ipc_mapping", name, sound);
  // The same with one waiting call allowed: a read of a ring that has nothing more.
  std::vector<std::uint8_t> patient = bytes;
  patient.push_back(1);
  patient.insert(patient.end(), {read, read, read, read, 0x00, read, read, read});
  // The target allows the waiting call only when the hash of the input is a multiple of 16; the
  // last read step has seven bits to spare for that.
  for (std::uint8_t spare = 0; spare < 128; ++spare) {
    patient.back() = static_cast<std::uint8_t>(spare << 1 | read);
    if (FuzzInputHash(patient.data(), patient.size()) % 16 == 0) break;
  }
  Seed("fuzz_ipc_mapping", name + "-patient", patient);
}

void IpcRings() {
  constexpr std::uint32_t blocks = 4;
  // The process id keeps runs at the same time from sharing a ring.
  const std::string name = "fuzz_seed_ring_" + std::to_string(::getpid());
  ostrel::TIPCServer reader(name, false, blocks);
  ostrel::TIPCClient writer(name, false, blocks);
  reader.SetActive(true);
  writer.SetActive(true);
  // Without a ring only the ring seeds are missing: the other generators have already written
  // theirs, and main still returns 0.
  if (!reader.Active() || !writer.Active()) {
    std::fprintf(stderr, "no ring for the seeds\n");
    return;
  }
  ostrel::TMemBuff* ring = reader.BlockBuffer();
  // The snapshots build on each other: each shows the ring after all the writes and reads so far,
  // so reordering the steps changes every later seed.
  RingSeed(ring, blocks, "empty");
  writer.Write("hello", 5, 100);
  RingSeed(ring, blocks, "one-packet");
  writer.Write("second packet", 13, 100);
  writer.Write("third", 5, 100);
  RingSeed(ring, blocks, "three-packets");
  // Two reads against three packets leave the ring partly consumed.
  reader.Read(100);
  reader.Read(100);
  RingSeed(ring, blocks, "after-reads");
  // 100 bytes more than one block holds, so the packet has to continue in a second block. The seed
  // keeps only the start of each block's data.
  const std::string big(ostrel::IPC_BLOCK_SIZE + 100, 'b');
  writer.Write(big.data(), big.size(), 100);
  RingSeed(ring, blocks, "two-block-packet");
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  GRoot = argv[1];
  // The generators share nothing but GRoot, so their order is free once it is set.
  ChannelPackets();
  RpcValues();
  RpcFunctions();
  PrintMessages();
  IpcRings();
  return 0;
}
