// The print plug-in's module entry on Windows: DllMain binds the channel library when the DLL is
// loaded (the exports themselves are print/plugin_exports.cpp, the same as on Linux).
#include "print/plugin_module.h"
#include "runtime/log.h"

#include <windows.h>

#include <exception>
#include <string>

namespace {

HINSTANCE GModule = nullptr;

// A library that lacks one of its exports makes this DLL fail to load, with the system's text for
// the last error; one that cannot be found leaves it unbound.
bool BindChannelLibrary() {
  try {
    solvanta::print::BindPluginChannelLibrary();
    return true;
  } catch (const std::exception& e) {
    tolvik::LogError(std::string("Solvanta.Channels.Print: loading the channel library: ") +
                     e.what());
  } catch (...) {
    tolvik::LogException("Solvanta.Channels.Print: loading the channel library: ");
  }
  ::SetLastError(ERROR_PROC_NOT_FOUND);
  return false;
}

} // namespace

namespace solvanta::print::win32 {

// The module's instance, which owns the setup dialog's window class and template.
HINSTANCE PluginInstance() {
  return GModule;
}

} // namespace solvanta::print::win32

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    GModule = instance;
    ::DisableThreadLibraryCalls(instance);
    return BindChannelLibrary() ? TRUE : FALSE;
  }
  // At process end the other threads are gone already (reserved non-null): nothing is shut down
  // that could wait for them. On a FreeLibrary the log is closed.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) solvanta::print::UnloadPlugin();
  return TRUE;
}
