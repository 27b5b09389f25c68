#include "print/plugin_main.h"

#include "channels/common.h"
#include "print/messages.h"
#include "print/print_core.h"
#include "print/print_jobs.h"
#include "runtime/log.h"
#include "runtime/translate.h"
#include "runtime/unicode.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Pylox.Plugins.Main";
// The reasons of cancelled jobs, in English like the plug-in's log; marked so that the Agent shows
// them in the user's language.
constexpr const char* kPluginStopped = tolvik::TrMark("the printing plug-in stopped");

// Module-wide, not per run: the channel library is bound when the module loads, before any Init,
// and stays bound until it unloads (the plug-in never unloads the library), and the dispatcher
// writes through it even for data that reaches no channel of a run (answered with the empty
// reply).
TPluginChannelApi GApi;
// What the dispatcher writes through: the same entry points, the write one seen by the job
// reports first.
TPluginChannelApi GDispatchApi;

// Module-wide as well: the host gives its procedure once, before the first Init, valid for as
// long as the module is loaded (plugin.h), so it serves every run.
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
// One run of the plug-in, from the Init that starts it to the Finish that ends it: the managers
// and channels it opened and the jobs the reports know as open. Nothing of it is reachable once
// the run ended: a later Init starts a new one, and a callback still inside the old one keeps it
// alive until it returns, changing only what nobody will see.
struct TPluginRun {
  // Under the plug-in lock.
  std::vector<TOpenChannel> OpenChannels;
  std::vector<VC_HANDLE> Managers;
  // Under ReportLock, which is never held across a report or a library call.
  std::mutex ReportLock;
  std::vector<TReportedJob> ReportedJobs;
  bool Ended = false; // its open jobs were reported cancelled: no more are kept
};

std::mutex GRunLock;
std::shared_ptr<TPluginRun> GRun;

std::shared_ptr<TPluginRun> CurrentRun() {
  std::lock_guard lock(GRunLock);
  return GRun;
}

// The running run, started when there is none.
std::shared_ptr<TPluginRun> StartedRun() {
  std::lock_guard lock(GRunLock);
  if (GRun == nullptr) GRun = std::make_shared<TPluginRun>();
  return GRun;
}

// The run a manager being made belongs to, while VirtualChannelInit reports its first event on
// this thread.
thread_local TPluginRun* t_newManagerRun = nullptr;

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

std::optional<TReportedJob> TakeReportedJob(TPluginRun& run, const std::string& id,
                                            VC_HANDLE manager, std::int32_t handle) {
  std::lock_guard guard(run.ReportLock);
  const auto it =
      std::find_if(run.ReportedJobs.begin(), run.ReportedJobs.end(), [&](const auto& job) {
        return job.Id == id && job.Manager == manager && job.Handle == handle;
      });
  if (it == run.ReportedJobs.end()) return std::nullopt;
  TReportedJob job = std::move(*it);
  run.ReportedJobs.erase(it);
  return job;
}

