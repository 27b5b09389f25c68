// printf-style formatting used by every log text. Hexadecimal conversions (%x, %.8x) print upper
// case, as all the system's traces and reports show them.
#pragma once

#include <cstdarg>
#include <string>

namespace tolvik {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

} // namespace tolvik
