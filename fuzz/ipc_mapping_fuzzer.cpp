// A reader and a writer of one real ring whose header and block headers the fuzzer writes, as a
// broken or hostile process of the same user could, followed by a program of writes and reads
// that the fuzzer chooses. Whatever the ring holds:
// - both stay inside the ring: the pages of the mapping behind it are unreadable, and the bytes
//   between the last block and those pages keep the pattern put there;
// - every call ends within its time-out (with room for a busy machine);
// - a delivered packet is never longer than the reader's limit, and carries a due time that can be
//   turned into a count of milliseconds;
// - a delivered packet that starts like one of the writer's packets is that packet or the part of
//   it before a block boundary, and whole when it says it is; a packet the writer refused to place
//   never arrives, no packet arrives twice, and none arrives inside another one;
// - neither endpoint stops, and once the ring is sound again the next packets go through whole.
//
// Everything runs on one thread, and calls that would only wait (a read at an empty block, a write
// at a full one) are left out, since nothing can arrive during the wait: a run costs microseconds
// instead of milliseconds. An input may allow one such call, so that the time-outs are taken too.
//
// Input: the ring header (8 bytes), then per block its 44 header bytes and the first 16 bytes of
// its data (missing bytes are zero), then a flags byte (bit 0: one waiting call is allowed when
// the hash of the input is a multiple of 16), then
// up to kMaxSteps step bytes:
// - bit 0 clear, a write: bits 1-3 choose the length (kLengths), bit 4 makes it the reply to the
//   packet read last, bits 5-6 choose the due time-out (kDueTimeouts);
// - bit 0 set, a read with a time-out of 1 ms.
#include "fuzz/fuzz_support.h"
#include "ipc/ipc.h"
#include "platform/clock.h"
#include "runtime/exceptions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel;

