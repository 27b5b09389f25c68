// Names of the objects the platform tests make: unique per process and call, so that tests running
// at the same time never share an object.
#pragma once

#include "platform/process.h"

#include <atomic>
#include <string>

namespace platformtest {

inline std::string UniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return "ptest_" + std::to_string(platform::CurrentProcessId()) + "_" + std::to_string(counter++) +
         "_" + base;
}

} // namespace platformtest
