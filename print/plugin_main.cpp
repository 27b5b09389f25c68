/*
 * Tracks the managers and channels opened through the bound channel library, and routes its
 * callbacks to the print job code. OpenSupportedChannels makes a manager and opens a channel on
 * it; from then on ChannelEventCallback maintains the two lists and ChannelDataCallback hands
 * arriving bytes to ProcessChannelData. Both lists are guarded by the plug-in lock, while the
 * function table is not, so BindChannelApi has to run before channels are opened. Closing takes
 * entries off the lists first and calls the library afterwards.
 */
#include "print/plugin_main.h"

#include "channels/common.h"
#include "print/print_core.h"
#include "print/print_jobs.h"
#include "runtime/log.h"
#include "runtime/unicode.h"

#include <algorithm>

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Pylox.Plugins.Main";

// Its null initialisers are constants, so it is ready before any load-time code runs, and a table
// bound by the module's load constructor is not reset by later static initialisation.
TPluginChannelApi GApi;
// An entry is found by manager and handle together; a handle alone is not taken as unique.
std::vector<TOpenChannel> GOpenChannels;
std::vector<VC_HANDLE> GManagers;

void AddManager(VC_HANDLE manager) {
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  GManagers.push_back(manager);
}

// A manager of our own: its event 0, reported while VirtualChannelInit runs, puts it in the list.
VC_HANDLE NewManager() {
  VC_HANDLE manager = 0;
  const std::u16string source = tolvik::Utf8ToUtf16(pylox::GetProcessIdString());
  const std::int32_t result =
      GApi.VirtualChannelInit(&manager, 0, ChannelEventCallback, source.c_str(), nullptr);
  if (result != 0) tolvik::LogError(tolvik::Format("VirtualChannelInit failed: %d", result));
  return manager;
}

void OpenPluginChannel(VC_HANDLE manager, const std::string& name) {
  const std::u16string wide = tolvik::Utf8ToUtf16(name);
  // The library is called before the lock is taken, and the lock then covers only the insertion.
  const std::int32_t handle = GApi.VirtualChannelOpen(manager, wide.c_str(), ChannelDataCallback);
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  GOpenChannels.push_back({manager, handle, name, 0});
}

// The manager's connection is gone: its jobs are dropped, its channels closed and the manager
// finished; nobody can reach them any more. The lists change under the plug-in lock, the library
// is called after it (the library allows a manager's own callback to finish it).
void FinishDisconnectedManager(VC_HANDLE manager) {
  auto scope = tolvik::LogNamedScope(kUnit, "FinishDisconnectedManager");
  std::vector<TOpenChannel> channels;
  {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    const auto known = std::find(GManagers.begin(), GManagers.end(), manager);
    // Being listed is the claim to finish a manager. A repeated disconnect, or one that comes
    // after CloseSupportedChannels took the list, finds nothing and returns, so the manager is not
    // finished twice.
    if (known == GManagers.end()) return;
    GManagers.erase(known);
    for (auto it = GOpenChannels.begin(); it != GOpenChannels.end();) {
      if (it->ChannelMgr == manager) {
        // Copied before the erase, because the close calls after the lock still need the handle.
        // erase returns the next element, so the iterator advances only in the other branch.
        channels.push_back(*it);
        it = GOpenChannels.erase(it);
      } else {
        ++it;
      }
    }
    // Runs in the same locked section as the removal, so no other holder of the lock comes between
    // the two steps.
    PrinterAbortAllByManager(manager);
  }
  tolvik::LogMessage(tolvik::Format("Manager %u disconnected: %u channel(s) closed",
                                    static_cast<unsigned>(manager),
                                    static_cast<unsigned>(channels.size())));
  for (const TOpenChannel& channel : channels)
    GApi.VirtualChannelClose(manager, channel.ChannelHandle);
  GApi.VirtualChannelFinish(manager);
}

} // namespace

void BindChannelApi(const TPluginChannelApi& api) {
  GApi = api;
}

const TPluginChannelApi& ChannelApi() {
  return GApi;
}

tolvik::TMyCriticalSection& PluginLock() {
  // Built on the first call, which the language makes thread-safe, so it does not depend on the
  // initialisation order of other source files.
  static tolvik::TMyCriticalSection lock;
  return lock;
}

const std::vector<std::string>& SupportedChannelList() {
  static const std::vector<std::string> list{"print"};
  return list;
}