namespace {

constexpr std::uint32_t kBlocks = 4;
constexpr std::size_t kHeaderBytes = offsetof(TMemBlock, Data);
constexpr std::size_t kDataBytes = 16;
// The reader's limit: two blocks, so that no packet stream outgrows the sanitizer's small-chunk
// allocator (a larger one is mapped and unmapped on every read).
constexpr std::size_t kMaxPacket = 2 * IPC_BLOCK_SIZE;
constexpr std::size_t kMaxSteps = 24;
// A call that ends this much after its own bound has not kept its time-out; far above any pause a
// busy machine makes.
constexpr auto kSlack = std::chrono::milliseconds(2000);

// Every writer packet starts with this marker: eight letters, the serial of the write, and 72
// bytes of 0xA5 (the seal). The fuzzer writes only the first 16 bytes of a block, the rest of each
// block is zeroed before the run and the body of a writer packet never holds 0xA5: the blocks the
// fuzzer wrote, all four of them in a row, make at most 64 bytes of 0xA5. So a seal in a
// delivered packet comes from the first block of a writer packet.
constexpr char kMagic[8] = {'r', 'i', 'n', 'g', 'f', 'u', 'z', 'z'};
constexpr std::uint8_t kSeal = 0xA5;
constexpr std::size_t kSealBytes = 72;
constexpr std::size_t kMarkerBytes = 16 + kSealBytes;
static_assert(kSealBytes > kBlocks * 16);

constexpr std::size_t kWholeRing = kBlocks * IPC_BLOCK_SIZE;
// The writer's packets: short ones, one that fills a block exactly and one a byte over, the
// reader's limit exactly, and two over it (refused by the reader), the longer one filling the ring.
constexpr std::size_t kLengths[8] = {kMarkerBytes,       100,        IPC_BLOCK_SIZE,
                                     IPC_BLOCK_SIZE + 1, kMaxPacket, kMaxPacket + 1,
                                     kWholeRing,         5000};
// 0 and -1 take the writer's WriteTimeout as the budget; -1 also dates the packet in the past.
constexpr int kDueTimeouts[4] = {1, 0, -1, 2};

// The endpoints with the counters and signals that runs would otherwise hand on to each other, so
// that one input always runs the same way.
class TFuzzReader : public TIPCServer {
public:
  using TIPCServer::TIPCServer;
  void ResetSignals() {
    FReadSignal.Reset();
    FWriteSignal.Reset();
    FAbortSignal.Reset();
  }
};

class TFuzzWriter : public TIPCClient {
public:
  using TIPCClient::TIPCClient;
  void ResetNumbers() { FPacketNumber.store(0); }
};

std::unique_ptr<TFuzzReader> GReader;
std::unique_ptr<TFuzzWriter> GWriter;
std::uint64_t GSerial = 0;

constexpr std::size_t kRingBytes = sizeof(TMemBuff) + kBlocks * sizeof(TMemBlock);
constexpr std::uint8_t kPattern = 0xCD;

struct TSent {
  std::size_t Length = 0;
  std::uint32_t Number = 0; // what Write returned: 0 when refused
  bool Placed = false;      // at least its first block went into the ring
  int Delivered = 0;
};

// The bytes of every writer packet after its marker, and one packet of the largest length whose
// marker is rewritten for each write: nothing of that size is allocated during a run.
std::vector<std::uint8_t> GBody;
std::vector<std::uint8_t> GPacket;
// What the part of the mapping behind the ring that shares a page with the last block holds.
std::vector<std::uint8_t> GPatternCopy;

void MakeBodies() {
  std::size_t longest = 0;
  for (const std::size_t length : kLengths)
    longest = std::max(longest, length);
  GBody.resize(std::max(longest, IPC_BLOCK_SIZE + kMarkerBytes + 64));
  for (std::size_t i = 0; i < GBody.size(); ++i) {
    const auto b = static_cast<std::uint8_t>((i * 7) % 251);
    GBody[i] = b == kSeal ? 0x5A : b;
  }
  GPacket = GBody;
}

void PutMarker(std::uint8_t* to, std::uint64_t serial) {
  std::memcpy(to, kMagic, sizeof kMagic);
  std::memcpy(to + 8, &serial, sizeof serial);
  std::memset(to + 16, kSeal, kSealBytes);
}

// The first `length` bytes of packet `serial`.
const std::uint8_t* PacketBytes(std::uint64_t serial) {
  PutMarker(GPacket.data(), serial);
  return GPacket.data();
}

// Whether `bytes` are the start of packet `serial`.
bool StartOfPacket(const std::uint8_t* bytes, std::size_t size, std::uint64_t serial) {
  std::uint8_t marker[kMarkerBytes];
  PutMarker(marker, serial);
  return size >= kMarkerBytes && size <= GBody.size() &&
         std::memcmp(bytes, marker, kMarkerBytes) == 0 &&
         std::memcmp(bytes + kMarkerBytes, GBody.data() + kMarkerBytes, size - kMarkerBytes) == 0;
}

// The serial of a writer packet whose start `bytes` are, or -1.
long long MarkerSerial(const std::uint8_t* bytes, std::size_t size) {
  if (size < kMarkerBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return -1;
  for (std::size_t i = 16; i < kMarkerBytes; ++i)
    if (bytes[i] != kSeal) return -1;
  std::uint64_t serial = 0;
  std::memcpy(&serial, bytes + 8, sizeof serial);
  return static_cast<long long>(serial);
}

std::uint32_t Blocks(std::size_t length) {
  return length == 0 ? 1
                     : static_cast<std::uint32_t>((length + IPC_BLOCK_SIZE - 1) / IPC_BLOCK_SIZE);
}

std::uint32_t Load(const TMemBlock* block, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(block) + offset, sizeof value);
  return value;
}

// What the ring looks like to the scheduling below: the states it would leave and the two indexes.
struct TView {
  std::uint32_t State[kBlocks];
  std::uint32_t NextRead;
  std::uint32_t NextWrite;
  explicit TView(TMemBuff* ring) : NextRead(ring->NextReadBlock), NextWrite(ring->NextWriteBlock) {
    for (std::uint32_t i = 0; i < kBlocks; ++i)
      State[i] = Load(MemBlock(ring, i), offsetof(TMemBlock, State));
  }
  std::uint32_t FirstFullFrom(std::uint32_t start) const {
    if (start >= kBlocks) start = 0;
    for (std::uint32_t i = 0; i < kBlocks; ++i)
      if (State[(start + i) % kBlocks] != IPC_STATE_FOR_WRITTING) return (start + i) % kBlocks;
    return start;
  }
  std::uint32_t FirstEmptyFrom(std::uint32_t start) const {
    if (start >= kBlocks) start = 0;
    for (std::uint32_t i = 0; i < kBlocks; ++i)
      if (State[(start + i) % kBlocks] == IPC_STATE_FOR_WRITTING) return (start + i) % kBlocks;
    return start;
  }
};

// Whether a read would come to an empty block and wait there: the reader's walk over the ring,
// told by the values in the mapping. Only the speed depends on it: a wrong guess costs a wait or
// leaves a read out, it checks nothing.
bool ReadWouldWait(TMemBuff* ring) {
  TView view(ring);
  std::uint32_t at = view.NextRead;
  bool started = false;
  std::size_t length = 0;
  for (std::uint32_t step = 0; step < 4 * kBlocks + 4; ++step) {
    if (at >= kBlocks) {
      if (started) return false;
      at = view.FirstFullFrom(view.NextWrite);
      continue;
    }
    const std::uint32_t state = view.State[at];
    if (state == IPC_STATE_FOR_WRITTING) return true;
    view.State[at] = IPC_STATE_FOR_WRITTING;
    const TMemBlock* block = MemBlock(ring, at);
    at = (at + 1) % kBlocks;
    if (state != IPC_STATE_FOR_READING) {
      if (started) return false;
      continue;
    }
    const std::uint32_t chainPos = Load(block, offsetof(TMemBlock, ChainPos));
    const std::size_t size = std::min(Load(block, offsetof(TMemBlock, Size)), IPC_BLOCK_SIZE);
    if ((chainPos & IPC_CHAIN_FIRST) != 0)
      length = 0;
    else if (!started)
      continue;
    if (length + size > kMaxPacket) {
      started = false;
      continue;
    }
    length += size;
    started = true;
    if ((chainPos & IPC_CHAIN_LAST) != 0) return false;
  }
  return false;
}

// Whether a write of `blocks` blocks would meet a full block and wait there.
bool WriteWouldWait(TMemBuff* ring, std::uint32_t blocks) {
  TView view(ring);
  std::uint32_t at = view.NextWrite < kBlocks ? view.NextWrite : view.FirstEmptyFrom(view.NextRead);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    if (view.State[at] != IPC_STATE_FOR_WRITTING) return true;
    view.State[at] = IPC_STATE_FOR_READING;
    at = (at + 1) % kBlocks;
  }
  return false;
}

