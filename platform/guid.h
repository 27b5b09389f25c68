// Globally unique identifiers.
#pragma once

#include <string>

namespace platform {

// A new random GUID in registry form: upper-case hexadecimal with braces and hyphens,
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string NewGuidString();

} // namespace platform
