// The channel library loader that the Agent and every plug-in compile in. Both resolve the same
// library file the same way, so inside the Agent's process they share one loaded instance: the
// tunnel the Agent binds is the one the plug-ins' managers write through.
#pragma once

#include "platform/module.h"
#include "runtime/exceptions.h"
#include "solvanta/channels.h"

#include <string>

namespace pylox {

// Installation keys under which "TargetDir_x86" names the folder of the channel library; an
// "OEM.ini" beside the host program may replace them (section "PATHS", keys "Key32", "Key64").
inline constexpr const char* SDK_KEY32 =
    "\\SOFTWARE\\Wow6432Node\\Ostrel Software\\Setups\\Solvanta\\Pylox";
inline constexpr const char* SDK_KEY64 = "\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox";
// Appended to both keys while a debugger is attached: a developer's machine points to its build.
inline constexpr const char* SDK_DEBUG_SUFFIX = "\\Dev";
inline constexpr const char* SDK_TARGET_DIR_VALUE = "TargetDir_x86";
inline constexpr const char* SDK_OEM_FILE = "OEM.ini";

// The loaded channel library and its seven entry points. All are null while nothing is loaded.
struct TChannelLibrary {
  platform::TModuleHandle Handle = nullptr;
  decltype(&::VirtualChannelSetTunnel) VirtualChannelSetTunnel = nullptr;
  decltype(&::VirtualChannelInit) VirtualChannelInit = nullptr;
  decltype(&::VirtualChannelFinish) VirtualChannelFinish = nullptr;
  decltype(&::VirtualChannelOpen) VirtualChannelOpen = nullptr;
  decltype(&::VirtualChannelClose) VirtualChannelClose = nullptr;
  decltype(&::VirtualChannelRead) VirtualChannelRead = nullptr;
  decltype(&::VirtualChannelWrite) VirtualChannelWrite = nullptr;
};

// A channel library was found and loaded but lacks one of the seven exports.
class EChannelLibrary : public tolvik::Exception {
public:
  using tolvik::Exception::Exception;
  std::string ClassName() const override { return "EChannelLibrary"; }
};

// Folder of the host program, with a trailing path delimiter.
std::string GetHostDir();

// Folder the channel library is loaded from, with a trailing path delimiter; empty when the
// installation key exists without "TargetDir_x86" (the library is then loaded by its bare file
// name through the system's search order). Without an installation key: the host's folder.
std::string GetChannelLibraryDir();

// Loads and binds the channel library unless it is already bound. A library that cannot be found
// or loaded leaves everything unbound without an error (the reason is logged). A library without
// one of the seven exports is freed again and EChannelLibrary is raised, naming the export.
void LoadChannelLibrary();

// The binding of this module (each module that compiles the loader in has its own binding to the
// one shared instance).
const TChannelLibrary& ChannelLibrary();
bool ChannelLibraryLoaded();

// Releases this module's reference to the library and clears the binding (program exit, tests).
void UnloadChannelLibrary();

} // namespace pylox
