// Entry point of Solvanta.Channels.dll.
//
// DllMain runs under the loader lock, and a thread that ends needs that lock to leave. Unloading
// the library would have to wait for its own threads (the connector check thread, the RPC
// servers' readers, the task pool) and could not: the wait would never end. So the library pins
// itself when it is loaded; a FreeLibrary of its callers leaves it in place, its threads keep
// their code, and it goes with the process.
//
// When the process ends, Windows has already ended every other thread when DLL_PROCESS_DETACH
// arrives, possibly in the middle of holding one of our locks, so nothing is shut down there:
// whatever waited for those threads or their locks could hang the end of the process. Nothing is
// lost by it: the log writes each line to the file at once, and the kernel closes our mappings,
// events and markers, so the peers see this process gone. The C runtime's exit handlers still
// run after DllMain returns; they are told that the other threads are gone so that none of them
// waits for one.
#include "channels/library/library_main.h"
#include "runtime/thread_end.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  // A pinned library is only detached when the process ends (reserved is then non-null).
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) tolvik::OtherThreadsGone();
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&DllMain), &pinned);
    pylox::LibraryLoad();
  }
  return TRUE;
}
