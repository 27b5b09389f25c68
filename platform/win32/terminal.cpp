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

int TerminalColumns() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetConsoleScreenBufferInfo(out, &info) == 0)
    return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void UseUtf8Terminal() {
  ::SetConsoleOutputCP(CP_UTF8);
}

} // namespace platform
