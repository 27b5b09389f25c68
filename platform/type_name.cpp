// Type names come from the compiler's ABI, which is the same on every system we build for (GCC's
// Itanium ABI, also in MinGW-w64), so both backends share this one.
#include "platform/process.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace platform {

std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  // Drop namespaces but keep template arguments intact.
  size_t angle = name.find('<');
  size_t cut = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  if (cut != std::string::npos) name.erase(0, cut + 2);
  return name;
}

} // namespace platform
