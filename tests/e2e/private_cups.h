// The private CUPS the print road tests run against: started by the print_cups fixture
// (scripts/cups-test-server.sh), whose folder comes in $SOLVANTA_TEST_CUPS_DIR.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace e2e_test {

struct TCups {
  std::string Main;                 // host:port of the server with the test queues
  std::filesystem::path CaptureDir; // where the raw queues' bytes land, one file a connection
};

// Empty values when the fixture did not run.
inline TCups LoadCups() {
  TCups cups;
  const char* dir = std::getenv("SOLVANTA_TEST_CUPS_DIR");
  if (dir == nullptr) return cups;
  std::ifstream env(std::filesystem::path(dir) / "env");
  for (std::string line; std::getline(env, line);) {
    const std::size_t eq = line.find('=');
    if (line.substr(0, eq) == "CUPS_MAIN") cups.Main = line.substr(eq + 1);
    if (line.substr(0, eq) == "CAPTURE_DIR") cups.CaptureDir = line.substr(eq + 1);
  }
  return cups;
}

} // namespace e2e_test
