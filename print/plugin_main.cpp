#include "print/plugin_main.h"

#include "channels/common.h"
#include "print/messages.h"
#include "print/print_core.h"
#include "print/print_jobs.h"
#include "runtime/log.h"
#include "runtime/unicode.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Pylox.Plugins.Main";

TPluginChannelApi GApi;
// What the dispatcher writes through: the same entry points, the write one seen by the job
// reports first.
TPluginChannelApi GDispatchApi;
std::vector<TOpenChannel> GOpenChannels;

// --- job reports ---

std::atomic<TJobReportProc> GReportProc{nullptr};

// A job the reports know as open.
struct TReportedJob {
  std::string Id; // the GUID's text form
  VC_HANDLE Manager = 0;
  std::int32_t Handle = 0;
  std::string Title;
  std::string Printer;
  std::int32_t Type = 0;
  std::int64_t Bytes = 0;
  int SpoolerJob = 0;
};
std::mutex GReportLock;
std::vector<TReportedJob> GReportedJobs;

// The reply to a job request, as it was written on its channel while the request ran.
struct TReplyWatch {
  VC_HANDLE Manager = 0;
  std::int32_t Handle = 0;
  bool Failed = false;
  std::string Reason;
};
thread_local TReplyWatch* t_watch = nullptr;

std::int32_t SOLVANTA_STDCALL WatchedWrite(VC_HANDLE manager, std::int32_t handle,
                                           const void* buffer, std::int32_t size) {
  TReplyWatch* watch = t_watch;
  if (watch != nullptr && watch->Manager == manager && watch->Handle == handle &&
      buffer != nullptr && size > 0) {
    try {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer);
      const auto length = static_cast<std::size_t>(size);
      if (Decode<TPrintChannelMsg>(bytes, length).MsgType == MSG_TYPE_ERROR) {
        const auto error = Decode<TPrintChannelMsgError>(bytes, length);
        watch->Failed = true;
        watch->Reason = error.ErrorMessage.empty()
                            ? tolvik::Format("error %d", static_cast<int>(error.ErrorCode))
                            : error.ErrorMessage;
      }
    } catch (...) {
      // A reply the reports cannot read is still sent.
    }
  }
  return GApi.VirtualChannelWrite(manager, handle, buffer, size);
}

void Report(int event, const TReportedJob& job, const std::string& reason, int pages) {
  const TJobReportProc proc = GReportProc.load();
  if (proc == nullptr) return;
  const std::u16string id = tolvik::Utf8ToUtf16(job.Id);
  const std::u16string title = tolvik::Utf8ToUtf16(job.Title);
  const std::u16string printer = tolvik::Utf8ToUtf16(job.Printer);
  const std::u16string why = tolvik::Utf8ToUtf16(reason);
  TSolvantaJobReport report{};
  report.Size = static_cast<std::int32_t>(sizeof report);
  report.Event = event;
  report.JobId = id.c_str();
  report.Title = title.c_str();
  report.Printer = printer.c_str();
  report.Reason = why.c_str();
  report.Bytes = job.Bytes;
  report.Pages = pages;
  report.SpoolerJob = job.SpoolerJob;
  try {
    proc(&report);
  } catch (...) {
    tolvik::LogException("Job report: ");
  }
}

// A bitmap job is one page; of the other kinds the plug-in does not count pages.
int PagesOf(const TReportedJob& job) {
  return job.Type == PRINT_TYPE_BITMAP ? 1 : 0;
}

std::optional<TReportedJob> TakeReportedJob(const std::string& id, VC_HANDLE manager,
                                            std::int32_t handle) {
  std::lock_guard guard(GReportLock);
  const auto it = std::find_if(GReportedJobs.begin(), GReportedJobs.end(), [&](const auto& job) {
    return job.Id == id && job.Manager == manager && job.Handle == handle;
  });
  if (it == GReportedJobs.end()) return std::nullopt;
  TReportedJob job = std::move(*it);
  GReportedJobs.erase(it);
  return job;
}

// What a job request is about, read before it runs.
struct TJobRequest {
  std::int32_t Action = 0; // ACTION_BEGIN_DOC, ACTION_END_DOC, ACTION_ABORT_PRINT
  std::string Id;
  std::string Title;
  std::string Printer;
  std::int32_t Type = 0;
};

