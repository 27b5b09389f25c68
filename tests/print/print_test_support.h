// What the print tests share: the private CUPS started by scripts/cups-test-server.sh (its
// folder comes in $SOLVANTA_TEST_CUPS_DIR), and a configuration folder of the test's own.
#pragma once

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace print_test {

// The assignments of DIR/env: CUPS_MAIN, CUPS_NODEFAULT, CAPTURE_PORT, CAPTURE_DIR.
inline std::map<std::string, std::string> CupsEnv() {
  std::map<std::string, std::string> values;
  const char* dir = std::getenv("SOLVANTA_TEST_CUPS_DIR");
  if (dir == nullptr) return values;
  std::ifstream file(std::string(dir) + "/env");
  std::string line;
  while (std::getline(file, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Points this process's CUPS clients at one of the private servers ("CUPS_MAIN" or
// "CUPS_NODEFAULT"); the machine's and the user's settings stay out.
inline void UseCupsServer(const std::string& which) {
  const auto env = CupsEnv();
  ASSERT_TRUE(env.count(which)) << "SOLVANTA_TEST_CUPS_DIR is not set up";
  const std::string dir = std::getenv("SOLVANTA_TEST_CUPS_DIR");
  setenv("CUPS_SERVERROOT", (dir + "/client").c_str(), 1);
  setenv("HOME", (dir + "/home").c_str(), 1);
  unsetenv("PRINTER");
  unsetenv("LPDEST");
  setenv("CUPS_SERVER", env.at(which).c_str(), 1);
  cupsSetServer(env.at(which).c_str());
}

// A fresh folder for the test's LocalServer.ini (as the roaming application data).
inline std::string UseFreshConfig() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("solvanta-print-" + std::to_string(getpid()) + "-" +
                                                info->test_suite_name() + "-" + info->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  return (dir / "Solvanta" / "LocalServer.ini").string();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream s;
  s << file.rdbuf();
  return s.str();
}

// How many jobs of the queue, finished or not, carry this title.
inline int JobsTitled(const std::string& queue, const std::string& title) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (title == jobs[i].title) ++count;
  cupsFreeJobs(n, jobs);
  return count;
}

// The capture file holding `marker`, waiting at most `timeout` for CUPS to deliver it.
inline std::string CapturedWith(const std::string& marker,
                                std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto env = CupsEnv();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(env.at("CAPTURE_DIR"), error)) {
      if (entry.path().extension() != ".bin") continue;
      const std::string bytes = ReadFile(entry.path().string());
      if (bytes.find(marker) != std::string::npos) return bytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

} // namespace print_test
