/*
 * Finds the channel library's folder, loads the library and binds its entry points into GLibrary.
 * LoadChannelLibrary asks GetChannelLibraryDir for the folder, fills a local copy and publishes it
 * only when complete. Loading and unloading exclude each other through GLoadLock; the accessors
 * take no lock, so the library must stay loaded while its entry points are in use.
 */
#include "sdk/channel_library.h"

#include "platform/files.h"
#include "platform/ini.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "runtime/log.h"

#include <mutex>

namespace pylox {

namespace {

std::mutex GLoadLock;
TChannelLibrary GLibrary;

std::string WithDelimiter(std::string dir) {
  // An empty folder stays empty; a lone delimiter would name the root instead.
  if (!dir.empty() && dir.back() != PLATFORM_PATH_DELIMITER) dir += PLATFORM_PATH_DELIMITER;
  return dir;
}

// T comes from the field passed in, and nothing checks the export against it: name and field must
// belong together.
template <typename T> void Bind(platform::TModuleHandle handle, const char* name, T& entry) {
  void* symbol = platform::ModuleSymbol(handle, name);
  if (symbol == nullptr) {
    throw EChannelLibrary(tolvik::Format("The channel library has no export %s", name));
  }
  entry = reinterpret_cast<T>(symbol);
}

} // namespace

std::string GetHostDir() {
  const std::string program = platform::ProgramPath();
  const size_t slash = program.rfind(PLATFORM_PATH_DELIMITER);
  return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

std::string GetChannelLibraryDir() {
  std::string key32 = SDK_KEY32;
  std::string key64 = SDK_KEY64;
  std::string suffix;
  // With a debugger attached OEM.ini is not read, and the keys without the suffix are not tried.
  if (platform::IsDebuggerPresent()) {
    suffix = SDK_DEBUG_SUFFIX;
  } else {
    const std::string oemFile = GetHostDir() + SDK_OEM_FILE;
    if (platform::FileFacts(oemFile).Exists) {
      platform::TIniFile oem;
      if (oem.LoadFile(oemFile.c_str()) >= 0) {
        key32 = oem.GetValue("PATHS", "Key32", SDK_KEY32);
        key64 = oem.GetValue("PATHS", "Key64", SDK_KEY64);
      }
    }
  }
  std::string key = key32 + suffix;
  if (!platform::MachineKeyExists(key)) {
    key = key64 + suffix;
    if (!platform::MachineKeyExists(key)) return GetHostDir();
  }
  // The first key that exists decides: if it has no folder value, the other key is not consulted.
  std::optional<std::string> target = platform::ReadMachineSetting(key, SDK_TARGET_DIR_VALUE);
  return target ? WithDelimiter(*target) : std::string();
}

void LoadChannelLibrary() {
  std::lock_guard lock(GLoadLock);
  // A failed load leaves the handle null, so the next call tries again.
  if (GLibrary.Handle != nullptr) return;
  const std::string file = GetChannelLibraryDir() + PLATFORM_CHANNEL_LIBRARY;
  platform::TModuleHandle handle = platform::LoadModule(file);
  if (handle == nullptr) {
    tolvik::LogWarning("Cannot load the channel library " + file + ": " +
                       platform::LastModuleError());
    return;
  }
  TChannelLibrary library;
  library.Handle = handle;
  try {
    Bind(handle, "VirtualChannelSetTunnel", library.VirtualChannelSetTunnel);
    Bind(handle, "VirtualChannelInit", library.VirtualChannelInit);
    Bind(handle, "VirtualChannelFinish", library.VirtualChannelFinish);
    Bind(handle, "VirtualChannelOpen", library.VirtualChannelOpen);
    Bind(handle, "VirtualChannelClose", library.VirtualChannelClose);
    Bind(handle, "VirtualChannelRead", library.VirtualChannelRead);
    Bind(handle, "VirtualChannelWrite", library.VirtualChannelWrite);
  } catch (...) {
    platform::FreeModule(handle);
    throw;
  }
  GLibrary = library;
}

const TChannelLibrary& ChannelLibrary() {
  return GLibrary;
}

bool ChannelLibraryLoaded() {
  return GLibrary.Handle != nullptr;
}

void UnloadChannelLibrary() {
  std::lock_guard lock(GLoadLock);
  platform::TModuleHandle handle = GLibrary.Handle;
  // Cleared before the module is freed, so the binding does not outlive the code it points to.
  GLibrary = TChannelLibrary{};
  platform::FreeModule(handle);
}

} // namespace pylox