std::optional<TJobRequest> ReadJobRequest(const void* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  const auto size = static_cast<std::size_t>(length);
  try {
    TJobRequest request;
    switch (Decode<TPrintChannelMsg>(data, size).MsgType) {
    case MSG_TYPE_PRINT_ACTION_DATA: {
      const auto msg = Decode<TPrintChannelMsgPrintActionData>(data, size);
      if (msg.Action != ACTION_BEGIN_DOC) return std::nullopt;
      request = {msg.Action, msg.UniqueID, msg.Data, msg.PrinterName, msg.DocumentType};
      break;
    }
    case MSG_TYPE_PRINT_ACTION: {
      const auto msg = Decode<TPrintChannelMsgPrintAction>(data, size);
      if (msg.Action != ACTION_END_DOC && msg.Action != ACTION_ABORT_PRINT) return std::nullopt;
      request.Action = msg.Action;
      request.Id = msg.UniqueID;
      break;
    }
    default:
      return std::nullopt;
    }
    // One text form per GUID, however the sender wrote it.
    request.Id = GuidToString(ParseGuid(request.Id));
    return request;
  } catch (...) {
    return std::nullopt; // the dispatcher answers it as the request it is
  }
}

// The bytes the job table counted for an open job of the channel (its data requests are not
// read for the reports: they are the bulk of what arrives); -1 when it has no such job.
std::int64_t BytesInTable(const std::string& id, VC_HANDLE manager, std::int32_t handle) {
  try {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    const auto state = CurrentPrintState();
    if (state == nullptr) return -1;
    const TGuid guid = ParseGuid(id);
    for (const auto& open : state->Jobs)
      if (open->Guid == guid && open->ChannelMgr == manager && open->ConnHandle == handle)
        return static_cast<std::int64_t>(open->Bytes);
  } catch (...) {
    tolvik::LogException("Job report: ");
  }
  return -1;
}

// The printer and title the job table has for a job that began (an empty printer in the request
// stands for the active printer).
void CompleteFromTable(TReportedJob& job) {
  try {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    const auto state = CurrentPrintState();
    if (state == nullptr) return;
    const TGuid guid = ParseGuid(job.Id);
    for (const auto& open : state->Jobs) {
      if (open->Guid != guid || open->ChannelMgr != job.Manager || open->ConnHandle != job.Handle)
        continue;
      if (!open->PrinterName.empty()) job.Printer = open->PrinterName;
      if (!open->DocName.empty()) job.Title = open->DocName;
      return;
    }
  } catch (...) {
    tolvik::LogException("Job report: ");
  }
}

void AfterJobRequest(VC_HANDLE manager, std::int32_t handle, const TJobRequest& request,
                     const TReplyWatch& watch, int spoolerJob, std::int64_t bytesBefore) {
  switch (request.Action) {
  case ACTION_BEGIN_DOC: {
    TReportedJob job{request.Id, manager, handle, request.Title, request.Printer, request.Type,
                     0, spoolerJob};
    if (watch.Failed) {
      Report(SOLVANTA_JOB_FAILED, job, watch.Reason, 0);
      return;
    }
    CompleteFromTable(job);
    {
      std::lock_guard guard(GReportLock);
      GReportedJobs.push_back(job);
    }
    Report(SOLVANTA_JOB_BEGUN, job, {}, 0);
    return;
  }
  case ACTION_END_DOC:
  case ACTION_ABORT_PRINT: {
    std::optional<TReportedJob> job = TakeReportedJob(request.Id, manager, handle);
    if (!job) return; // no such job on this channel: nothing of it was reported
    if (spoolerJob != 0) job->SpoolerJob = spoolerJob;
    if (bytesBefore >= 0) job->Bytes = bytesBefore;
    if (request.Action == ACTION_ABORT_PRINT) {
      Report(SOLVANTA_JOB_CANCELLED, *job, "cancelled by the application", PagesOf(*job));
    } else if (watch.Failed) {
      Report(SOLVANTA_JOB_FAILED, *job, watch.Reason, PagesOf(*job));
    } else {
      Report(SOLVANTA_JOB_PRINTED, *job, {}, PagesOf(*job));
    }
    return;
  }
  default:
    return;
  }
}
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
    if (known == GManagers.end()) return;
    GManagers.erase(known);
    for (auto it = GOpenChannels.begin(); it != GOpenChannels.end();) {
      if (it->ChannelMgr == manager) {
        channels.push_back(*it);
        it = GOpenChannels.erase(it);
      } else {
        ++it;
      }
    }
    PrinterAbortAllByManager(manager);
  }
  ReportJobsCancelled(manager, 0, "the browser connection went away");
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
  GDispatchApi = api;
  if (api.VirtualChannelWrite != nullptr) GDispatchApi.VirtualChannelWrite = WatchedWrite;
}

