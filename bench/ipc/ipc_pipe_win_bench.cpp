// ipc_32KiB_vs_pipe_win: one-way throughput of 32 KiB packets between two Windows processes, the
// IPC ring of blocks beside a named pipe (CreateNamedPipeW / ConnectNamedPipe / WriteFile /
// ReadFile) between the same two processes in the same run. The time of a round counts until the
// reader has taken every packet of it. Rounds of the two alternate, and the median of each is
// reported, so a slow moment of the machine weighs on both alike.
//
// Google Benchmark has no MinGW build here; this program prints the same kind of figure:
//   ipc_32KiB_vs_pipe_win  ipc <us per packet>  pipe <us per packet>  ratio <ipc/pipe>
// Usage: bench_ipc_pipe_win [--packets N] [--rounds R]
// The program starts its peer by running itself with "--peer NAME".
#include "ipc/ipc.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel;

namespace {

constexpr std::size_t PACKET_SIZE = 32 * 1024;
constexpr std::uint32_t SINK_BLOCKS = 64;
constexpr DWORD PIPE_BUFFER = 256 * 1024;

// Messages on the pipe: a 4-byte kind, a 4-byte length, the payload.
enum TKind : std::uint32_t {
  kData = 1,     // one-way payload, read and dropped by the peer
  kSyncPipe = 2, // reply once every data message before it has been read
  kSyncIpc = 3,  // payload: packet count; reply once the IPC sink has read that many
  kQuit = 4,
};

std::wstring Widen(const std::string& text) {
  return std::wstring(text.begin(), text.end()); // names here are ASCII
}

std::wstring PipePath(const std::string& name) {
  return L"\\\\.\\pipe\\" + Widen(name);
}

bool WriteAll(HANDLE h, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(size), &written, nullptr) || written == 0)
      return false;
    p += written;
    size -= written;
  }
  return true;
}

bool ReadAll(HANDLE h, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD got = 0;
    if (!::ReadFile(h, p, static_cast<DWORD>(size), &got, nullptr) || got == 0) return false;
    p += got;
    size -= got;
  }
  return true;
}

bool SendMessage(HANDLE h, std::uint32_t kind, const void* data, std::uint32_t size) {
  std::uint32_t head[2] = {kind, size};
  return WriteAll(h, head, sizeof(head)) && (size == 0 || WriteAll(h, data, size));
}

bool ReceiveMessage(HANDLE h, std::uint32_t& kind, std::vector<std::uint8_t>& data) {
  std::uint32_t head[2] = {};
  if (!ReadAll(h, head, sizeof(head))) return false;
  kind = head[0];
  data.resize(head[1]);
  return head[1] == 0 || ReadAll(h, data.data(), head[1]);
}

// --- the peer ------------------------------------------------------------------------------------

// Serves the pipe (data, syncs) and the IPC sink NAME_sink whose packets a thread counts.
int Peer(const std::string& name) {
  TIPCServer sink(name + "_sink", false, SINK_BLOCKS);
  sink.SetActive(true);
  std::atomic<std::uint32_t> sinkCount{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      try {
        IPacketDataPtr packet = sink.Read(200);
        if (packet && packet->Last()) ++sinkCount;
      } catch (...) {
      }
    }
  });
  // The pipe is created after the sink, so a connected pipe means both are ready.
  HANDLE pipe = ::CreateNamedPipeW(
      PipePath(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, PIPE_BUFFER,
      PIPE_BUFFER, 0, nullptr);
  int rc = 1;
  if (pipe != INVALID_HANDLE_VALUE &&
      (::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED)) {
    rc = 0;
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> data;
    const char ack = 'k';
    while (ReceiveMessage(pipe, kind, data)) {
      if (kind == kData) continue;
      if (kind == kSyncPipe) {
        WriteAll(pipe, &ack, 1);
      } else if (kind == kSyncIpc) {
        std::uint32_t wanted = 0;
        if (data.size() >= 4) std::memcpy(&wanted, data.data(), 4);
        while (sinkCount.load() < wanted)
          std::this_thread::yield();
        sinkCount.fetch_sub(wanted);
        WriteAll(pipe, &ack, 1);
      } else if (kind == kQuit) {
        break;
      }
    }
  }
  if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
  stop.store(true);
  reader.join();
  return rc;
}

// --- the measuring side --------------------------------------------------------------------------

struct TPeerProcess {
  PROCESS_INFORMATION Info{};
  HANDLE Pipe = INVALID_HANDLE_VALUE;
  std::unique_ptr<TIPCClient> Sink;

