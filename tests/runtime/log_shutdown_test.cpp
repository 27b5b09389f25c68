// Once logging is shut down, configuring it again does nothing: no log output, no monitor thread.
#include "runtime/log.h"
#include "runtime/log_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

} // namespace

TEST(LoggingShutdown, ConfigureAfterShutdownDoesNothing) {
  const fs::path dir =
      fs::temp_directory_path() / ("solvanta-logshutdown-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "registry.ini")
      << "[\\Software\\Ostrel Software]\nDebugPath=" << dir.string() << "\n";
  std::ofstream(dir / "Probe.ini") << "[DEBUG]\nEnabled=True\nConnections=mem(maxsize=64)\n";
  std::ofstream(dir / "Other.ini") << "[DEBUG]\nEnabled=True\nConnections=mem(maxsize=64)\n";
  ::setenv("SOLVANTA_REGISTRY", (dir / "registry.ini").c_str(), 1);

  tolvik::ConfigureLogging("Probe");
  EXPECT_TRUE(tolvik::LoggingEnabled());
  tolvik::ShutdownLogging();
  EXPECT_FALSE(tolvik::LoggingEnabled());
  const size_t threads = ThreadCount();

  tolvik::ConfigureLogging("Other");
  tolvik::ConfigureLogging();
  EXPECT_FALSE(tolvik::LoggingEnabled());
  EXPECT_EQ(tolvik::IniBaseName(), "Probe");
  EXPECT_EQ(ThreadCount(), threads); // the file monitor did not start again

  ::unsetenv("SOLVANTA_REGISTRY");
  fs::remove_all(dir);
}