// Takes the run's open jobs of the channel (handle 0: of every channel of the manager; manager 0:
// of every manager) and reports them cancelled, with the reason.
void CancelReportedJobs(TPluginRun& run, VC_HANDLE manager, std::int32_t handle,
                        const std::string& reason, bool endRun) {
  std::vector<TReportedJob> cancelled;
  {
    std::lock_guard guard(run.ReportLock);
    if (endRun) run.Ended = true;
    auto it = run.ReportedJobs.begin();
    while (it != run.ReportedJobs.end()) {
      const bool match =
          (manager == 0 || it->Manager == manager) && (handle == 0 || it->Handle == handle);
      if (match) {
        cancelled.push_back(std::move(*it));
        it = run.ReportedJobs.erase(it);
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

void AfterJobRequest(TPluginRun& run, VC_HANDLE manager, std::int32_t handle,
                     const TJobRequest& request, const TReplyWatch& watch, int spoolerJob,
                     std::int64_t bytesBefore) {
  switch (request.Action) {
  case ACTION_BEGIN_DOC: {
    TReportedJob job{request.Id, manager, handle, request.Title, request.Printer, request.Type,
                     0, spoolerJob};
    if (watch.Failed) {
      Report(SOLVANTA_JOB_FAILED, job, watch.Reason, 0);
      return;
    }
    CompleteFromTable(job);
    bool ended = false;
    {
      std::lock_guard guard(run.ReportLock);
      ended = run.Ended;
      if (!ended) run.ReportedJobs.push_back(job);
    }
    Report(SOLVANTA_JOB_BEGUN, job, {}, 0);
    // Begun while the plug-in finished: its job is gone with the run.
    if (ended) Report(SOLVANTA_JOB_CANCELLED, job, kPluginStopped, 0);
    return;
  }
  case ACTION_END_DOC:
  case ACTION_ABORT_PRINT: {
    std::optional<TReportedJob> job = TakeReportedJob(run, request.Id, manager, handle);
    if (!job) return; // no such job on this channel: nothing of it was reported
    if (spoolerJob != 0) job->SpoolerJob = spoolerJob;
    if (bytesBefore >= 0) job->Bytes = bytesBefore;
    if (request.Action == ACTION_ABORT_PRINT) {
      Report(SOLVANTA_JOB_CANCELLED, *job, tolvik::TrMark("cancelled by the application"),
             PagesOf(*job));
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
void AddManager(VC_HANDLE manager) {
  std::shared_ptr<TPluginRun> current;
  TPluginRun* run = t_newManagerRun;
  if (run == nullptr) {
    current = CurrentRun();
    run = current.get();
  }
  if (run == nullptr) return; // not one of ours: the plug-in has finished
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  run->Managers.push_back(manager);
}

// A manager of the run: its event 0, reported while VirtualChannelInit runs, puts it in the run's
// list.
VC_HANDLE NewManager(TPluginRun& run) {
  VC_HANDLE manager = 0;
  const std::u16string source = tolvik::Utf8ToUtf16(pylox::GetProcessIdString());
  TPluginRun* const outer = std::exchange(t_newManagerRun, &run);
  const std::int32_t result =
      GApi.VirtualChannelInit(&manager, 0, ChannelEventCallback, source.c_str(), nullptr);
  t_newManagerRun = outer;
  if (result != 0) tolvik::LogError(tolvik::Format("VirtualChannelInit failed: %d", result));
  return manager;
}

void OpenPluginChannel(TPluginRun& run, VC_HANDLE manager, const std::string& name) {
  const std::u16string wide = tolvik::Utf8ToUtf16(name);
  const std::int32_t handle = GApi.VirtualChannelOpen(manager, wide.c_str(), ChannelDataCallback);
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  run.OpenChannels.push_back({manager, handle, name, 0});
}

// The manager's connection is gone: its jobs are dropped, its channels closed and the manager
// finished; nobody can reach them any more. The lists change under the plug-in lock, the library
// is called after it (the library allows a manager's own callback to finish it).
void FinishDisconnectedManager(VC_HANDLE manager) {
  auto scope = tolvik::LogNamedScope(kUnit, "FinishDisconnectedManager");
  const std::shared_ptr<TPluginRun> run = CurrentRun();
  if (run == nullptr) return;
  std::vector<TOpenChannel> channels;
  {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    const auto known = std::find(run->Managers.begin(), run->Managers.end(), manager);
    if (known == run->Managers.end()) return;
    run->Managers.erase(known);
    for (auto it = run->OpenChannels.begin(); it != run->OpenChannels.end();) {
      if (it->ChannelMgr == manager) {
        channels.push_back(*it);
        it = run->OpenChannels.erase(it);
      } else {
        ++it;
      }
    }
    PrinterAbortAllByManager(manager);
  }
  CancelReportedJobs(*run, manager, 0, tolvik::TrMark("the browser connection went away"), false);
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
  const std::shared_ptr<TPluginRun> run = CurrentRun();
  std::vector<std::string> ids;
  if (run == nullptr) return ids;
  std::lock_guard guard(run->ReportLock);
  for (const TReportedJob& job : run->ReportedJobs)
    ids.push_back(job.Id);
  return ids;
}

void ReportJobsCancelled(VC_HANDLE manager, std::int32_t handle, const std::string& reason) {
  if (const std::shared_ptr<TPluginRun> run = CurrentRun())
    CancelReportedJobs(*run, manager, handle, reason, false);
}

void EndPluginRun() {
  std::shared_ptr<TPluginRun> run;
  {
    std::lock_guard lock(GRunLock);
    run = std::move(GRun);
  }
  if (run == nullptr) return;
  CancelReportedJobs(*run, 0, 0, kPluginStopped, true);
  // Channels and managers left over (CloseSupportedChannels ran before) go with the run; a
  // callback still inside it holds it until it returns.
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
  const std::shared_ptr<TPluginRun> run = CurrentRun();
  if (run == nullptr) return {};
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  return run->OpenChannels;
}

std::vector<VC_HANDLE> ChannelManagerList() {
  const std::shared_ptr<TPluginRun> run = CurrentRun();
  if (run == nullptr) return {};
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  return run->Managers;
}

void OpenSupportedChannels() {
  const std::shared_ptr<TPluginRun> run = StartedRun();
  if (!GApi.Bound()) {
    tolvik::LogError("OpenSupportedChannels: the channel library is not loaded; no channel is "
                     "opened");
    return;
  }
  const VC_HANDLE manager = NewManager(*run);
  for (const std::string& name : SupportedChannelList())
    OpenPluginChannel(*run, manager, name);
}

void CloseSupportedChannels() {
  const std::shared_ptr<TPluginRun> run = CurrentRun();
  if (run == nullptr) return;
  std::vector<TOpenChannel> channels;
  std::vector<VC_HANDLE> managers;
  {
    tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
    channels.swap(run->OpenChannels);
    managers.swap(run->Managers);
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
      // After Finish nobody is served any more.
      const std::shared_ptr<TPluginRun> run = CurrentRun();
      if (run == nullptr) return 0;
      const VC_HANDLE second = NewManager(*run);
      OpenPluginChannel(*run, second, name);
      return 0;
    }
    const std::shared_ptr<TPluginRun> run = CurrentRun();
    if (run == nullptr) return 0;
    bool unlinked = false;
    {
      tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
      auto it =
          std::find_if(run->OpenChannels.begin(), run->OpenChannels.end(), [&](const auto& c) {
            return c.ChannelMgr == manager && c.ChannelHandle == handle;
          });
      if (it == run->OpenChannels.end()) return 0;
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
    const std::shared_ptr<TPluginRun> run = CurrentRun();
    const std::optional<TJobRequest> request = GReportProc.load() != nullptr && run != nullptr
                                                   ? ReadJobRequest(buffer, length)
                                                   : std::nullopt;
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
    AfterJobRequest(*run, manager, handle, *request, watch, TakeSpoolerJobNote(), bytes);
  } catch (...) {
    tolvik::LogException("ChannelDataCallback: ");
  }
  return 0;
}

void ChannelUnlinkedEvent(VC_HANDLE manager, std::int32_t handle) {
  auto scope = tolvik::LogNamedScope(kUnit, "ChannelUnlinkedEvent");
  PrinterAbortAllByHandle(manager, handle);
  ReportJobsCancelled(manager, handle, tolvik::TrMark("the application's channel was closed"));
}

std::string ChannelNameOf(VC_HANDLE manager, std::int32_t handle) {
  const std::shared_ptr<TPluginRun> run = CurrentRun();
  if (run == nullptr) return {};
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  for (const TOpenChannel& channel : run->OpenChannels)
    if (channel.ChannelMgr == manager && channel.ChannelHandle == handle) return channel.Name;
  return {};
}

} // namespace solvanta::print
