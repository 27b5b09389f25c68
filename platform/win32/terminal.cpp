#include "platform/terminal.h"

#include "platform/win32/wide.h"

namespace platform {

// A console answers GetConsoleMode; a file, a pipe and the NUL device (which _isatty takes for a
// terminal, being a character device) do not.
bool StandardOutputIsTerminal() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode) != 0;
}

} // namespace platform
