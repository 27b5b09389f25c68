// Print message codec speed: our encoder and decoder beside the libprotobuf-generated code for
// the same messages, each producing a fresh result per iteration as the plug-in does per request:
// the printer details reply (the largest reply, nested records and arrays) and a 4 KiB block of
// document data (the most frequent request of a print job).
#include "print.pb.h"
#include "print/messages.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace solvanta::print;
namespace pb = solvanta::channels::print;

// Builds the nested sample: five printers with thirteen page sizes each, so one reply carries 65
// page-size records besides the copies in PageSize and ActivePrinter. The values are fixed, so
// each call gives the same message.
TPrintChannelInfoResponse SampleInfo() {
  TPrintChannelInfoResponse info;
  info.ResponseType = RESPONSE_TYPE_PRINTER_INFO;
  for (int p = 0; p < 5; ++p) {
    TPrinterInfo printer;
    printer.Name = "Printer number " + std::to_string(p);
    printer.IsDefault = p == 1;
    printer.Driver = "HP LaserJet Series PCL 4/5";
    printer.DPI = {300, 300};
    printer.DPIs = {{150, 150}, {300, 300}, {600, 600}};
    for (int s = 0; s < 13; ++s)
      printer.PageSizes.push_back({"Paper " + std::to_string(s), s + 1});
    printer.PageSize = printer.PageSizes[0];
    info.Printers.push_back(printer);
  }
  // Copied only after the loop, when element 1 exists and is complete; it is the printer marked
  // IsDefault above.
  info.ActivePrinter = info.Printers[1];
  return info;
}

TPrintChannelMsgPrintActionRawData SampleData() {
  TPrintChannelMsgPrintActionRawData data{
      MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, "{0F8FAD5B-D9CB-469F-A165-70867728950E}", 4096, {}};
  // Keeps the payload length equal to the 4096 given in the initializer.
  data.RawData.resize(4096);
  // The cast keeps the low byte: i = 8 gives 255, i = 9 gives 286, stored as 30. As 31 is odd,
  // every run of 256 bytes holds each byte value once.
  for (std::size_t i = 0; i < data.RawData.size(); ++i)
    data.RawData[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return data;
}

// The caller builds the record before the loop starts, so only encoding and the result's
// allocation and release are timed.
template <typename T> void EncodeOurs(benchmark::State& state, const T& record) {
  for (auto _ : state) {
    TBytes bytes = Encode(record);
    // Makes the result count as used, so the compiler cannot drop the encoding.
    benchmark::DoNotOptimize(bytes.data());
  }
}

template <typename T> void DecodeOurs(benchmark::State& state, const T& record) {
  // Encoded once, outside the timed loop.
  const TBytes bytes = Encode(record);
  for (auto _ : state) {
    T decoded = Decode<T>(bytes);
    benchmark::DoNotOptimize(&decoded);
  }
}

// The libprotobuf message holding the same fields, read from our bytes once.
template <typename M, typename T> M TheirMessage(const T& record) {
  // This works only while both codecs agree on the wire format, since our encoder's output is what
  // libprotobuf parses here.
  const TBytes bytes = Encode(record);
  M message;
  message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return message;
}

template <typename M, typename T> void EncodeProtobuf(benchmark::State& state, const T& record) {
  const M message = TheirMessage<M>(record);
  for (auto _ : state) {
    std::string bytes = message.SerializeAsString();
    benchmark::DoNotOptimize(bytes.data());
  }
}

template <typename M, typename T> void DecodeProtobuf(benchmark::State& state, const T& record) {
  // The input is libprotobuf's own serialization, not our encoder's bytes.
  const std::string bytes = TheirMessage<M>(record).SerializeAsString();
  for (auto _ : state) {
    // Declared inside the loop because a message reused between parses could keep its allocated
    // storage, which would hide that cost.
    M message;
    message.ParseFromString(bytes);
    benchmark::DoNotOptimize(&message);
  }
}

void BM_EncodeOurs_Info(benchmark::State& s) {
  EncodeOurs(s, SampleInfo());
}
void BM_DecodeOurs_Info(benchmark::State& s) {
  DecodeOurs(s, SampleInfo());
}
void BM_EncodeProtobuf_Info(benchmark::State& s) {
  // The message type must be named, as no parameter mentions it; the record type is deduced.
  EncodeProtobuf<pb::TPrintChannelInfoResponse>(s, SampleInfo());
}
void BM_DecodeProtobuf_Info(benchmark::State& s) {
  DecodeProtobuf<pb::TPrintChannelInfoResponse>(s, SampleInfo());
}
void BM_EncodeOurs_Data4K(benchmark::State& s) {
  EncodeOurs(s, SampleData());
}
void BM_DecodeOurs_Data4K(benchmark::State& s) {
  DecodeOurs(s, SampleData());
}
void BM_EncodeProtobuf_Data4K(benchmark::State& s) {
  EncodeProtobuf<pb::TPrintChannelMsgPrintActionRawData>(s, SampleData());
}
void BM_DecodeProtobuf_Data4K(benchmark::State& s) {
  DecodeProtobuf<pb::TPrintChannelMsgPrintActionRawData>(s, SampleData());
}

BENCHMARK(BM_EncodeOurs_Info);
BENCHMARK(BM_DecodeOurs_Info);
BENCHMARK(BM_EncodeProtobuf_Info);
BENCHMARK(BM_DecodeProtobuf_Info);
BENCHMARK(BM_EncodeOurs_Data4K);
BENCHMARK(BM_DecodeOurs_Data4K);
BENCHMARK(BM_EncodeProtobuf_Data4K);
BENCHMARK(BM_DecodeProtobuf_Data4K);

} // namespace

BENCHMARK_MAIN();
