#include "platform/command_line.h"

#include "platform/win32/wide.h"

#include <shellapi.h>

namespace platform {

// The arguments as the program's own start-up splits them, joined by single spaces: the same
// command typed with other quoting gives the same text.
std::string ProcessCommandLine() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return win32::Narrow(::GetCommandLineW());
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += win32::Narrow(args[i]);
  }
  ::LocalFree(args);
  return text;
}

} // namespace platform
