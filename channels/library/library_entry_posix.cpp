// Entry points of the shared object: the loader runs these when it loads and unloads the library.
#include "channels/library/library_main.h"

namespace {

__attribute__((constructor)) void OnLoad() {
  pylox::LibraryLoad();
}

// This also runs when a process ends without unloading the library, after the C runtime has
// destroyed static objects: what the unload uses is never destroyed.
__attribute__((destructor)) void OnUnload() {
  pylox::LibraryUnload();
}

} // namespace
