/*
 * Rewrites a printf format so its hexadecimal conversions print upper case, then runs vsnprintf
 * into a stack buffer, with a second pass into an exactly sized string when the result is longer.
 */
#include "runtime/format.h"

#include <cstdio>
#include <cstring>

namespace tolvik {

namespace {
// Copies the format, turning every %x conversion into %X; flags, width, precision and length
// modifiers are kept.
void UpperHex(const char* format, std::string& out) {
  out.assign(format);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '%') continue;
    size_t j = i + 1;
    // In "%%x" the pair is a literal percent sign, so the x after it stays lower case.
    if (j < out.size() && out[j] == '%') {
      i = j;
      continue;
    }
    while (j < out.size() && std::strchr("-+ #0123456789.*hljztL", out[j]) != nullptr)
      ++j;
    if (j < out.size() && out[j] == 'x') out[j] = 'X';
    i = j;
  }
}
} // namespace

std::string FormatV(const char* format, va_list args) {
  thread_local std::string fmt;
  UpperHex(format, fmt);
  char stack[512];
  // vsnprintf uses up its va_list, so the first pass gets a copy and args stays fresh for the
  // second.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stack, sizeof stack, fmt.c_str(), copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof stack) return std::string(stack, static_cast<size_t>(n));
  std::string result(static_cast<size_t>(n), '\0');
  std::vsnprintf(result.data(), result.size() + 1, fmt.c_str(), args);
  return result;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = FormatV(format, args);
  va_end(args);
  return result;
}

} // namespace tolvik
