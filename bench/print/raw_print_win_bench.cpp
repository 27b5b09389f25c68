// print_raw_10MiB_vs_lp_win, the Windows side: raw jobs through Solvanta.Channels.Print.dll loaded
// as the Agent hosts it (and as bench_print_raw loads the Linux plug-in): the installation key
// names the folder of the channel library, this program loads that library first and is its
// tunnel, and the plug-in binds to the same instance. Each job is BEGIN_DOC, PRINT requests of
// 64 KiB and END_DOC, which answers once the spooler has handed the whole job on (wine's spooler
// gives it to CUPS in EndDocPrinter). A job's time runs from its first request until that answer.
// After each job, outside its time, the bytes must have reached the capture server whole, or the
// program fails.
//
// Google Benchmark has no MinGW build here; scripts/bench-windows.sh runs this program under
// wine64 beside `lp -o raw` of the same file and prints the figure. It prints one line a job:
//   warmup|job <n> <milliseconds>
// Usage: bench_print_raw_win --printer NAME --file PATH --capture FOLDER [--jobs N] [--warmup N]
#include "raw_job_requests.h"

#include "channels/common.h"
#include "print/messages.h"
#include "solvanta/plugin.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace solvanta::print;

namespace {

const wchar_t kInstallKey[] = L"SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox";
using raw_bench::GOpened;
using raw_bench::GReplies;
using raw_bench::kPiece;

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end()); // the paths here are ASCII
}

template <typename T> T Bind(HMODULE module, const char* name) {
  auto entry = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  if (entry == nullptr) throw std::runtime_error(std::string("no export ") + name);
  return entry;
}

TBytes ReadWhole(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The installation key pointed at the build's folder for the run, and put back as it was.
class TInstallKey {
public:
  explicit TInstallKey(const std::wstring& dir) {
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0,
                          KEY_READ | KEY_WRITE, nullptr, &FKey, &FDisposition) != ERROR_SUCCESS)
      throw std::runtime_error("cannot open the installation key");
    DWORD size = 0;
    if (::RegQueryValueExW(FKey, L"TargetDir_x86", nullptr, nullptr, nullptr, &size) ==
        ERROR_SUCCESS) {
      FOld.resize(size / sizeof(wchar_t) + 1);
      ::RegQueryValueExW(FKey, L"TargetDir_x86", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(FOld.data()), &size);
      FHadValue = true;
    }
    Set(dir.c_str());
  }
  ~TInstallKey() {
    if (FDisposition == REG_CREATED_NEW_KEY) {
      ::RegCloseKey(FKey);
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kInstallKey);
      return;
    }
    if (FHadValue)
      Set(FOld.data());
    else
      ::RegDeleteValueW(FKey, L"TargetDir_x86");
    ::RegCloseKey(FKey);
  }

private:
  void Set(const wchar_t* dir) {
    const std::wstring value = dir;
    ::RegSetValueExW(FKey, L"TargetDir_x86", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  HKEY FKey = nullptr;
  DWORD FDisposition = 0;
  bool FHadValue = false;
  std::vector<wchar_t> FOld;
};

// The capture server's finished files (it writes each under a temporary name first).
std::set<fs::path> Captures(const fs::path& folder) {
  std::set<fs::path> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.path().extension() == ".bin") found.insert(entry.path());
  return found;
}

// Waits for the one file the job made at the capture server and compares it with what was sent.
void CheckCapture(const fs::path& folder, const std::set<fs::path>& before, const TBytes& sent,
                  int job) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<fs::path> fresh;
  while (fresh.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const fs::path& path : Captures(folder))
      if (before.count(path) == 0) fresh.push_back(path);
    if (fresh.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string what = "job " + std::to_string(job) + ": ";
  if (fresh.empty()) throw std::runtime_error(what + "nothing reached the capture server in 120 s");
  if (fresh.size() != 1)
    throw std::runtime_error(what + std::to_string(fresh.size()) +
                             " files reached the capture server instead of one");
  const TBytes got = ReadWhole(fresh.front().string());
  if (got == sent) return;
  const auto diff = std::mismatch(got.begin(), got.end(), sent.begin(), sent.end());
  throw std::runtime_error(what + fresh.front().string() + " holds " + std::to_string(got.size()) +
                           " bytes, " + std::to_string(sent.size()) +
                           " were sent; they differ from byte " +
                           std::to_string(diff.first - got.begin()));
}

struct TOptions {
  std::string Printer;
  std::string File;
  std::string Capture;
  int Jobs = 5;
  int Warmup = 1;
};

