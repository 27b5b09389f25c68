#include "agent/agent_controller.h"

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
#include "solvanta/plugin.h"

#include <cstdio>
#include <filesystem>

namespace pylox {

namespace {

constexpr const char* kUnit = "Pylox.LocalServer.Main";

using tolvik::Guarded;

} // namespace

TAgentController::TAgentController(IAgentShell& shell) : FShell(shell) {}

TAgentController::~TAgentController() {
  Close();
}

void TAgentController::Open() {
  auto scope = tolvik::LogNamedScope(kUnit, "FormCreate");
  FIsAnySetupDlg = false;
  FLastSetupDlg.clear();
  FIsRestored = false;
  FLoading = true;
  FConfig = LoadConfig();
  // Who may connect: made (and the programs' secret with it) before the server first starts.
  FAccess = std::make_shared<TAccessPolicy>();
  FAccess->LoadSecret();
  Guarded("LoadOrigins", [this] { FAccess->SetStore(std::make_shared<TIniOriginStore>()); });
  AutoLoadPlugins();
  StartServer();
  FLoading = false;
  FClosing = false;
}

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
  if (FClosed) return;
  FClosed = true;
  auto scope = tolvik::LogNamedScope(kUnit, "FormDestroy");
  Guarded("FormDestroy", [this] { StopServer(); });
  FServer.reset();
}

std::string TAgentController::GetCurDir() {
  std::string dir = std::filesystem::path(platform::ProgramPath()).parent_path().string();
  dir += PLATFORM_PATH_DELIMITER;
  tolvik::LogMessage(tolvik::Format("GetCurDir: %s", dir.c_str()));
  return dir;
}

void TAgentController::AutoLoadPlugins() {
  auto scope = tolvik::LogNamedScope(kUnit, "AutoLoadPlugins");
  if (!FPlugins.Items().empty()) return;
  const std::vector<std::string> files = PluginCandidates(GetCurDir());
  bool added = false;
  for (const std::string& file : files) {
    try {
      added = TryToAddChannelsPlugin(file, true) || added;
    } catch (const std::exception& e) {
      tolvik::LogException("LoadPlugin: " + tolvik::ExceptionText(e));
    }
  }
  // The list is only recorded: a file that cannot be written leaves the Agent serving.
  if (added) Guarded("AutoLoadPlugins", [this] { SaveConfigNow(); });
}

bool TAgentController::TryToAddChannelsPlugin(const std::string& libFileName, bool silent) {
  const TAddOutcome outcome = FPlugins.TryToAdd(libFileName);
  if (outcome.Check == TPluginCheck::Invalid && !silent) FShell.ShowError("Invalid library");
  if (!outcome.Warning.empty() && !silent) FShell.ShowWarning(outcome.Warning);
  if (!outcome.Added) return false;
  FShell.PluginAdded(FPlugins.Items().back());
  if (outcome.Data.HasSetup) {
    TSetupEntry entry{"Setup " + outcome.Data.FriendlyName, outcome.Data.LibFileName,
                      outcome.Data.IsMainSetup};
    FSetupEntries.push_back(entry);
    FShell.SetupEntryAdded(entry);
  }
  return true;
}

void TAgentController::SetStatus(const std::string& text) {
  FStatus = text;
  FShell.ShowStatus(text);
  tolvik::LogMessage("Status: " + text);
  // A tray program has no other output; whoever started it from a terminal sees its state here.
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void TAgentController::SaveConfigNow() {
  SaveConfig(FConfig, FPlugins.LibFileNames());
}

void TAgentController::StartServer() {
  auto scope = tolvik::LogNamedScope(kUnit, "StartServer");
  SetStatus("Starting Server...");
  if (!FServer) FServer = std::make_unique<TWSLocalServerInstance>();
  SetStatus("Starting Server. Adding plugins...");
  // The modules the scan inspected are hosted as they are, without a second load.
  for (std::size_t i = 0; i < FPlugins.Items().size(); ++i)
    FServer->AddPlugin(FPlugins.Items()[i].LibFileName, FPlugins.TakeModule(i));
  SetStatus("Starting Server...");
  const int port = FindFreePort(FConfig.Port, true, FREE_PORT_RESERVE_SECONDS);
  FServer->Connector().SetAccessPolicy(FAccess);
  ApplyWSSecuritySettings(ReadWSSecuritySettings(GetCfgfileName()), FServer->Connector());
  if (FAccess) FAccess->RefreshLists(); // the file's lists, not only its AllowedOrigins
  FServer->Start(CFG_BINDING, port, FConfig.Protocol == "wss");
  // A port taken by another user may be a program waiting for the pages meant for this Agent.
  const std::string squatted = ForeignPortHolderNote(FConfig.Port, port);
  if (squatted.empty()) {
    SetStatus(tolvik::Format("Server started at %d", port));
    return;
  }
  tolvik::LogWarning(squatted);
  SetStatus(tolvik::Format("Server started at %d (port %d is held by another user)", port,
                           FConfig.Port));
  FShell.ShowTrayNote(squatted);
}

void TAgentController::StopServer() {
  auto scope = tolvik::LogNamedScope(kUnit, "StopServer");
  if (!FServer) return;
  SetStatus("Stopping Server...");
  FServer->ClearPlugins();
  FServer->Stop();
  SetStatus("Server stopped");
}

void TAgentController::Apply() {
  Guarded("BtnApplyClick", [this] {
    SaveConfigNow();
    FShell.ApplyEnabled(false);
    StopServer();
    StartServer();
  });
}

void TAgentController::ConfigChanged() {
  if (!FLoading) FShell.ApplyEnabled(true);
}

void TAgentController::AddPluginByUser(const std::string& libFileName) {
  Guarded("BtnAddPluginClick", [&] {
    TryToAddChannelsPlugin(libFileName, false);
    ConfigChanged();
  });
}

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
  FLastSetupDlg = target;
  FIsAnySetupDlg = true;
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

void TAgentController::WindowActivated() {
  Guarded("FormActivate", [this] {
    if (FIsRestored && FIsAnySetupDlg) DoPluginSetup(FLastSetupDlg);
  });
}

void TAgentController::RestoreFromTray() {
  FShell.ShowWindow();
  FIsRestored = true;
  if (FIsAnySetupDlg) DoPluginSetup(FLastSetupDlg);
}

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

void TAgentController::TrayRightClick() {
  if (FIsRestored && FIsAnySetupDlg) {
    RestoreFromTray();
    return;
  }
  FShell.ShowTrayMenu();
}

void TAgentController::Exit() {
  FClosing = true;
  FShell.Quit();
}

void TAgentController::AskAboutOrigin(const std::string& origin,
                                      std::function<void(bool)> answer) {
  FShell.PromptOrigin(OriginPromptText(origin), [this, answer = std::move(answer)](bool allowed) {
    Guarded("AskAboutOrigin", [&] {
      answer(allowed);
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

void TAgentController::RefreshOrigins() {
  if (!FAccess) return;
  FShell.AllowedOriginsChanged(FAccess->AllowedOrigins());
}

} // namespace pylox
