#include "platform/guid.h"

#include "platform/win32/wide.h"

#include <objbase.h>

#include <stdexcept>

namespace platform {

std::string NewGuidString() {
  GUID guid{};
  if (FAILED(::CoCreateGuid(&guid))) throw std::runtime_error("CoCreateGuid failed");
  // StringFromGUID2 writes the registry form: braces, hyphens, upper-case digits.
  wchar_t text[40] = {};
  if (::StringFromGUID2(guid, text, 40) == 0) throw std::runtime_error("StringFromGUID2 failed");
  return win32::Narrow(text);
}

} // namespace platform
