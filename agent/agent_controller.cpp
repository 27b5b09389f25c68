/*
 * Runs the Agent behind its window and tray icon: it starts and stops the local server with its
 * plug-ins and turns connection and job events into what the shell shows. Open makes the access
 * policy and loads the plug-ins before it starts the server, because StartServer hands both over;
 * Close undoes this. The server's callbacks change FConnections, while job reports arrive on the
 * plug-ins' threads and travel through AgentJobReport and RunLater to JobReported, which changes
 * FJobs. Tray state, tooltip and address are worked out anew from those lists and the listening
 * port, so StateChanged has to follow a change.
 */
#include "agent/agent_controller.h"

#include "agent/agent_version.h"
#include "agent/free_port.h"
#include "agent/local_server_instance.h"
#include "agent/ws_security.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/translate.h"
#include "runtime/unicode.h"
#include "sdk/local_server_ini.h"
#include "solvanta/plugin.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace pylox {

namespace {

constexpr const char* kUnit = "Pylox.LocalServer.Main";

using tolvik::Guarded;

// Where the plug-ins' job reports go: the controller that runs, and its shell, which takes them to
// the main thread. Reports come on the plug-ins' threads.
std::mutex GReportLock;
// Points to the small cell FAlive that holds the controller's address. The controller owns the
// cell, so a report still queued when the controller is gone finds nothing to lock and is dropped.
std::weak_ptr<TAgentController*> GReportTarget;
IAgentShell* GReportShell = nullptr;

// A text the plug-in left null becomes an empty string, which the code below treats as not given.
std::string Text16(const solvanta_char16* text) {
  return text == nullptr ? std::string() : tolvik::Utf16ToUtf8(text);
}

// The default covers the begun event; AgentJobReport has already dropped values outside the known
// range.
TJobOutcome OutcomeOf(int event) {
  switch (event) {
  case SOLVANTA_JOB_PRINTED: return TJobOutcome::Printed;
  case SOLVANTA_JOB_FAILED: return TJobOutcome::Failed;
  case SOLVANTA_JOB_CANCELLED: return TJobOutcome::Cancelled;
  default: return TJobOutcome::Printing;
  }
}

// Called by plug-ins through a C interface, so no exception may leave it. The texts are converted
// into strings of our own because the job is handled after this call has returned.
void SOLVANTA_STDCALL AgentJobReport(const TSolvantaJobReport* report) {
  try {
    // The fields up to SpoolerJob are those of the first contract; a shorter report is not one.
    constexpr auto kKnown = static_cast<std::int32_t>(offsetof(TSolvantaJobReport, SpoolerJob) +
                                                      sizeof(std::int32_t));
    // The size is checked before the other fields are touched, so a structure shorter than
    // expected is not read past its end.
    if (report == nullptr || report->Size < kKnown) return;
    const int event = report->Event;
    if (event < SOLVANTA_JOB_BEGUN || event > SOLVANTA_JOB_CANCELLED) return;
    TJobInfo job;
    job.JobId = Text16(report->JobId);
    job.Title = Text16(report->Title);
    job.Printer = Text16(report->Printer);
    job.Reason = Text16(report->Reason);
    // Unknown values get one form each: -1 for bytes, since 0 is a real size, and 0 for pages and
    // spooler job. JobSizeText and JobReported rely on this.
    job.Bytes = report->Bytes < 0 ? -1 : report->Bytes;
    job.Pages = std::max(report->Pages, 0);
    job.SpoolerJob = std::max(report->SpoolerJob, 0);
    job.Outcome = OutcomeOf(event);
    // A begun report fills Began, any other one fills Ended; the other time keeps its default
    // until JobReported merges the two.
    const auto now = std::chrono::system_clock::now();
    (event == SOLVANTA_JOB_BEGUN ? job.Began : job.Ended) = now;
    // Held across the RunLater call: Close clears the shell under the same lock, so the shell
    // cannot be withdrawn between the check and its use.
    std::lock_guard guard(GReportLock);
    if (GReportShell == nullptr) return;
    GReportShell->RunLater([target = GReportTarget, event, job = std::move(job)] {
      if (const auto controller = target.lock()) (*controller)->JobReported(event, job);
    });
  } catch (...) {
    tolvik::LogException("AgentJobReport");
  }
}

using tolvik::FillIn;
using tolvik::TLanguage;
using tolvik::Tr;
using tolvik::TrMark;

// Kilobytes are rounded to the nearest whole: 1536 gives (1536 + 512) / 1024 = 2, "2 KB", and
// 1048575 still gives "1024 KB". Megabytes keep one decimal, so 1572864 is "1.5 MB". The casts to
// int cannot overflow, as both branches stay below 1048576.
std::string ReadableBytes(std::int64_t bytes, TLanguage language) {
  if (bytes < 1024)
    return FillIn(Tr("%1 bytes", language), {std::to_string(static_cast<int>(bytes))});
  if (bytes < 1024 * 1024)
    return FillIn(Tr("%1 KB", language), {std::to_string(static_cast<int>((bytes + 512) / 1024))});
  std::string megabytes = tolvik::Format("%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  // German writes the decimal comma.
  if (language == TLanguage::German) std::replace(megabytes.begin(), megabytes.end(), '.', ',');
  return FillIn(Tr("%1 MB", language), {megabytes});
}

std::string Quoted(const std::string& title, TLanguage language) {
  return title.empty() ? std::string(Tr("A document", language))
                       : FillIn(Tr("\u201C%1\u201D", language), {title});
}

} // namespace

// Leaves out what is unknown: "3 pages, 2 KB" with both values, one part alone with one, and an
// empty text with none, which JobNoteText takes as a sign to omit the brackets.
std::string JobSizeText(const TJobInfo& job, TLanguage language) {
  std::string text;
  if (job.Pages > 0)
    text = job.Pages == 1 ? std::string(Tr("1 page", language))
                          : FillIn(Tr("%1 pages", language), {std::to_string(job.Pages)});
  if (job.Bytes >= 0) {
    const std::string bytes = ReadableBytes(job.Bytes, language);
    text = text.empty() ? bytes : FillIn(Tr("%1, %2", language), {text, bytes});
  }
  return text;
}

// A job still printing has no title, because notes are made when a job ends.
std::string JobNoteTitle(const TJobInfo& job, TLanguage language) {
  switch (job.Outcome) {
  case TJobOutcome::Printed:
    return Tr("Printed", language);
  case TJobOutcome::Failed:
    return Tr("Printing failed", language);
  case TJobOutcome::Cancelled:
    return Tr("Printing cancelled", language);
  case TJobOutcome::Printing: break;
  }
  return {};
}

// A job titled Plan on the printer Office with 2 pages and 2048 bytes reads “Plan” on Office (2
// pages, 2 KB). A failed one shows its reason in place of the size.
std::string JobNoteText(const TJobInfo& job, TLanguage language) {
  if (job.Outcome == TJobOutcome::Printing) return {};
  const std::string document = Quoted(job.Title, language);
  std::string text =
      job.Printer.empty() ? document : FillIn(Tr("%1 on %2", language), {document, job.Printer});
  if (job.Outcome == TJobOutcome::Failed) {
    text = job.Reason.empty()
               ? FillIn(Tr("%1: no reason was given", language), {text})
               : FillIn(Tr("%1: %2", language), {text, tolvik::TrFilled(job.Reason, language)});
  } else if (const std::string size = JobSizeText(job, language); !size.empty()) {
    text = FillIn(Tr("%1 (%2)", language), {text, size});
  }
  return text;
}

// The shell is kept by reference and has to outlive the controller: the destructor still reports
// to it through Close. A null autostart is replaced by the system's own.
TAgentController::TAgentController(IAgentShell& shell, std::unique_ptr<IAutostart> autostart)
    : FShell(shell), FAutostart(std::move(autostart)),
      FAlive(std::make_shared<TAgentController*>(this)) {
  if (!FAutostart) FAutostart = NewSystemAutostart();
}

TAgentController::~TAgentController() {
  Close();
}

void TAgentController::Open() {
  auto scope = tolvik::LogNamedScope(kUnit, "FormCreate");
  FIsAnySetupDlg = false;
  FLastSetupDlg.clear();
  FIsRestored = false;
  // While this is set ConfigChanged does nothing, so filling the window with the loaded plug-ins
  // does not enable Apply.
  FLoading = true;
  FConfig = LoadConfig();
  Guarded("LoadConfig", [this] {
    platform::TIniFile ini;
    LoadLocalServerIni(ini);
    FJobNotifications = ini.GetBoolValue(CFG_SECTION_AGENT, CFG_KEY_JOB_NOTIFICATIONS, true);
  });
  {
    // Registered before StartServer asks the plug-ins for reports, so that the first report
    // already finds its target. The block releases the lock before the shell is called.
    std::lock_guard guard(GReportLock);
    GReportTarget = FAlive;
    GReportShell = &FShell;
  }
  FShell.JobNotificationsChanged(FJobNotifications);
  FShell.StartAtLoginChanged(StartAtLogin());
  // Who may connect: made (and the programs' secret with it) before the server first starts.
  FAccess = std::make_shared<TAccessPolicy>();
  FAccess->LoadSecret();
  Guarded("LoadOrigins", [this] { FAccess->SetStore(std::make_shared<TIniOriginStore>()); });
  // Comes before StartServer, which hosts the plug-ins listed at that moment.
  AutoLoadPlugins();
  StartServer();
  TellConnections();
  TellJobs();
  FLoading = false;
  FClosing = false;
}

// Needs Open to have run, since that makes FAccess. With no asker set, the policy refuses unknown
// origins and logs how to allow them.
void TAgentController::SetPromptsPossible(bool canAsk) {
  if (canAsk) {
    FAccess->SetAsker([this](const std::string& origin, std::function<void(bool)> answer) {
      AskAboutOrigin(origin, std::move(answer));
    });
  } else {
    tolvik::LogMessage("Nobody can be asked about new pages here: a page is let in only when its "
                       "origin is in AllowedOrigins of section [WS]");
  }
  RefreshOrigins();
}

void TAgentController::Close() {
  // The destructor calls Close again after an explicit call; the second one must do nothing.
  if (FClosed) return;
  FClosed = true;
  auto scope = tolvik::LogNamedScope(kUnit, "FormDestroy");
  Guarded("FormDestroy", [this] { StopServer(); });
  FServer.reset();
  std::lock_guard guard(GReportLock);
  // Another controller may have registered its shell since; its registration is left in place.
  if (GReportShell == &FShell) {
    GReportShell = nullptr;
    GReportTarget.reset();
  }
}

// The folder of the program file, not the process's working directory, which depends on how the
// Agent was started. The delimiter at the end is part of the result.
std::string TAgentController::GetCurDir() {
  std::string dir = std::filesystem::path(platform::ProgramPath()).parent_path().string();
  dir += PLATFORM_PATH_DELIMITER;
  tolvik::LogMessage(tolvik::Format("GetCurDir: %s", dir.c_str()));
  return dir;
}

void TAgentController::AutoLoadPlugins() {
  auto scope = tolvik::LogNamedScope(kUnit, "AutoLoadPlugins");
  // Plug-ins already in the list make the scan unnecessary.
  if (!FPlugins.Items().empty()) return;
  const std::vector<std::string> files = PluginCandidates(GetCurDir());
  bool added = false;
  for (const std::string& file : files) {
    // Caught per file, so one plug-in that fails to load does not keep the rest out.
    try {
      // The call has to stand to the left of "||": the other way round, the first success would
      // short-circuit it and the remaining files would not be tried.
      added = TryToAddChannelsPlugin(file, true) || added;
    } catch (const std::exception& e) {
      tolvik::LogException("LoadPlugin: " + tolvik::ExceptionText(e));
    }
  }
  // The list is only recorded: a file that cannot be written leaves the Agent serving.
  if (added) Guarded("AutoLoadPlugins", [this] { SaveConfigNow(); });
}

// Returns true only when the plug-in is new in the list. With silent set, an invalid library or a
// warning raises no dialog, as suits the scan at start.
bool TAgentController::TryToAddChannelsPlugin(const std::string& libFileName, bool silent) {
  const TAddOutcome outcome = FPlugins.TryToAdd(libFileName);
  if (outcome.Check == TPluginCheck::Invalid && !silent) FShell.ShowError(Tr("Invalid library"));
  if (!outcome.Warning.empty() && !silent) FShell.ShowWarning(outcome.Warning);
  if (!outcome.Added) return false;
  FShell.PluginAdded(FPlugins.Items().back());
  if (outcome.Data.HasSetup) {
    TSetupEntry entry{FillIn(Tr("Setup %1"), {outcome.Data.FriendlyName}), outcome.Data.LibFileName,
                      outcome.Data.IsMainSetup};
    // Entries are appended here and announced to the shell in the same order, because
    // SetupEntryClicked gets back a position in this list.
    FSetupEntries.push_back(entry);
    FShell.SetupEntryAdded(entry);
  }
  return true;
}

// The pattern is the untranslated English text and serves twice, as the key for Tr and as the log
// line. Callers therefore mark it with TrMark and must not translate it themselves. FStatus keeps
// the translated text for the tooltip.
void TAgentController::SetStatus(const char* pattern,
                                 std::initializer_list<std::string_view> values) {
  FStatus = FillIn(Tr(pattern), values);
  FShell.ShowStatus(FStatus);
  // The log and the terminal are read by scripts and support staff: English, whatever the user's
  // language.
  const std::string english = FillIn(pattern, values);
  tolvik::LogMessage("Status: " + english);
  // A tray program has no other output; whoever started it from a terminal sees its state here.
  std::printf("%s\n", english.c_str());
  std::fflush(stdout);
}

void TAgentController::SaveConfigNow() {
  SaveConfig(FConfig, FPlugins.LibFileNames());
}

void TAgentController::StartServer() {
  auto scope = tolvik::LogNamedScope(kUnit, "StartServer");
  SetStatus(TrMark("Starting Server..."));
  // The server object survives StopServer, so a restart uses it again and the event handler is set
  // once.
  if (!FServer) {
    FServer = std::make_unique<TWSLocalServerInstance>();
    FServer->SetOnConnectionEvent(
        [this](TConnectionEvent kind, const std::string& connId, const std::string& detail) {
          switch (kind) {
          case TConnectionEvent::Opened: return ConnectionOpened(connId, detail);
          case TConnectionEvent::Session: return ConnectionSession(connId, detail);
          case TConnectionEvent::Closed: return ConnectionClosed(connId);
          }
        });
  }
  SetStatus(TrMark("Starting Server. Adding plugins..."));
  // The modules the scan inspected are hosted as they are, without a second load; after a stop
  // they are loaded again here, so that their job reports can be asked for before the host
  // takes them.
  for (std::size_t i = 0; i < FPlugins.Items().size(); ++i) {
    const std::string& file = FPlugins.Items()[i].LibFileName;
    TPluginModule module = FPlugins.TakeModule(i);
    if (!module.Loaded()) module = TPluginModule(file, platform::LoadModule(file));
    ConnectJobReports(module);
    FServer->AddPlugin(file, std::move(module));
  }
  SetStatus(TrMark("Starting Server..."));
  // The port found can differ from the configured one. The server, the status and the tooltip go
  // by the port found; FConfig.Port keeps the user's choice.
  const int port = FindFreePort(FConfig.Port, true, FREE_PORT_RESERVE_SECONDS);
  // Policy and security settings are in place before Start, so the first connection is already
  // judged by them.
  FServer->Connector().SetAccessPolicy(FAccess);
  ApplyWSSecuritySettings(ReadWSSecuritySettings(GetCfgfileName()), FServer->Connector());
  if (FAccess) FAccess->RefreshLists(); // the file's lists, not only its AllowedOrigins
  FServer->Start(CFG_BINDING, port, FConfig.Protocol == "wss");
  // A port taken by another user may be a program waiting for the pages meant for this Agent.
  const std::string squatted = ForeignPortHolderNote(FConfig.Port, port);
  StateChanged();
  // An empty note means that no other user's hold on the configured port has to be reported.
  if (squatted.empty()) {
    SetStatus(TrMark("Server started at %1"), {std::to_string(port)});
    return;
  }
  tolvik::LogWarning(squatted);
  SetStatus(TrMark("Server started at %1 (port %2 is held by another user)"),
            {std::to_string(port), std::to_string(FConfig.Port)});
  FShell.ShowTrayNote(ForeignPortHolderNote(FConfig.Port, port, true));
}

// FServer itself is kept for the next StartServer. FJobs is left alone, so jobs from before the
// stop stay listed.
void TAgentController::StopServer() {
  auto scope = tolvik::LogNamedScope(kUnit, "StopServer");
  if (!FServer) return;
  SetStatus(TrMark("Stopping Server..."));
  FServer->ClearPlugins();
  FServer->Stop();
  // The browsers went with the server.
  FConnections.clear();
  TellConnections();
  // Set before StateChanged, because the tooltip of a stopped server quotes FStatus.
  SetStatus(TrMark("Server stopped"));
  StateChanged();
}

void TAgentController::ConnectJobReports(TPluginModule& module) {
  if (!module.Loaded()) return;
  // The export is optional: a plug-in without it is hosted all the same, and its jobs are simply
  // not listed.
  if (const auto set = reinterpret_cast<TSetJobReportProcProc>(module.Symbol("SetJobReportProc"))) {
    try {
      set(AgentJobReport);
    } catch (...) {
      tolvik::LogException("SetJobReportProc");
    }
  }
}

void TAgentController::Apply() {
  Guarded("BtnApplyClick", [this] {
    // Saving comes first, so a failure there leaves the running server as it is.
    SaveConfigNow();
    FShell.ApplyEnabled(false);
    StopServer();
    StartServer();
  });
}

// Marks a change as not yet applied; saving and restarting wait for Apply.
void TAgentController::ConfigChanged() {
  if (!FLoading) FShell.ApplyEnabled(true);
}

// Adds to the list alone. The running server does not host the plug-in until Apply restarts it.
void TAgentController::AddPluginByUser(const std::string& libFileName) {
  Guarded("BtnAddPluginClick", [&] {
    TryToAddChannelsPlugin(libFileName, false);
    ConfigChanged();
  });
}

// The shell's list has to lose the same index as FPlugins, or later clicks would reach the wrong
// plug-in. The running server keeps the plug-in until it is restarted.
void TAgentController::RemovePlugin(std::size_t index) {
  if (index >= FPlugins.Items().size()) return;
  FPlugins.Remove(index);
  FShell.PluginRemoved(index);
  ConfigChanged();
}

void TAgentController::DoPluginSetup(const std::string& libFileName) {
  auto scope = tolvik::LogNamedScope(kUnit, "DoPluginSetup");
  tolvik::LogMessage(tolvik::Format("ALibFileName: %s", libFileName.c_str()));
  std::string target = libFileName;
  // One setup dialog at a time: while a plug-in's dialog is open, a request for another plug-in is
  // turned to the open one, which then comes forward.
  if (FIsAnySetupDlg && !platform::SameFileName(FLastSetupDlg, libFileName)) {
    tolvik::LogMessage(tolvik::Format("DoPluginSetup(%s): There is a Setup Openned \"%s\".",
                                      libFileName.c_str(), FLastSetupDlg.c_str()));
    target = FLastSetupDlg;
  }
  TPluginModule module(target, platform::LoadModule(target));
  if (!module.Loaded()) {
    tolvik::LogWarning("DoPluginSetup: " + platform::LastModuleError());
    return;
  }
  // Both fields are set before setup() is called, because that call blocks while its dialog is
  // open and a nested DoPluginSetup has to see them.
  FLastSetupDlg = target;
  FIsAnySetupDlg = true;
  // The answer is in the low 16 bits, so 0x10000 counts as false. A nested call that gets false
  // leaves the flag set; when the outer call then returns true, the flag is cleared.
  if (const auto setup = reinterpret_cast<TSetupProc>(module.Symbol("Setup"))) {
    // Modal in the plug-in: tray clicks meanwhile come back here and reach the same plug-in,
    // which brings its open dialog forward and answers false.
    FIsAnySetupDlg = (setup() & 0xFFFF) == 0;
  }
}

void TAgentController::PluginDoubleClicked(std::size_t index) {
  Guarded("lvPluginsDblClick", [&] {
    if (index < FPlugins.Items().size() && FPlugins.Items()[index].Tag == 1)
      DoPluginSetup(FPlugins.Items()[index].LibFileName);
  });
}

void TAgentController::SetupEntryClicked(std::size_t index) {
  Guarded("SetupMenuItemClick", [&] {
    if (index < FSetupEntries.size()) DoPluginSetup(FSetupEntries[index].LibFileName);
  });
}

// Takes the first entry marked as main setup, else the first entry of all; without entries nothing
// happens.
void TAgentController::RunMainSetup() {
  for (std::size_t i = 0; i < FSetupEntries.size(); ++i)
    if (FSetupEntries[i].IsMainSetup) return SetupEntryClicked(i);
  if (!FSetupEntries.empty()) SetupEntryClicked(0);
}

void TAgentController::WindowShown() {
  FIsRestored = true;
  Guarded("FormShow", [this] {
    if (FAccess) FAccess->RefreshLists(); // the file may have been edited meanwhile
    RefreshOrigins();
  });
}

void TAgentController::WindowHidden() {
  FIsRestored = false;
}

// Calling Setup again for the open dialog is how it is brought in front of the window just
// activated.
void TAgentController::WindowActivated() {
  Guarded("FormActivate", [this] {
    if (FIsRestored && FIsAnySetupDlg) DoPluginSetup(FLastSetupDlg);
  });
}

void TAgentController::RestoreFromTray() {
  FShell.ShowWindow();
  // Set here as well, so the tray handlers see the window as restored whether or not the shell
  // reports it through WindowShown.
  FIsRestored = true;
  if (FIsAnySetupDlg) DoPluginSetup(FLastSetupDlg);
}

// A single click acts only while a setup dialog is open behind a restored window; otherwise it is
// just logged.
void TAgentController::TrayLeftClick() {
  tolvik::LogMessage("WM_LBUTTONDOWN");
  if (FIsRestored && FIsAnySetupDlg) RestoreFromTray();
}

void TAgentController::TrayDoubleClick() {
  if (!FSetupEntries.empty())
    RunMainSetup();
  else
    RestoreFromTray();
}

// The menu is withheld while a setup dialog is open, and the click brings that dialog forward
// instead.
void TAgentController::TrayRightClick() {
  if (FIsRestored && FIsAnySetupDlg) {
    RestoreFromTray();
    return;
  }
  FShell.ShowTrayMenu();
}

void TAgentController::ShowYourself() {
  tolvik::LogMessage("Another start of the Agent asked for its window");
  Guarded("ShowYourself", [this] { RestoreFromTray(); });
  // Told where the status lines go too: a terminal that started the Agent sees why it came up.
  std::printf("Window shown for another start of the Agent\n");
  std::fflush(stdout);
}

void TAgentController::Exit() {
  // Set before Quit, so that whatever Quit sets off already finds the Agent closing.
  FClosing = true;
  FShell.Quit();
}

// Links the policy to the shell: the user's reply goes back through answer into
// TAccessPolicy::Answered. The handler holds this controller by address, so the shell must not
// call it after the controller is gone.
void TAgentController::AskAboutOrigin(const std::string& origin,
                                      std::function<void(bool)> answer) {
  FShell.PromptOrigin(OriginPromptText(origin), [this, answer = std::move(answer)](bool allowed) {
    Guarded("AskAboutOrigin", [&] {
      answer(allowed);
      // After answer, since that call is what changes the allowed list shown here.
      RefreshOrigins();
    });
  });
}

void TAgentController::RemoveAllowedOrigin(const std::string& origin) {
  Guarded("BtnRemoveOriginClick", [&] {
    if (!FAccess) return;
    FAccess->RemoveAllowedOrigin(origin);
    RefreshOrigins();
  });
}

void TAgentController::ConnectionOpened(const std::string& connId, const std::string& origin) {
  FConnections.push_back(TConnectionInfo{connId, origin, std::chrono::system_clock::now(), {}});
  TellConnections();
  StateChanged();
}

// StateChanged is not needed here: the tray state depends on the number of connections, not on
// their sessions.
void TAgentController::ConnectionSession(const std::string& connId,
                                         const std::string& sessionId) {
  if (sessionId.empty()) return;
  const auto it = std::find_if(FConnections.begin(), FConnections.end(),
                               [&](const TConnectionInfo& c) { return c.Id == connId; });
  if (it == FConnections.end()) return;
  // Every packet comes here: only a session new to the connection changes anything.
  if (std::find(it->Sessions.begin(), it->Sessions.end(), sessionId) != it->Sessions.end())
    return;
  it->Sessions.push_back(sessionId);
  TellConnections();
}

void TAgentController::ConnectionClosed(const std::string& connId) {
  const auto removed = std::erase_if(FConnections,
                                     [&](const TConnectionInfo& c) { return c.Id == connId; });
  // An id no longer listed, for instance after StopServer emptied the list, changes nothing the
  // shell would have to hear of.
  if (removed == 0) return;
  TellConnections();
  StateChanged();
}

void TAgentController::JobReported(int event, const TJobInfo& reported) {
  // The event says how the job stands, whatever the report's outcome field holds.
  TJobInfo report = reported;
  report.Outcome = OutcomeOf(event);
  // Matches jobs still printing, newest first. An id used again after its job ended therefore
  // leaves the finished entry untouched.
  auto it = std::find_if(FJobs.begin(), FJobs.end(), [&](const TJobInfo& job) {
    return job.JobId == report.JobId && job.Outcome == TJobOutcome::Printing;
  });
  if (event == SOLVANTA_JOB_BEGUN || it == FJobs.end()) {
    // A job whose beginning was not heard (its plug-in was hosted before the reports were
    // asked for) is listed from its end.
    FJobs.push_front(report);
    // The true start is unknown, so the job is shown as beginning when it ended.
    if (event != SOLVANTA_JOB_BEGUN) FJobs.front().Began = report.Ended;
    it = FJobs.begin();
    // New jobs enter at the front, so the oldest drop off the back, and the iterator to the front
    // entry stays valid.
    while (FJobs.size() > MAX_LISTED_JOBS)
      FJobs.pop_back();
  } else {
    // An end report may know less than the first one, so unknown values do not overwrite known
    // ones: a job begun with 3 pages and ended with 0 keeps its 3.
    TJobInfo& job = *it;
    job.Outcome = report.Outcome;
    job.Reason = report.Reason;
    job.Ended = report.Ended;
    if (!report.Title.empty()) job.Title = report.Title;
    if (!report.Printer.empty()) job.Printer = report.Printer;
    if (report.Bytes >= 0) job.Bytes = report.Bytes;
    if (report.Pages > 0) job.Pages = report.Pages;
    if (report.SpoolerJob > 0) job.SpoolerJob = report.SpoolerJob;
  }
  // A copy, so the note below does not depend on FJobs while the shell handles the calls in
  // between.
  const TJobInfo ended = *it;
  TellJobs();
  StateChanged();
  if (ended.Outcome == TJobOutcome::Printing) return;
  tolvik::LogMessage(JobNoteTitle(ended, TLanguage::English) + ": " +
                     JobNoteText(ended, TLanguage::English));
  // The setting governs the note on the screen; the log line above is written either way.
  if (FJobNotifications)
    FShell.ShowNotification(JobNoteTitle(ended), JobNoteText(ended),
                            ended.Outcome == TJobOutcome::Printed ? TNoteKind::Information
                                                                  : TNoteKind::Warning);
}

void TAgentController::TellConnections() {
  FShell.ConnectionsChanged(FConnections);
}

void TAgentController::TellJobs() {
  // The window shows a plug-in's reason in the user's language where the catalog knows its
  // pattern; the log keeps the English one.
  std::vector<TJobInfo> shown = Jobs();
  for (TJobInfo& job : shown)
    job.Reason = tolvik::TrFilled(job.Reason);
  FShell.JobsChanged(shown);
}

// 0 stands for not listening. The connector is asked because the port in use may not be the
// configured one.
int TAgentController::ListeningPort() const {
  if (!FServer || !FServer->Connector().GetActive()) return 0;
  return FServer->Connector().Port();
}

// The first state that fits wins: a stopped server hides jobs still marked as printing, and
// printing hides the connections.
TTrayState TAgentController::TrayState() const {
  if (ListeningPort() == 0) return TTrayState::Stopped;
  if (std::any_of(FJobs.begin(), FJobs.end(),
                  [](const TJobInfo& job) { return job.Outcome == TJobOutcome::Printing; }))
    return TTrayState::Printing;
  return FConnections.empty() ? TTrayState::Listening : TTrayState::Connected;
}

std::string TAgentController::TrayToolTip() const {
  std::string tip = std::string(AGENT_PRODUCT_NAME) + "\n";
  switch (TrayState()) {
  case TTrayState::Stopped:
    return tip + FillIn(Tr("Not listening: %1"), {FStatus});
  case TTrayState::Listening:
    return tip +
           FillIn(Tr("Listening on port %1, no page connected"), {std::to_string(ListeningPort())});
  case TTrayState::Connected:
    return tip + (FConnections.size() == 1
                      ? std::string(Tr("1 page connected"))
                      : FillIn(Tr("%1 pages connected"), {std::to_string(FConnections.size())}));
  case TTrayState::Printing: {
    const auto printing = std::count_if(FJobs.begin(), FJobs.end(), [](const TJobInfo& job) {
      return job.Outcome == TJobOutcome::Printing;
    });
    return tip + (printing == 1 ? std::string(Tr("Printing 1 document"))
                                : FillIn(Tr("Printing %1 documents"), {std::to_string(printing)}));
  }
  }
  return std::string(AGENT_PRODUCT_NAME);
}

// The address stays empty while the server is not listening, and a protocol other than "wss" is
// shown as "ws".
TAboutInfo TAgentController::About() const {
  TAboutInfo about{AGENT_PRODUCT_NAME, AGENT_VERSION, Tr(AGENT_DESCRIPTION), {}};
  if (const int port = ListeningPort(); port != 0)
    about.Address =
        tolvik::Format("%s://%s:%d", FConfig.Protocol == "wss" ? "wss" : "ws", CFG_BINDING, port);
  return about;
}

void TAgentController::StateChanged() {
  FShell.TrayStateChanged(TrayState(), TrayToolTip());
  FShell.AboutChanged(About());
}

// A state that cannot be read counts as off, so Open and the tray go on without it.
bool TAgentController::StartAtLogin() const {
  try {
    return FAutostart && FAutostart->Enabled();
  } catch (...) {
    return false;
  }
}

void TAgentController::SetStartAtLogin(bool enabled) {
  try {
    FAutostart->SetEnabled(enabled);
    tolvik::LogMessage(enabled ? "Start at login: on" : "Start at login: off");
  } catch (const std::exception& e) {
    tolvik::LogWarning("Start at login: " + tolvik::ExceptionText(e));
    FShell.ShowWarning(e.what());
  }
  // Read back from the system rather than taken from the argument, so after a failure the shell
  // shows the state that really holds.
  FShell.StartAtLoginChanged(StartAtLogin());
}

void TAgentController::SetJobNotifications(bool enabled) {
  try {
    UpdateLocalServerIni([enabled](platform::TIniFile& ini) {
      ini.SetBoolValue(CFG_SECTION_AGENT, CFG_KEY_JOB_NOTIFICATIONS, enabled);
    });
    // Reached only when the file was written. After a failure the old value stays in force, and
    // the call at the end sets the shell back to it.
    FJobNotifications = enabled;
  } catch (const std::exception& e) {
    tolvik::LogWarning("Job notifications: " + tolvik::ExceptionText(e));
    FShell.ShowWarning(e.what());
  }
  FShell.JobNotificationsChanged(FJobNotifications);
}

void TAgentController::RefreshOrigins() {
  if (!FAccess) return;
  FShell.AllowedOriginsChanged(FAccess->AllowedOrigins());
}

} // namespace pylox
