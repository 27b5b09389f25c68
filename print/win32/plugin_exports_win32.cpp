// The print plug-in's exports on Windows: the six functions of the plug-in contract, and DllMain,
// which binds the channel library when the DLL is loaded. The same contract as the Linux module's
// exports; what differs is the module entry and the setup window, which on Windows has no Qt.
#include "print/active_printer.h"
#include "print/job_folder.h"
#include "print/plugin_main.h"
#include "print/print_jobs.h"
#include "runtime/log.h"
#include "runtime/log_config.h"
#include "runtime/unicode.h"
#include "sdk/channel_library.h"
#include "solvanta/plugin.h"

#include <windows.h>

#include <cstring>
#include <string>

using namespace solvanta::print;

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print";
constexpr char16_t kFriendlyName[] = u"Printer";
// The window class of the printer setup window.
constexpr wchar_t kSetupWindowClass[] = L"FMTPrintSetup";

bool GLoggingStarted = false;

void StartLogging() {
  tolvik::ConfigureLogging("Pylox");
  GLoggingStarted = true;
}

bool FilePrinterAvailable() {
  try {
    PrintState()->Backend().FilePrinter().LastError();
    return true;
  } catch (...) {
    tolvik::LogException("INIT: Try to Load XPS_FILE_PRINTER_DLL: ");
    return false;
  }
}

// Binds the channel library. A library that lacks one of its exports makes this DLL fail to load,
// with the system's text for the last error; one that cannot be found leaves it unbound.
bool BindChannelLibrary() {
  try {
    pylox::LoadChannelLibrary();
  } catch (const std::exception& e) {
    tolvik::LogError(std::string("Solvanta.Channels.Print: loading the channel library: ") +
                     e.what());
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  const pylox::TChannelLibrary& library = pylox::ChannelLibrary();
  TPluginChannelApi api;
  api.VirtualChannelInit = library.VirtualChannelInit;
  api.VirtualChannelFinish = library.VirtualChannelFinish;
  api.VirtualChannelOpen = library.VirtualChannelOpen;
  api.VirtualChannelClose = library.VirtualChannelClose;
  api.VirtualChannelWrite = library.VirtualChannelWrite;
  BindChannelApi(api);
  return true;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    ::DisableThreadLibraryCalls(instance);
    return BindChannelLibrary() ? TRUE : FALSE;
  }
  // At process end the other threads are gone already (reserved non-null): nothing is shut down
  // that could wait for them. On a FreeLibrary the log is closed.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr && GLoggingStarted)
    tolvik::ShutdownLogging();
  return TRUE;
}

extern "C" {

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL SupportedChannels(solvanta_char16* channelList,
                                                           int32_t* buffSize) {
  try {
    std::u16string names;
    for (const std::string& name : SupportedChannelList()) {
      if (!names.empty()) names += u';';
      names += tolvik::Utf8ToUtf16(name);
    }
    const auto length = static_cast<int32_t>(names.size());
    if (buffSize == nullptr) return 0;
    if (channelList == nullptr || length > *buffSize) {
      *buffSize = length;
      return SOLVANTA_PLUGIN_BUFFER_TOO_SMALL;
    }
    std::memcpy(channelList, names.c_str(), (names.size() + 1) * sizeof(char16_t));
    return length;
  } catch (...) {
    tolvik::LogException("SupportedChannels: ");
    return 0;
  }
}

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL GetName(solvanta_char16* ABuffer) {
  if (ABuffer == nullptr) return 0;
  std::memcpy(ABuffer, kFriendlyName, sizeof kFriendlyName);
  return static_cast<int32_t>(std::char_traits<char16_t>::length(kFriendlyName));
}

SOLVANTA_EXPORT SOLVANTA_BOOL SOLVANTA_STDCALL IsMainSetup(void) {
  return SOLVANTA_TRUE;
}

SOLVANTA_EXPORT SOLVANTA_BOOL SOLVANTA_STDCALL Setup(void) {
  try {
    StartLogging();
    auto scope = tolvik::LogNamedScope(kUnit, "Setup");
    if (HWND open = ::FindWindowW(kSetupWindowClass, nullptr)) {
      ::SetForegroundWindow(open);
      tolvik::LogMessage("TPrintSetup is Opened. Exit.");
      return SOLVANTA_FALSE;
    }
    // The printer setup window has no Windows build yet: the choice of printers is made in
    // LocalServer.ini until it has.
    tolvik::LogError("Setup: the printer setup window is not available in this build");
    return SOLVANTA_FALSE;
  } catch (...) {
    tolvik::LogException("Setup: ");
    return SOLVANTA_FALSE;
  }
}

SOLVANTA_EXPORT void SOLVANTA_STDCALL Init(void) {
  try {
    StartLogging();
    auto scope = tolvik::LogNamedScope(kUnit, "Init");
    if (CurrentPrintState() == nullptr) StartPrintState();
    if (FilePrinterAvailable()) {
      tolvik::LogMessage("INIT: XPS_FILE_PRINTER_DLL Loaded!");
    } else {
      tolvik::LogWarning("INIT: XPS_FILE_PRINTER_DLL not found");
    }
    try {
      JobFolder();
    } catch (const std::exception& e) {
      tolvik::LogError(std::string("Init: no folder for job documents: ") + e.what());
    }
    try {
      tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
      LoadGlbActivePrinter();
    } catch (...) {
      tolvik::LogException("Init: LoadGlbActivePrinter: ");
    }
    OpenSupportedChannels();
  } catch (...) {
    tolvik::LogException("Init: ");
  }
}

SOLVANTA_EXPORT void SOLVANTA_STDCALL Finish(void) {
  try {
    auto scope = tolvik::LogNamedScope(kUnit, "Finish");
    if (const auto state = CurrentPrintState()) state->Backend().CancelPrintDialog();
    CloseSupportedChannels();
    PrinterAbortAll();
  } catch (...) {
    tolvik::LogException("Finish: ");
  }
}

} // extern "C"
