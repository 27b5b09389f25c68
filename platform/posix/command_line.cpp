/*
 * Rebuilds the command line as one string from /proc/self/cmdline, turning the NULs between
 * arguments into spaces; an unreadable file gives an empty string.
 */
#include "platform/command_line.h"

#include <fstream>
#include <iterator>

namespace platform {

std::string ProcessCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!raw.empty() && raw.back() == '\0')
    raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

} // namespace platform