std::vector<TOpenChannel> OpenChannelList() {
  // The copy is made under the lock, so a caller can walk it and call the library without holding
  // the lock.
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  return GOpenChannels;
}

std::vector<VC_HANDLE> ChannelManagerList() {
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  return GManagers;
}

void OpenSupportedChannels() {
  // NewManager and OpenPluginChannel call through the table unchecked, so this test keeps them
  // from calling a null pointer.
  if (!GApi.Bound()) {
    tolvik::LogError("OpenSupportedChannels: the channel library is not loaded; no channel is "
                     "opened");
    return;
  }
  const VC_HANDLE manager = NewManager();
  for (const std::string& name : SupportedChannelList())
    OpenPluginChannel(manager, name);
}

void CloseSupportedChannels() {
  std::vector<TOpenChannel> channels;
  std::vector<VC_HANDLE> managers;
  {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    // Swapping empties both lists in one step. Events that the closing below sets off find no
    // entry and are ignored, so no manager is finished from two places.
    channels.swap(GOpenChannels);
    managers.swap(GManagers);
  }
  if (!GApi.Bound()) return;
  // Channels are closed while their managers still exist; the managers are finished last.
  for (const TOpenChannel& channel : channels)
    GApi.VirtualChannelClose(channel.ChannelMgr, channel.ChannelHandle);
  for (VC_HANDLE manager : managers)
    GApi.VirtualChannelFinish(manager);
}

std::int32_t SOLVANTA_STDCALL ChannelEventCallback(VC_HANDLE manager, std::int32_t handle,
                                                   std::int32_t event, const void* buffer,
                                                   std::int32_t length) {
  try {
    // Handle 0 marks an event of the manager itself; of these, only initialisation and
    // disconnection have an effect.
    if (handle == 0) {
      if (event == VC_EVENT_INITIALIZED) AddManager(manager);
      if (event == VC_EVENT_DISCONNECTED && GApi.Bound()) FinishDisconnectedManager(manager);
      return 0;
    }
    // Handled before the lookup, so it needs no listed channel and leaves LastEvent unchanged. The
    // name is taken by its length and needs no terminating null.
    if (event == VC_EVENT_INSTANCE_REQUESTED) {
      // The remote side names a channel it wants another instance of: a manager of its own.
      const std::string name =
          buffer != nullptr && length > 0
              ? std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(length))
              : std::string();
      if (!GApi.Bound()) return 0;
      const VC_HANDLE second = NewManager();
      OpenPluginChannel(second, name);
      return 0;
    }
    // Carries the decision out of the locked block, so that the jobs are dropped after this
    // function has released the lock.
    bool unlinked = false;
    {
      tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
      auto it = std::find_if(GOpenChannels.begin(), GOpenChannels.end(), [&](const auto& c) {
        return c.ChannelMgr == manager && c.ChannelHandle == handle;
      });
      if (it == GOpenChannels.end()) return 0;
      it->LastEvent = event;
      unlinked = event == VC_EVENT_UNLINKED;
    }
    if (unlinked) ChannelUnlinkedEvent(manager, handle);
  } catch (...) {
    tolvik::LogException("ChannelEventCallback: ");
  }
  return 0;
}

std::int32_t SOLVANTA_STDCALL ChannelDataCallback(VC_HANDLE manager, std::int32_t handle,
                                                  std::int32_t /*event*/, const void* buffer,
                                                  std::int32_t length, std::int32_t /*totalLength*/,
                                                  std::int32_t /*flags*/) {
  try {
    // The event, total length and flags are not passed on; ProcessChannelData has only this block
    // and its length to go by.
    ProcessChannelData(manager, handle, buffer, length);
  } catch (...) {
    tolvik::LogException("ChannelDataCallback: ");
  }
  return 0;
}

void ChannelUnlinkedEvent(VC_HANDLE manager, std::int32_t handle) {
  auto scope = tolvik::LogNamedScope(kUnit, "ChannelUnlinkedEvent");
  // Only the channel's jobs are dropped. Its entry stays listed until its manager disconnects or
  // CloseSupportedChannels runs.
  PrinterAbortAllByHandle(manager, handle);
}

std::string ChannelNameOf(VC_HANDLE manager, std::int32_t handle) {
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  for (const TOpenChannel& channel : GOpenChannels)
    if (channel.ChannelMgr == manager && channel.ChannelHandle == handle) return channel.Name;
  return {};
}

} // namespace solvanta::print
