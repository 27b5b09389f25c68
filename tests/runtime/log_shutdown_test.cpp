// Once logging is shut down, configuring it again does nothing: no log output, no monitor thread.
#include "runtime/log.h"
#include "runtime/log_config.h"

#include "platform/process.h"
#include "support/machine_settings.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <tlhelp32.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

size_t ThreadCount() {
  size_t count = 0;
#ifdef _WIN32
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand. The snapshot covers the threads of the
  // whole system, hence the filter on the process id.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  ::CloseHandle(snapshot);
#else
  // Linux keeps one directory here for each thread of the process.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
    ++count;
#endif
  return count;
}

} // namespace

TEST(LoggingShutdown, ConfigureAfterShutdownDoesNothing) {
  const fs::path dir = fs::temp_directory_path() /
                       ("solvanta-logshutdown-" + std::to_string(platform::CurrentProcessId()));
  fs::create_directories(dir);
  testing_support::MachineSettings settings(dir / "registry.ini");
  settings.Set("\\Software\\Ostrel Software", {{"DebugPath", dir.string()}});
  // The unnamed stream closes at the end of the statement, so the file is complete before
  // ConfigureLogging reads it.
  std::ofstream(dir / "Probe.ini") << "[DEBUG]\nEnabled=True\nConnections=mem(maxsize=64)\n";
  std::ofstream(dir / "Other.ini") << "[DEBUG]\nEnabled=True\nConnections=mem(maxsize=64)\n";

  tolvik::ConfigureLogging("Probe");
  EXPECT_TRUE(tolvik::LoggingEnabled());
  tolvik::ShutdownLogging();
  EXPECT_FALSE(tolvik::LoggingEnabled());
  // Counted after shutdown, so a monitor thread started by the calls below would raise the number.
  const size_t threads = ThreadCount();

  // Other.ini would switch logging on if it were taken up. The base name staying "Probe" shows
  // that the call left the configuration alone.
  tolvik::ConfigureLogging("Other");
  tolvik::ConfigureLogging();
  EXPECT_FALSE(tolvik::LoggingEnabled());
  EXPECT_EQ(tolvik::IniBaseName(), "Probe");
  EXPECT_EQ(ThreadCount(), threads); // the file monitor did not start again

  fs::remove_all(dir);
}
