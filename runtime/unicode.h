// Conversions between the UTF-16 strings of the C interface and the UTF-8 strings used inside.
#pragma once

#include <string>
#include <string_view>

namespace tolvik {

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// Zero-terminated; null gives an empty string.
std::string Utf16ToUtf8(const char16_t* text);
// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

} // namespace tolvik
