// "LocalServer.ini", the one settings file the Agent and its plug-ins share: folder "Solvanta" of
// the user's roaming configuration folder. Each side keeps its own sections in it; every change is
// a read-modify-write of the whole file under a lock that all writers of the file take, so two
// writers at once never lose each other's sections, and the file is replaced in one step, so a
// reader never sees half of it. The Agent and every plug-in compile this in beside the loader.
#pragma once

#include "platform/ini.h"

#include <functional>
#include <string>

namespace pylox {

// Name of the process lock every writer of LocalServer.ini holds around its read-modify-write.
inline constexpr const char* LOCAL_SERVER_INI_LOCK = "Solvanta_LocalServer_ini";

// <application data>/Solvanta/LocalServer.ini; the folder is made when missing (raises when it
// cannot be).
std::string GetCfgfileName();

// The whole file; a missing file reads as empty. Raises when it exists but cannot be read.
void LoadLocalServerIni(platform::TIniFile& ini);

// Loads the file under the writers' lock, lets change edit it, and replaces the file with the
// result. Raises when the lock cannot be had within 30 seconds or the file cannot be written.
void UpdateLocalServerIni(const std::function<void(platform::TIniFile&)>& change);

} // namespace pylox
