#include "platform/module.h"

#include "platform/win32/wide.h"

namespace platform {

namespace {
thread_local std::string tLastError;
} // namespace

// The system's "cannot find the file" and "bad image" boxes are suppressed for the load: a
// missing plug-in or library is reported to the caller, never to a person in a dialog.
TModuleHandle LoadModule(const std::string& path) {
  DWORD previous = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
  HMODULE handle = ::LoadLibraryW(win32::Widen(path).c_str());
  const DWORD error = ::GetLastError();
  ::SetThreadErrorMode(previous, nullptr);
  if (handle == nullptr) tLastError = win32::ErrorText(error);
  return reinterpret_cast<TModuleHandle>(handle);
}

// GetModuleHandleW does not add a reference: the host keeps the module loaded.
TModuleHandle FindLoadedModule(const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  return reinterpret_cast<TModuleHandle>(::GetModuleHandleW(win32::Widen(fileName).c_str()));
}

void* ModuleSymbol(TModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void FreeModule(TModuleHandle module) {
  if (module != nullptr) ::FreeLibrary(static_cast<HMODULE>(module));
}

std::string LastModuleError() {
  return tLastError;
}

} // namespace platform