// Whether the first block of packet `serial` sits in the ring.
bool FirstBlockPlaced(TMemBuff* ring, std::uint64_t serial) {
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    const TMemBlock* block = MemBlock(ring, i);
    if (Load(block, offsetof(TMemBlock, State)) == IPC_STATE_FOR_READING &&
        MarkerSerial(block->Data, kMarkerBytes) == static_cast<long long>(serial))
      return true;
  }
  return false;
}

// A call must end within `bound` (its own time-outs, added up as its retries can add them).
class TDeadline {
public:
  explicit TDeadline(std::chrono::milliseconds bound)
      : FEnd(std::chrono::steady_clock::now() + bound + kSlack) {}
  bool Kept() const { return std::chrono::steady_clock::now() <= FEnd; }

private:
  std::chrono::steady_clock::time_point FEnd;
};

IPacketDataPtr ReadOnce(std::uint32_t timeout) {
  const TDeadline deadline(std::chrono::milliseconds(4 * timeout));
  IPacketDataPtr packet;
  try {
    packet = GReader->Read(timeout);
  } catch (const tolvik::EAbort&) {
    // A read that ended early without a block; logged where it happened.
  }
  FUZZ_CHECK(deadline.Kept());
  return packet;
}

void CheckDelivered(const IPacketDataPtr& packet, std::vector<TSent>& sent,
                    std::uint64_t firstSerial) {
  auto& stream = packet->Stream();
  FUZZ_CHECK(stream.Size() <= kMaxPacket);
  const double now = platform::NowOleDate();
  const double due = packet->DueTime();
  FUZZ_CHECK(std::isfinite(due));
  FUZZ_CHECK(due >= now - 1.01 && due <= now + (IPC_MAX_DUE_TIMEOUT + 60000) / 86400000.0);

  // The first block of a packet starts a packet of its own: a writer's marker further in means the
  // reader joined that packet to what it had before.
  static const std::vector<std::uint8_t> seal(kSealBytes, kSeal);
  if (stream.Size() > kMarkerBytes) {
    const auto* from = stream.Memory() + 17;
    FUZZ_CHECK(::memmem(from, stream.Size() - 17, seal.data(), seal.size()) == nullptr);
  }

  const long long serial = MarkerSerial(stream.Memory(), stream.Size());
  if (serial < 0) return; // the fuzzer's own blocks, or a packet cut inside its marker
  // Blocks are zeroed before every run, so only this run's packets can be found.
  FUZZ_CHECK(static_cast<std::uint64_t>(serial) >= firstSerial &&
             static_cast<std::uint64_t>(serial) < firstSerial + sent.size());
  TSent& mine = sent[static_cast<std::size_t>(serial) - firstSerial];
  FUZZ_CHECK(mine.Placed);
  FUZZ_CHECK(++mine.Delivered == 1);
  // A packet the writer could not finish may have been joined to whatever block followed it.
  if (mine.Number == 0) return;
  FUZZ_CHECK(packet->PacketNumber() == mine.Number);
  FUZZ_CHECK(stream.Size() <= mine.Length);
  FUZZ_CHECK(StartOfPacket(stream.Memory(), stream.Size(), static_cast<std::uint64_t>(serial)));
  if (packet->Last())
    FUZZ_CHECK(stream.Size() == mine.Length);
  else
    FUZZ_CHECK(stream.Size() % IPC_BLOCK_SIZE == 0);
}

