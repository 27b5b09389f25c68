// A channel plug-in for the tests, built in several variants (see CMakeLists.txt). It loads the
// channel library with the same loader the Agent uses, opens its channels in Init and answers
// every data packet with the same bytes on the same channel (after holding it, when asked). Init and Finish are noted, one line
// each, in the file named by $SOLVANTA_TEST_PLUGIN_LOG.
#include "sdk/channel_library.h"
#include "solvanta/plugin.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifndef PLUGIN_NAME
#define PLUGIN_NAME "echo"
#endif
#ifdef PLUGIN_PRINT_AND_SCAN
#define PLUGIN_CHANNELS u"print;scan"
#endif
#ifndef PLUGIN_CHANNELS
#define PLUGIN_CHANNELS u"echo"
#endif

namespace {

std::mutex GLock;
std::vector<VC_HANDLE> GManagers;
std::vector<std::pair<VC_HANDLE, std::int32_t>> GChannels;

void Note(const char* what) {
  const char* path = std::getenv("SOLVANTA_TEST_PLUGIN_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", PLUGIN_NAME, what);
    std::fclose(f);
  }
}

__attribute__((constructor)) void ModuleInit() {
  try {
    pylox::LoadChannelLibrary();
  } catch (...) {
    Note("no channel library");
  }
}

// The data "hold" is kept until the file named by $SOLVANTA_TEST_PLUGIN_RELEASE exists (at most
// 30 s): a plug-in busy with one packet.
void HoldWhenAsked(const void* buffer, std::int32_t length) {
  const char* release = std::getenv("SOLVANTA_TEST_PLUGIN_RELEASE");
  if (release == nullptr || length != 4 || std::memcmp(buffer, "hold", 4) != 0) return;
  for (int i = 0; i < 3000 && ::access(release, F_OK) != 0; ++i)
    ::usleep(10000);
}

[[maybe_unused]] std::int32_t SOLVANTA_STDCALL OnData(VC_HANDLE mgr, std::int32_t handle,
                                                      std::int32_t, const void* buffer,
                                                      std::int32_t length, std::int32_t,
                                                      std::int32_t) {
  HoldWhenAsked(buffer, length);
  return pylox::ChannelLibrary().VirtualChannelWrite(mgr, handle, buffer, length);
}

std::int32_t SOLVANTA_STDCALL OnEvent(VC_HANDLE mgr, std::int32_t handle, std::int32_t event,
                                      const void* buffer, std::int32_t length);

// A manager of this process with one channel per name; the caller holds GLock.
[[maybe_unused]] void OpenManager(const std::vector<std::u16string>& names) {
  const pylox::TChannelLibrary& library = pylox::ChannelLibrary();
  VC_HANDLE mgr = 0;
  const std::string pid = std::to_string(::getpid());
  const std::u16string sourceId(pid.begin(), pid.end());
  library.VirtualChannelInit(&mgr, 0, OnEvent, sourceId.c_str(), nullptr);
  GManagers.push_back(mgr);
  for (const std::u16string& name : names)
    GChannels.emplace_back(mgr, library.VirtualChannelOpen(mgr, name.c_str(), OnData));
}

// A further instance is a manager of its own with a channel of the requested name, as the print
// plug-in makes one; a manager whose browser left is finished with its channels.
[[maybe_unused]] std::int32_t SOLVANTA_STDCALL OnEvent(VC_HANDLE mgr, std::int32_t handle,
                                                       std::int32_t event, const void* buffer,
                                                       std::int32_t length) {
  if (event == VC_EVENT_INSTANCE_REQUESTED && handle != 0) {
    const std::string name(static_cast<const char*>(buffer), static_cast<size_t>(length));
    std::lock_guard lock(GLock);
    OpenManager({std::u16string(name.begin(), name.end())});
    Note("instance");
  } else if (event == VC_EVENT_DISCONNECTED && handle == 0) {
    const pylox::TChannelLibrary& library = pylox::ChannelLibrary();
    std::lock_guard lock(GLock);
    Note("disconnected");
    std::erase_if(GChannels, [&](const std::pair<VC_HANDLE, std::int32_t>& channel) {
      if (channel.first != mgr) return false;
      library.VirtualChannelClose(mgr, channel.second);
      return true;
    });
    std::erase(GManagers, mgr);
    library.VirtualChannelFinish(mgr);
  }
  return 0;
}

} // namespace

extern "C" {

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL SupportedChannels(solvanta_char16* channelList,
                                                           int32_t* buffSize) {
#ifdef PLUGIN_LIST_TOO_LONG
  *buffSize = SOLVANTA_PLUGIN_BUFFER_CHARS + 1;
  (void)channelList;
  return SOLVANTA_PLUGIN_BUFFER_TOO_SMALL;
#else
  const std::u16string list = PLUGIN_CHANNELS;
  if (static_cast<int32_t>(list.size()) > *buffSize) {
    *buffSize = static_cast<int32_t>(list.size());
    return SOLVANTA_PLUGIN_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i <= list.size(); ++i)
    channelList[i] = list.c_str()[i];
  return static_cast<int32_t>(list.size());
#endif
}

#ifndef PLUGIN_WITHOUT_INIT
SOLVANTA_EXPORT void SOLVANTA_STDCALL Init(void) {
  Note("Init");
  const pylox::TChannelLibrary& library = pylox::ChannelLibrary();
  if (library.Handle == nullptr) return;
  std::lock_guard lock(GLock);
  std::vector<std::u16string> names;
  const std::u16string list = PLUGIN_CHANNELS;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(u';', start);
    if (end == std::u16string::npos) end = list.size();
    names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  OpenManager(names);
}
#endif

SOLVANTA_EXPORT void SOLVANTA_STDCALL Finish(void) {
  Note("Finish");
  const pylox::TChannelLibrary& library = pylox::ChannelLibrary();
  if (library.Handle == nullptr) return;
  std::lock_guard lock(GLock);
  for (auto& [mgr, handle] : GChannels)
    library.VirtualChannelClose(mgr, handle);
  GChannels.clear();
  for (VC_HANDLE mgr : GManagers)
    library.VirtualChannelFinish(mgr);
  GManagers.clear();
}

} // extern "C"
