// The print message decoders: the first byte picks the record, the rest is decoded as it. A
// refused message raises only the protocol error with one of its two texts; an accepted record
// encodes to bytes that decode to the same record, and that encoding is stable.
#include "fuzz/fuzz_support.h"
#include "print/messages.h"

namespace {

using namespace solvanta::print;

template <typename T> void Check(const std::uint8_t* data, std::size_t size) {
  T record;
  try {
    Decode(data, size, record);
  } catch (const pylox::EProtocolBuffer& e) {
    const std::string text = e.what();
    FUZZ_CHECK(text == pylox::kUnexpectedEnd || text == pylox::kUnsupportedWireType);
    return;
  }
  const TBytes encoded = Encode(record);
  const T again = Decode<T>(encoded);
  FUZZ_CHECK(again == record);
  FUZZ_CHECK(Encode(again) == encoded);
}

using TChecker = void (*)(const std::uint8_t*, std::size_t);

#define SOLVANTA_FUZZ_CHECKER(T) &Check<T>,
constexpr TChecker kCheckers[] = {SOLVANTA_PRINT_RECORDS(SOLVANTA_FUZZ_CHECKER)};
#undef SOLVANTA_FUZZ_CHECKER

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t count = sizeof kCheckers / sizeof kCheckers[0];
  kCheckers[data[0] % count](data + 1, size - 1);
  // The acknowledgement of any bytes is a well-formed response (or the protocol error).
  try {
    const TBytes ack = BuildPrintActionAck(data + 1, size - 1);
    const auto response = Decode<TPrintChannelMsgPrintActionResponse>(ack);
    FUZZ_CHECK(response.MsgType == MSG_TYPE_PRINT_ACTION_RESPONSE && response.ResponseCode == 0);
    FUZZ_CHECK(response.UniqueID.size() <= size);
  } catch (const pylox::EProtocolBuffer&) {
  }
  return 0;
}