void WriteDamage(TMemBuff* ring, const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  const auto take = [&](void* to, std::size_t count) {
    const std::size_t n = std::min(count, size - at);
    std::memset(to, 0, count);
    std::memcpy(to, data + at, n);
    at += n;
  };
  TMemBuff header{};
  take(&header, sizeof header);
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    TMemBlock* block = MemBlock(ring, i);
    std::memset(block->Data, 0, IPC_BLOCK_SIZE);
    std::uint8_t bytes[kHeaderBytes + kDataBytes];
    take(bytes, sizeof bytes);
    std::memcpy(block, bytes, sizeof bytes);
  }
  std::memcpy(ring, &header, sizeof header);
}

void MakeSound(TMemBuff* ring) {
  ring->NextWriteBlock = 0;
  ring->NextReadBlock = 0;
  for (std::uint32_t i = 0; i < kBlocks; ++i) {
    std::memset(MemBlock(ring, i), 0, kHeaderBytes);
    MemBlock(ring, i)->Next = (i + 1) % kBlocks;
  }
}

// The pages of a view behind the ring become unreadable; the rest of the ring's last page gets a
// pattern that is checked after every run.
void GuardView(TMemBuff* view) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t guardFrom = (kRingBytes + page - 1) / page * page;
  const std::size_t mapped = IPCMappingSize(kBlocks);
  GPatternCopy.assign(guardFrom - kRingBytes, kPattern);
  auto* base = reinterpret_cast<std::uint8_t*>(view);
  std::memcpy(base + kRingBytes, GPatternCopy.data(), GPatternCopy.size());
  if (mapped > guardFrom)
    FUZZ_CHECK(::mprotect(base + guardFrom, mapped - guardFrom, PROT_NONE) == 0);
}

bool PatternKept(TMemBuff* view) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(view) + kRingBytes;
  return std::memcmp(base, GPatternCopy.data(), GPatternCopy.size()) == 0;
}

