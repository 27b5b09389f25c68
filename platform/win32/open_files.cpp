#include "platform/open_files.h"

namespace platform {

// Kernel handles have no per-process limit of this kind on Windows.
std::size_t RaiseOpenFileLimit() {
  return 0;
}

} // namespace platform
