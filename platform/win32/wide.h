// Text at the Windows API boundary: the system keeps UTF-8 std::string inside and hands UTF-16 to
// the wide (W) calls, so that no path or name depends on the ANSI code page of the machine.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);
// The system's text for an error code (GetLastError), without the trailing line break.
std::string ErrorText(DWORD code);

} // namespace platform::win32