  explicit TPeerProcess(const std::string& name) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --peer " + Widen(name);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!::CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &Info)) {
      throw std::runtime_error("cannot start the peer");
    }
    for (int i = 0; i < 1000 && Pipe == INVALID_HANDLE_VALUE; ++i) {
      Pipe = ::CreateFileW(PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
      if (Pipe == INVALID_HANDLE_VALUE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Pipe == INVALID_HANDLE_VALUE) throw std::runtime_error("the peer's pipe did not appear");
    Sink = std::make_unique<TIPCClient>(name + "_sink", false, SINK_BLOCKS);
    Sink->SetWriteTimeout(10000);
    for (int i = 0; i < 1000 && !(Sink->Active() && Sink->ServerIsListening()); ++i) {
      if (!Sink->Active()) Sink->SetActive(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!Sink->Active()) throw std::runtime_error("the peer's IPC sink did not appear");
  }
  ~TPeerProcess() {
    Sink.reset();
    if (Pipe != INVALID_HANDLE_VALUE) {
      SendMessage(Pipe, kQuit, nullptr, 0);
      ::CloseHandle(Pipe);
    }
    if (Info.hProcess != nullptr) {
      if (::WaitForSingleObject(Info.hProcess, 10000) != WAIT_OBJECT_0)
        ::TerminateProcess(Info.hProcess, 1);
      ::CloseHandle(Info.hProcess);
      ::CloseHandle(Info.hThread);
    }
  }
};

bool WaitAck(HANDLE pipe) {
  char c = 0;
  return ReadAll(pipe, &c, 1) && c == 'k';
}

using TClock = std::chrono::steady_clock;

// Microseconds per packet for one round of count packets.
double IpcRound(TPeerProcess& peer, const std::vector<std::uint8_t>& packet, std::uint32_t count) {
  const auto start = TClock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (peer.Sink->Write(packet.data(), packet.size(), 10000) == 0)
      throw std::runtime_error("IPC write failed");
  }
  if (!SendMessage(peer.Pipe, kSyncIpc, &count, 4) || !WaitAck(peer.Pipe))
    throw std::runtime_error("IPC sync failed");
  return std::chrono::duration<double, std::micro>(TClock::now() - start).count() / count;
}

double PipeRound(TPeerProcess& peer, const std::vector<std::uint8_t>& packet, std::uint32_t count) {
  const auto start = TClock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!SendMessage(peer.Pipe, kData, packet.data(), static_cast<std::uint32_t>(packet.size())))
      throw std::runtime_error("pipe write failed");
  }
  if (!SendMessage(peer.Pipe, kSyncPipe, nullptr, 0) || !WaitAck(peer.Pipe))
    throw std::runtime_error("pipe sync failed");
  return std::chrono::duration<double, std::micro>(TClock::now() - start).count() / count;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Measure(std::uint32_t packets, int rounds) {
  const std::string name = "bench_ipc_win_" + std::to_string(::GetCurrentProcessId());
  TPeerProcess peer(name);
  const std::vector<std::uint8_t> packet(PACKET_SIZE, 0x5A);
  // One warm-up round of each: first touches of the mapping and the pipe buffers.
  IpcRound(peer, packet, packets / 4 + 1);
  PipeRound(peer, packet, packets / 4 + 1);
  std::vector<double> ipc, pipe;
  for (int r = 0; r < rounds; ++r) {
    ipc.push_back(IpcRound(peer, packet, packets));
    pipe.push_back(PipeRound(peer, packet, packets));
  }
  const double ours = Median(ipc);
  const double baseline = Median(pipe);
  const double mib = static_cast<double>(PACKET_SIZE) / (1024.0 * 1024.0);
  std::printf("# %u packets of %zu bytes per round, %d rounds each, medians\n", packets,
              PACKET_SIZE, rounds);
  std::printf("# figure\tipc_us\tpipe_us\tratio\tipc_MiB_s\tpipe_MiB_s\n");
  std::printf("ipc_32KiB_vs_pipe_win\t%.2f\t%.2f\t%.2f\t%.0f\t%.0f\n", ours, baseline,
              ours / baseline, mib / (ours / 1e6), mib / (baseline / 1e6));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::string(argv[1]) == "--peer") return Peer(argv[2]);
    std::uint32_t packets = 2000;
    int rounds = 5;
    if (argc % 2 == 0) {
      std::fprintf(stderr, "Usage: %s [--packets N] [--rounds R]\n", argv[0]);
      return 1;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string option = argv[i];
      const long value = std::strtol(argv[i + 1], nullptr, 10);
      if (value <= 0) {
        std::fprintf(stderr, "%s needs a positive number\n", argv[i]);
        return 1;
      }
      if (option == "--packets") {
        packets = static_cast<std::uint32_t>(value);
      } else if (option == "--rounds") {
        rounds = static_cast<int>(value);
      } else {
        std::fprintf(stderr, "Usage: %s [--packets N] [--rounds R]\n", argv[0]);
        return 1;
      }
    }
    return Measure(packets, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ipc_pipe_win: %s\n", e.what());
    return 2;
  }
}
