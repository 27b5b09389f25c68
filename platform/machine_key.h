// Whether a machine-wide settings key exists (the registry on Windows), apart from its values: a
// key may be present without the value a caller looks for, and callers tell the two apart.
#pragma once

#include <string>

namespace platform {

// True when the key keyPath exists in the machine settings (see platform/registry.h for how key
// paths are written and compared).
bool MachineKeyExists(const std::string& keyPath);

} // namespace platform