class TPlugin {
public:
  TPlugin() : FKey(Wide(SOLVANTA_BIN_DIR_WIN)) {
    const std::wstring dir = Wide(SOLVANTA_BIN_DIR_WIN);
    // The host's own copy of the library, loaded first as the Agent does.
    HMODULE library = ::LoadLibraryW((dir + L"Solvanta.Channels.dll").c_str());
    if (library == nullptr)
      throw std::runtime_error("cannot load the channel library: error " +
                               std::to_string(::GetLastError()));
    const auto setTunnel = Bind<decltype(&::VirtualChannelSetTunnel)>(library,
                                                                      "VirtualChannelSetTunnel");
    HMODULE module = ::LoadLibraryW((dir + L"Solvanta.Channels.Print.dll").c_str());
    if (module == nullptr)
      throw std::runtime_error("cannot load the print plug-in: error " +
                               std::to_string(::GetLastError()));
    const auto init = Bind<TInitProc>(module, "Init");
    FFinish = Bind<TFinishProc>(module, "Finish");
    if (setTunnel(0, raw_bench::TunnelWrite, &FReadProc) != 0 || FReadProc == nullptr)
      throw std::runtime_error("the channel library refused the tunnel");
    init();
    if (GOpened.empty()) throw std::runtime_error("the plug-in opened no channel");
    FManager = GOpened.front().MgrHandle;
    Deliver(raw_bench::Packet(FManager, VC_CMD_LINK, {}));
  }
  ~TPlugin() {
    if (FFinish != nullptr) FFinish();
  }

  VC_HANDLE Manager() const { return FManager; }
  // The replies the plug-in wrote to one request.
  const std::vector<TBytes>& Deliver(const TBytes& packet) {
    GReplies.clear();
    FReadProc(FManager, packet.data(), static_cast<std::int32_t>(packet.size()));
    return GReplies;
  }

private:
  TInstallKey FKey;
  TFinishProc FFinish = nullptr;
  TReadWriteCallback FReadProc = nullptr;
  VC_HANDLE FManager = 0;
};

// What the plug-in answered, as a reason to stop; empty when it is the answer of a request done.
std::string Refusal(const std::vector<TBytes>& replies, std::size_t count, const char* request) {
  if (replies.size() == count &&
      Decode<TPrintChannelMsg>(replies.front()).MsgType == MSG_TYPE_PRINT_ACTION_RESPONSE)
    return {};
  std::string reason = std::string(request) + " failed";
  for (const TBytes& reply : replies)
    if (Decode<TPrintChannelMsg>(reply).MsgType == MSG_TYPE_ERROR)
      reason += ": " + Decode<TPrintChannelMsgError>(reply).ErrorMessage;
  return reason;
}

int Run(const TOptions& options) {
  const TBytes data = ReadWhole(options.File);
  if (data.empty()) throw std::runtime_error(options.File + " is empty");
  const fs::path capture = fs::u8path(options.Capture);
  if (!fs::is_directory(capture))
    throw std::runtime_error(options.Capture + " is not the capture server's folder");
  TPlugin plugin;

  // The requests are made beforehand, as lp's file is: a job's time is the plug-in's and the
  // channel library's work, the spooler's and CUPS's.
  const raw_bench::TRawJob job = raw_bench::MakeRawJob(plugin.Manager(), options.Printer, data);
  std::printf("# %zu bytes in %zu requests of up to %zu bytes on %s, milliseconds a job\n",
              data.size(), job.Pieces.size(), kPiece, options.Printer.c_str());
  for (int n = 1; n <= options.Warmup + options.Jobs; ++n) {
    const std::set<fs::path> before = Captures(capture);
    const auto start = std::chrono::steady_clock::now();
    std::string failure = Refusal(plugin.Deliver(job.Begin), 2, "BEGIN_DOC");
    for (std::size_t i = 0; failure.empty() && i < job.Pieces.size(); ++i)
      failure = Refusal(plugin.Deliver(job.Pieces[i]), 1, "PRINT");
    if (failure.empty()) failure = Refusal(plugin.Deliver(job.End), 2, "END_DOC");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    if (!failure.empty()) throw std::runtime_error("job " + std::to_string(n) + ": " + failure);
    CheckCapture(capture, before, data, n);
    const bool warmup = n <= options.Warmup;
    std::printf("%s\t%d\t%.3f\n", warmup ? "warmup" : "job", warmup ? n : n - options.Warmup, ms);
    std::fflush(stdout);
  }
  return 0;
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "Usage: %s --printer NAME --file PATH --capture FOLDER [--jobs N] [--warmup N]\n",
               self);
  return 64;
}

} // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (argc % 2 == 0) return Usage(argv[0]);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--printer") {
      options.Printer = value;
    } else if (option == "--file") {
      options.File = value;
    } else if (option == "--capture") {
      options.Capture = value;
    } else if (option == "--jobs" || option == "--warmup") {
      char* rest = nullptr;
      const long number = std::strtol(value.c_str(), &rest, 10);
      if (rest == value.c_str() || *rest != 0 || number < (option == "--jobs" ? 1 : 0) ||
          number > 1000) {
        std::fprintf(stderr, "%s needs a number from %d to 1000, not \"%s\"\n", option.c_str(),
                     option == "--jobs" ? 1 : 0, value.c_str());
        return 64;
      }
      (option == "--jobs" ? options.Jobs : options.Warmup) = static_cast<int>(number);
    } else {
      return Usage(argv[0]);
    }
  }
  if (options.Printer.empty() || options.File.empty() || options.Capture.empty())
    return Usage(argv[0]);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_print_raw_win: %s\n", e.what());
    return 2;
  }
}
