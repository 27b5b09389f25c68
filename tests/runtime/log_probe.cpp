// A small program that configures logging the way every deliverable does and logs in a loop, so
// that tests can switch its logging on and off through its ini file while it runs.
//
//   log_probe --poll-ms N --stop-file PATH [--max-seconds S]
//
// With LOG_PROBE_AT_EXIT=1 in its environment the program starts logging while its statics are
// made and writes its last entry from the destructor of one, as the channel library does when it
// is loaded and unloaded with the program that uses it.
#include "runtime/file_monitor.h"
#include "runtime/log.h"
#include "runtime/log_config.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

struct TLogAtExit {
  const bool Enabled = std::getenv("LOG_PROBE_AT_EXIT") != nullptr;
  ~TLogAtExit() {
    if (!Enabled) return;
    tolvik::LogMessage("at exit");
    tolvik::ShutdownLogging();
  }
};

// Destroyed after everything that is registered for the process's exit once it is made, as a
// library loaded with the program is unloaded after them.
TLogAtExit GLogAtExit;
// Then logging starts, before the runtime's own statics are made (this unit comes first), as the
// channel library starts its logging when it is loaded.
[[maybe_unused]] const bool GLoggingAtStart = GLogAtExit.Enabled && [] {
  tolvik::ConfigureLogging("Pylox");
  return true;
}();

} // namespace

int main(int argc, char** argv) {
  try {
    std::uint32_t pollMs = 15000;
    std::string stopFile;
    int maxSeconds = 120;
    for (int i = 1; i + 1 < argc; i += 2) {
      std::string arg = argv[i];
      if (arg == "--poll-ms") pollMs = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
      if (arg == "--stop-file") stopFile = argv[i + 1];
      if (arg == "--max-seconds") maxSeconds = std::atoi(argv[i + 1]);
    }
    tolvik::FilesMonitor().SetPollingIntervalMs(pollMs);
    tolvik::ConfigureLogging("Pylox");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      tolvik::LogMessageFmt("tick %d", i);
      if (i % 10 == 0) tolvik::LogWarning("warn " + std::to_string(i));
      if (!stopFile.empty() && std::filesystem::exists(stopFile)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!GLogAtExit.Enabled) tolvik::ShutdownLogging();
    return 0;
  } catch (...) {
    return 2;
  }
}
