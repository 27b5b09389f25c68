// Loading shared objects by path and finding ones the process has already loaded.
#pragma once

#include <string>

namespace platform {

using TModuleHandle = void*;

// Loads the shared object at path; null when it cannot be loaded (the reason is in
// LastModuleError).
TModuleHandle LoadModule(const std::string& path);
// The module whose file name (without folder) is fileName, if the process has loaded it already;
// never loads anything. Null when it is not loaded.
TModuleHandle FindLoadedModule(const std::string& fileName);
void* ModuleSymbol(TModuleHandle module, const char* name);
void FreeModule(TModuleHandle module);
std::string LastModuleError();

} // namespace platform
