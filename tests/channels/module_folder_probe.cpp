// Loaded by the tests to ask GetModuleFolder from inside a shared object.
#include "channels/common.h"

#include <string>

extern "C" const char* ProbeModuleFolder() {
  static const std::string folder = pylox::GetModuleFolder();
  return folder.c_str();
}