std::uint32_t WriteOnce(std::uint64_t serial, std::size_t length, int dueTimeout,
                        const IPacketData* reference) {
  const int budget = dueTimeout != 0 && dueTimeout != -1 ? dueTimeout : GWriter->WriteTimeout();
  // The writer lock, and per block a wait and two retries.
  const TDeadline deadline(std::chrono::milliseconds(budget * (1 + 3 * Blocks(length))));
  const std::uint32_t number = GWriter->Write(PacketBytes(serial), length, dueTimeout, reference);
  FUZZ_CHECK(deadline.Kept());
  return number;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string name = "fuzz_ring_" + std::to_string(::getpid());
  GReader = std::make_unique<TFuzzReader>(name, false, kBlocks);
  GWriter = std::make_unique<TFuzzWriter>(name, false, kBlocks);
  GReader->SetActive(true);
  GWriter->SetActive(true);
  FUZZ_CHECK(GReader->Active() && GWriter->Active());
  FUZZ_CHECK(GReader->BlockBuffer() != GWriter->BlockBuffer());
  GReader->SetMaxPacketSize(kMaxPacket);
  GWriter->SetWriteTimeout(1);
  MakeBodies();
  GuardView(GReader->BlockBuffer());
  GuardView(GWriter->BlockBuffer());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMemBuff* ring = GReader->BlockBuffer();
  FUZZ_CHECK(ring != nullptr);
  GReader->ResetSignals();
  GWriter->ResetNumbers();
  WriteDamage(ring, data, size);
  const std::size_t ringInput = sizeof(TMemBuff) + kBlocks * (kHeaderBytes + kDataBytes);
  std::size_t at = std::min(size, ringInput);
  const std::uint8_t flags = at < size ? data[at++] : 0;
  // Waiting calls cost a millisecond or three, many times a whole run, so only one input in about
  // sixteen of those that ask for one may make it; the hash, unlike the flag, changes in nearly
  // every mutation of an input.
  bool mayWait = (flags & 1) != 0 && FuzzInputHash(data, size) % 16 == 0;

  const std::uint64_t firstSerial = GSerial;
  static std::vector<TSent> sent;
  sent.clear();
  IPacketDataPtr lastRead;
  for (std::size_t step = 0; step < kMaxSteps && at < size; ++step) {
    const std::uint8_t op = data[at++];
    if ((op & 1) != 0) {
      const bool waits = ReadWouldWait(ring);
      if (waits && !mayWait) continue;
      mayWait = mayWait && !waits;
      if (IPacketDataPtr packet = ReadOnce(1)) {
        CheckDelivered(packet, sent, firstSerial);
        lastRead = packet;
      }
      continue;
    }
    const std::size_t length = kLengths[(op >> 1) & 7];
    const bool reply = (op & 0x10) != 0 && lastRead != nullptr;
    const int dueTimeout = kDueTimeouts[(op >> 5) & 3];
    const bool waits = WriteWouldWait(ring, Blocks(length));
    if (waits && !mayWait) continue;
    mayWait = mayWait && !waits;
    const std::uint64_t serial = GSerial++;
    TSent packet;
    packet.Length = length;
    packet.Number = WriteOnce(serial, length, dueTimeout, reply ? lastRead.get() : nullptr);
    packet.Placed = packet.Number != 0 || FirstBlockPlaced(ring, serial);
    if (reply && packet.Number != 0)
      FUZZ_CHECK(packet.Number == lastRead->PacketNumber() || lastRead->PacketNumber() == 0);
    sent.push_back(packet);
  }
  FUZZ_CHECK(PatternKept(ring));
  FUZZ_CHECK(!GReader->Terminated() && !GWriter->Terminated());

  // The ring made sound again: a short packet and one of two blocks go through whole, in order.
  MakeSound(ring);
  for (const std::size_t length : {std::size_t{120}, std::size_t{IPC_BLOCK_SIZE + 40}}) {
    const std::uint64_t serial = GSerial++;
    const std::uint32_t number = WriteOnce(serial, length, 1000, nullptr);
    FUZZ_CHECK(number != 0);
    FUZZ_CHECK(!ReadWouldWait(ring));
    const IPacketDataPtr packet = ReadOnce(1000);
    FUZZ_CHECK(packet != nullptr && packet->Last() && packet->PacketNumber() == number);
    FUZZ_CHECK(packet->Stream().Size() == length &&
               StartOfPacket(packet->Stream().Memory(), length, serial));
  }
  FUZZ_CHECK(PatternKept(ring));
  MakeSound(ring);
  return 0;
}

// Every read hands out a packet stream of up to two blocks. With AddressSanitizer's standard
// quarantine of 256 MiB, and its memory handed back to the system every few seconds, nearly every
// stream lands on memory the process has not touched yet, and the page faults cost more than the
// rest of the run. A freed stream is still caught when used again within 16 MiB of later
// allocations.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1";
}
