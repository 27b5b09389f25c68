// The plug-in's channel plumbing: the channels it serves, the managers and channels it opened,
// and the callbacks through which the channel library reports events and data.
//
// What one run of the plug-in opened (its managers and channels, the jobs its reports know as
// open) belongs to that run: the first OpenSupportedChannels starts it (Init), EndPluginRun ends
// it (Finish), and the next Init starts a new one with none of it. The channel library's binding
// and the host's report procedure are the module's: both are given once for as long as it is
// loaded.
//
// Calls may come from several managers on different threads. Everything that touches the lists,
// the job table or the printers takes the plug-in lock, but no call into the channel library is
// made while holding it just to change a list: a library call made under the plug-in lock could
// wait for a manager that another thread holds while that thread waits for the plug-in lock.
#pragma once

#include "runtime/classes.h"
#include "solvanta/channels.h"
#include "solvanta/plugin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace solvanta::print {

// The entry points of the channel library the plug-in uses; all null while none is bound.
struct TPluginChannelApi {
  decltype(&::VirtualChannelInit) VirtualChannelInit = nullptr;
  decltype(&::VirtualChannelFinish) VirtualChannelFinish = nullptr;
  decltype(&::VirtualChannelOpen) VirtualChannelOpen = nullptr;
  decltype(&::VirtualChannelClose) VirtualChannelClose = nullptr;
  decltype(&::VirtualChannelWrite) VirtualChannelWrite = nullptr;
  bool Bound() const {
    return VirtualChannelInit != nullptr && VirtualChannelFinish != nullptr &&
           VirtualChannelOpen != nullptr && VirtualChannelClose != nullptr &&
           VirtualChannelWrite != nullptr;
  }
};
void BindChannelApi(const TPluginChannelApi& api);
const TPluginChannelApi& ChannelApi();

struct TOpenChannel {
  VC_HANDLE ChannelMgr = 0;
  std::int32_t ChannelHandle = 0;
  std::string Name;
  std::int32_t LastEvent = 0;
};

// The plug-in lock (re-entrant, bounded wait).
tolvik::TMyCriticalSection& PluginLock();

const std::vector<std::string>& SupportedChannelList(); // ["print"]
std::vector<TOpenChannel> OpenChannelList();            // copies
std::vector<VC_HANDLE> ChannelManagerList();

// A new manager (not in client mode, source id: this process id) with one channel per served
// name, in the running run (started when there is none). Nothing is opened when the channel
// library is not bound.
void OpenSupportedChannels();
// Closes every channel and finishes every manager the run made; the lists end empty.
void CloseSupportedChannels();
// Ends the run: the jobs its reports still know as open are reported cancelled ("the printing
// plug-in stopped"), also one that a request still running begins, and nothing of the run is
// reachable any more. Events and data that arrive afterwards are not served.
void EndPluginRun();

std::int32_t SOLVANTA_STDCALL ChannelEventCallback(VC_HANDLE manager, std::int32_t handle,
                                                   std::int32_t event, const void* buffer,
                                                   std::int32_t length);
std::int32_t SOLVANTA_STDCALL ChannelDataCallback(VC_HANDLE manager, std::int32_t handle,
                                                  std::int32_t event, const void* buffer,
                                                  std::int32_t length, std::int32_t totalLength,
                                                  std::int32_t flags);
void ChannelUnlinkedEvent(VC_HANDLE manager, std::int32_t handle);

// Name of the plug-in's channel with that manager and handle, empty when it has none.
std::string ChannelNameOf(VC_HANDLE manager, std::int32_t handle);

// --- job reports to the host ---------------------------------------------------------------
// The host's procedure for the reports of the jobs (SetJobReportProc of the plug-in contract);
// null: none are made. Every job the channels begin is reported when it began and when it
// printed, failed or was cancelled (by its sender, its channel or connection going, Finish). A job
// that could not begin is reported as failed. Reports are made outside the plug-in lock.
void SetJobReporter(TJobReportProc proc);
// The open jobs of the run as the reports know them (job id, in order of beginning).
std::vector<std::string> ReportedOpenJobs();
// Reports every open job of the channel (handle 0: of every channel of the manager; manager 0:
// of every manager) as cancelled, with the reason.
void ReportJobsCancelled(VC_HANDLE manager, std::int32_t handle, const std::string& reason);

} // namespace solvanta::print
