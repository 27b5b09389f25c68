// What the road tests and the benchmarks through the gateway read of the programs they start: a
// number a program prints once it is ready (a port), and the live processes of a command line.
#pragma once

#include "support/child_process.h"
#include "support/wait_until.h"

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

// The number after prefix in the file's text, once it is there; 0 when it did not come in time.
inline int WaitForNumberAfter(const std::filesystem::path& file, const std::string& prefix,
                              int timeoutMs = 30000) {
  int number = 0;
  WaitUntil(
      [&] {
        const std::string text = ReadFile(file.string());
        const std::size_t at = text.find(prefix);
        if (at == std::string::npos) return false;
        number = std::atoi(text.c_str() + at + prefix.size());
        return number > 0;
      },
      timeoutMs);
  return number;
}

// Live processes whose command line is exactly these arguments.
inline std::vector<pid_t> ProcessesWithCommandLine(const std::vector<std::string>& args) {
  std::string wanted;
  for (const std::string& arg : args)
    wanted += arg + '\0';
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile((entry.path() / "cmdline").string()) == wanted &&
        ReadFile((entry.path() / "status").string()).find("State:\tZ") == std::string::npos)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

} // namespace testing_support