const TPluginChannelApi& ChannelApi() {
  return GDispatchApi;
}

void SetJobReporter(TJobReportProc proc) {
  GReportProc = proc;
}

std::vector<std::string> ReportedOpenJobs() {
  std::lock_guard guard(GReportLock);
  std::vector<std::string> ids;
  for (const TReportedJob& job : GReportedJobs)
    ids.push_back(job.Id);
  return ids;
}

void ReportJobsCancelled(VC_HANDLE manager, std::int32_t handle, const std::string& reason) {
  std::vector<TReportedJob> cancelled;
  {
    std::lock_guard guard(GReportLock);
    auto it = GReportedJobs.begin();
    while (it != GReportedJobs.end()) {
      const bool match = (manager == 0 || it->Manager == manager) &&
                         (handle == 0 || it->Handle == handle);
      if (match) {
        cancelled.push_back(std::move(*it));
        it = GReportedJobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TReportedJob& job : cancelled) {
    job.Bytes = -1; // the job table has dropped them: what they were sent is not known here
    Report(SOLVANTA_JOB_CANCELLED, job, reason, PagesOf(job));
  }
}

tolvik::TMyCriticalSection& PluginLock() {
  static tolvik::TMyCriticalSection lock;
  return lock;
}

const std::vector<std::string>& SupportedChannelList() {
  static const std::vector<std::string> list{"print"};
  return list;
}

std::vector<TOpenChannel> OpenChannelList() {
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  return GOpenChannels;
}

std::vector<VC_HANDLE> ChannelManagerList() {
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  return GManagers;
}

void OpenSupportedChannels() {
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
    channels.swap(GOpenChannels);
    managers.swap(GManagers);
  }
  if (!GApi.Bound()) return;
  for (const TOpenChannel& channel : channels)
    GApi.VirtualChannelClose(channel.ChannelMgr, channel.ChannelHandle);
  for (VC_HANDLE manager : managers)
    GApi.VirtualChannelFinish(manager);
}

std::int32_t SOLVANTA_STDCALL ChannelEventCallback(VC_HANDLE manager, std::int32_t handle,
                                                   std::int32_t event, const void* buffer,
                                                   std::int32_t length) {
  try {
    if (handle == 0) {
      if (event == VC_EVENT_INITIALIZED) AddManager(manager);
      if (event == VC_EVENT_DISCONNECTED && GApi.Bound()) FinishDisconnectedManager(manager);
      return 0;
    }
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
    // Job requests are watched for the reports: what they asked, and what they were answered.
    const std::optional<TJobRequest> request =
        GReportProc.load() != nullptr ? ReadJobRequest(buffer, length) : std::nullopt;
    if (!request) {
      ProcessChannelData(manager, handle, buffer, length);
      return 0;
    }
    TReplyWatch watch{manager, handle, false, {}};
    // Counted before the job's end takes it out of the table.
    const std::int64_t bytes = request->Action == ACTION_BEGIN_DOC
                                   ? -1
                                   : BytesInTable(request->Id, manager, handle);
    TakeSpoolerJobNote();
    t_watch = &watch;
    try {
      ProcessChannelData(manager, handle, buffer, length);
    } catch (...) {
      t_watch = nullptr;
      throw;
    }
    t_watch = nullptr;
    AfterJobRequest(manager, handle, *request, watch, TakeSpoolerJobNote(), bytes);
  } catch (...) {
    tolvik::LogException("ChannelDataCallback: ");
  }
  return 0;
}

void ChannelUnlinkedEvent(VC_HANDLE manager, std::int32_t handle) {
  auto scope = tolvik::LogNamedScope(kUnit, "ChannelUnlinkedEvent");
  PrinterAbortAllByHandle(manager, handle);
  ReportJobsCancelled(manager, handle, "the application's channel was closed");
}

std::string ChannelNameOf(VC_HANDLE manager, std::int32_t handle) {
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  for (const TOpenChannel& channel : GOpenChannels)
    if (channel.ChannelMgr == manager && channel.ChannelHandle == handle) return channel.Name;
  return {};
}

} // namespace solvanta::print
