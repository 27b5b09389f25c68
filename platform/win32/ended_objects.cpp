#include "platform/ended_objects.h"

namespace platform {

// The system frees a named object with its last handle, also when its holder is killed.
std::size_t RemoveObjectsOfEndedProcesses() {
  return 0;
}

} // namespace platform
