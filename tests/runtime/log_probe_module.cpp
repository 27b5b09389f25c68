// The logging probe as a loadable library: the runtime is linked into it, so its module is the
// library, not the program that loads it.
#include "runtime/file_monitor.h"
#include "runtime/log.h"
#include "runtime/log_config.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#define PROBE_EXPORT __declspec(dllexport)
#else
#define PROBE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" PROBE_EXPORT int LogProbeRun(unsigned pollMs, const char* stopFile, int maxSeconds) {
  try {
    tolvik::FilesMonitor().SetPollingIntervalMs(pollMs);
    tolvik::ConfigureLogging("Pylox");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      tolvik::LogMessageFmt("tick %d", i);
      if (i % 10 == 0) tolvik::LogWarning("warn " + std::to_string(i));
      if (std::filesystem::exists(stopFile)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tolvik::ShutdownLogging();
    return 0;
  } catch (...) {
    return 2;
  }
}
