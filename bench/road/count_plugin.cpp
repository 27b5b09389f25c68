// A plug-in for the throughput benchmark of the whole road: it serves the channel "count", adds
// up the bytes of every data packet it receives there and, asked with the packet "count?",
// answers "<bytes> <cpu ns>" on the same channel: the bytes and the CPU time its data callback
// took since the previous question, after which both start again from zero. Packets of one
// channel arrive in order, so the answer counts everything written before the question.
#include "sdk/channel_library.h"
#include "solvanta/plugin.h"

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char kQuestion[] = "count?";

std::mutex GLock;
std::vector<VC_HANDLE> GManagers;
std::vector<std::pair<VC_HANDLE, std::int32_t>> GChannels;
// Only the connection's delivery thread touches these, one packet at a time; the lock is for
// the rare packet of another connection.
std::mutex GCountLock;
std::uint64_t GBytes = 0;
std::uint64_t GCpuNs = 0;

std::uint64_t ThreadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

__attribute__((constructor)) void ModuleInit() {
  try {
    pylox::LoadChannelLibrary();
  } catch (...) {
  }
}

std::int32_t SOLVANTA_STDCALL OnData(VC_HANDLE mgr, std::int32_t handle, std::int32_t,
                                     const void* buffer, std::int32_t length, std::int32_t,
                                     std::int32_t) {
  const std::uint64_t start = ThreadCpuNs();
  std::lock_guard lock(GCountLock);
  if (length == static_cast<std::int32_t>(sizeof kQuestion - 1) &&
      std::memcmp(buffer, kQuestion, sizeof kQuestion - 1) == 0) {
    char answer[64];
    const int n =
        std::snprintf(answer, sizeof answer, "%llu %llu", static_cast<unsigned long long>(GBytes),
                      static_cast<unsigned long long>(GCpuNs));
    GBytes = 0;
    GCpuNs = 0;
    return pylox::ChannelLibrary().VirtualChannelWrite(mgr, handle, answer, n);
  }
  if (length > 0) GBytes += static_cast<std::uint64_t>(length);
  GCpuNs += ThreadCpuNs() - start;
  return 0;
}

std::int32_t SOLVANTA_STDCALL OnEvent(VC_HANDLE mgr, std::int32_t handle, std::int32_t event,
                                      const void*, std::int32_t) {
  // A manager whose browser left is finished with its channel.
  if (event == VC_EVENT_DISCONNECTED && handle == 0) {
    const pylox::TChannelLibrary& library = pylox::ChannelLibrary();
    std::lock_guard lock(GLock);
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
  const std::u16string list = u"count";
  if (static_cast<int32_t>(list.size()) > *buffSize) {
    *buffSize = static_cast<int32_t>(list.size());
    return SOLVANTA_PLUGIN_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i <= list.size(); ++i)
    channelList[i] = list.c_str()[i];
  return static_cast<int32_t>(list.size());
}

SOLVANTA_EXPORT void SOLVANTA_STDCALL Init(void) {
  const pylox::TChannelLibrary& library = pylox::ChannelLibrary();
  if (library.Handle == nullptr) return;
  std::lock_guard lock(GLock);
  VC_HANDLE mgr = 0;
  const std::string pid = std::to_string(::getpid());
  const std::u16string sourceId(pid.begin(), pid.end());
  library.VirtualChannelInit(&mgr, 0, OnEvent, sourceId.c_str(), nullptr);
  GManagers.push_back(mgr);
  GChannels.emplace_back(mgr, library.VirtualChannelOpen(mgr, u"count", OnData));
}

SOLVANTA_EXPORT void SOLVANTA_STDCALL Finish(void) {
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
