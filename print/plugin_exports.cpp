// The print plug-in's exports, the same on Linux and Windows: the functions of the plug-in contract
// (the six of every plug-in and the optional job reports), and what the module entry of each
// system (print/cups/plugin_module.cpp, print/win32/plugin_exports_win32.cpp) calls when the module
// is loaded and unloaded. The setup window is the system's own (plugin_module.h).
#include "print/active_printer.h"
#include "print/job_folder.h"
#include "print/plugin_main.h"
#include "print/plugin_module.h"
#include "print/print_jobs.h"
#include "runtime/log.h"
#include "runtime/log_config.h"
#include "runtime/unicode.h"
#include "sdk/channel_library.h"
#include "solvanta/plugin.h"

#include <cstring>
#include <string>

using namespace solvanta::print;

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print";
constexpr char16_t kFriendlyName[] = u"Printer";

bool GLoggingStarted = false;

// The in-process component that prints XPS and PDF files; asking it for its last error makes it.
bool FilePrinterAvailable() {
  try {
    PrintState()->Backend().FilePrinter().LastError();
    return true;
  } catch (...) {
    tolvik::LogException("INIT: Try to Load XPS_FILE_PRINTER_DLL: ");
    return false;
  }
}

} // namespace

namespace solvanta::print {

void StartPluginLogging() {
  // The log settings are Pylox.ini, as for the channel library.
  tolvik::ConfigureLogging("Pylox");
  GLoggingStarted = true;
}

void BindPluginChannelLibrary() {
  pylox::LoadChannelLibrary();
  const pylox::TChannelLibrary& library = pylox::ChannelLibrary();
  TPluginChannelApi api;
  api.VirtualChannelInit = library.VirtualChannelInit;
  api.VirtualChannelFinish = library.VirtualChannelFinish;
  api.VirtualChannelOpen = library.VirtualChannelOpen;
  api.VirtualChannelClose = library.VirtualChannelClose;
  api.VirtualChannelWrite = library.VirtualChannelWrite;
  BindChannelApi(api);
}

void UnloadPlugin() {
  if (GLoggingStarted) tolvik::ShutdownLogging();
}

} // namespace solvanta::print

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
    auto scope = tolvik::LogNamedScope(kUnit, "Setup");
    switch (RunSetupWindow()) {
    case TSetupWindowResult::Closed:
      return SOLVANTA_TRUE;
    case TSetupWindowResult::AlreadyOpen:
      tolvik::LogMessage("TPrintSetup is Opened. Exit.");
      return SOLVANTA_FALSE;
    case TSetupWindowResult::Unavailable:
      return SOLVANTA_FALSE;
    }
    return SOLVANTA_FALSE;
  } catch (...) {
    tolvik::LogException("Setup: ");
    return SOLVANTA_FALSE;
  }
}

SOLVANTA_EXPORT void SOLVANTA_STDCALL Init(void) {
  try {
    StartPluginLogging();
    auto scope = tolvik::LogNamedScope(kUnit, "Init");
    // What the plug-in holds while it runs, with the printing back-end of this system; Finish
    // frees it.
    if (CurrentPrintState() == nullptr) StartPrintState();
    if (FilePrinterAvailable()) {
      tolvik::LogMessage("INIT: XPS_FILE_PRINTER_DLL Loaded!");
    } else {
      tolvik::LogWarning("INIT: XPS_FILE_PRINTER_DLL not found");
    }
    try {
      // The private folder of job documents, made now so that a crashed run's leftovers go now.
      JobFolder();
    } catch (const std::exception& e) {
      // Jobs that need a document file fail with the reason when they begin.
      tolvik::LogError(std::string("Init: no folder for job documents: ") + e.what());
    }
    try {
      tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
      LoadGlbActivePrinter();
    } catch (...) {
      // The channel still opens: the requests that need a printer report the failure.
      tolvik::LogException("Init: LoadGlbActivePrinter: ");
    }
    OpenSupportedChannels();
  } catch (...) {
    tolvik::LogException("Init: ");
  }
}

SOLVANTA_EXPORT void SOLVANTA_STDCALL SetJobReportProc(TJobReportProc proc) {
  SetJobReporter(proc);
}

SOLVANTA_EXPORT void SOLVANTA_STDCALL Finish(void) {
  try {
    auto scope = tolvik::LogNamedScope(kUnit, "Finish");
    // The dialog's requests have no channel to be answered on any more.
    if (const auto state = CurrentPrintState()) state->Backend().CancelPrintDialog();
    CloseSupportedChannels();
    // Jobs nobody can end or abort any more, with their documents and the folder.
    PrinterAbortAll();
    // What the run opened and reported goes with it: the next Init starts anew.
    EndPluginRun();
  } catch (...) {
    tolvik::LogException("Finish: ");
  }
}

} // extern "C"
