#include "agent/main_window.h"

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

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <filesystem>

// Resources of a static library are registered by hand, outside any namespace.
static void InitAgentResources() {
  Q_INIT_RESOURCE(agent);
}

namespace pylox {

namespace {

constexpr const char* kUnit = "Pylox.LocalServer.Main";
constexpr int ROLE_LIB = Qt::UserRole;
constexpr int ROLE_TAG = Qt::UserRole + 1;

QPixmap RenderSvg(const QString& resource, const QSize& size) {
  QSvgRenderer renderer(resource);
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  return pixmap;
}

QString FromStd(const std::string& text) {
  return QString::fromStdString(text);
}

// Qt slots are a boundary: a failure is logged and goes no further.
template <typename F> void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    tolvik::LogException(std::string(what) + ": " + tolvik::ExceptionText(e));
  } catch (...) {
    tolvik::LogException(std::string(what) + ": unknown exception");
  }
}

} // namespace

QIcon AgentIcon() {
  static const bool registered = (InitAgentResources(), true);
  (void)registered;
  QIcon icon;
  for (int size : {16, 22, 32, 48, 64, 128})
    icon.addPixmap(RenderSvg(":/agent/icon.svg", QSize(size, size)));
  return icon;
}

TFrmMain::TFrmMain() {
  auto scope = tolvik::LogNamedScope(kUnit, "FormCreate");
  FIsAnySetupDlg = false;
  FLastSetupDlg.clear();
  FIsRestored = false;
  FLoading = true;
  BuildWindow();
  FConfig = LoadConfig();
  // Who may connect: made (and the programs' secret with it) before the server first starts.
  FAccess = std::make_shared<TAccessPolicy>();
  FAccess->LoadSecret();
  Guarded("LoadOrigins", [this] { FAccess->SetStore(std::make_shared<TIniOriginStore>()); });
  AutoLoadPlugins();
  StartServer();
  FLoading = false;
  FClosing = false;
  CreateTrayIcon();
  // Someone can be asked about a new page only where there is a desktop with a tray; elsewhere
  // such a page is refused and the log says which line allows it.
  if (FTrayIcon) {
    FAccess->SetAsker([this](const std::string& origin, std::function<void(bool)> answer) {
      AskAboutOrigin(origin, std::move(answer));
    });
  } else {
    tolvik::LogMessage("Nobody can be asked about new pages here: a page is let in only when its "
                       "origin is in AllowedOrigins of section [WS]");
  }
  RefreshOrigins();
}

TFrmMain::~TFrmMain() {
  auto scope = tolvik::LogNamedScope(kUnit, "FormDestroy");
  Guarded("FormDestroy", [this] { StopServer(); });
  FServer.reset();
  for (const QPointer<QMessageBox>& prompt : FPrompts)
    delete prompt.data(); // unanswered: the page stays refused
  RemoveTrayIcon();
}

void TFrmMain::BuildWindow() {
  setWindowTitle(MAIN_WINDOW_CAPTION);
  setWindowIcon(AgentIcon()); // registers the resources the logo below needs too
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(453, 378);

  SolvantaLogo = new QLabel(this);
  SolvantaLogo->setPixmap(RenderSvg(":/agent/logo.svg", QSize(429, 64)));
  auto* label1 = new QLabel("Plugins:", this);
  lvPlugins = new QListWidget(this);
  lvPlugins->setSelectionMode(QAbstractItemView::SingleSelection);
  lblSetupHelp = new QLabel("Double click on selected item for Setup", this);
  lblSetupHelp->hide();
  auto* labelOrigins = new QLabel("Allowed web pages:", this);
  lvOrigins = new QListWidget(this);
  lvOrigins->setSelectionMode(QAbstractItemView::SingleSelection);
  lvOrigins->setFixedHeight(64);
  BtnRemoveOrigin = new QPushButton("Remove", this);
  BtnRemoveOrigin->setEnabled(false);
  LblStatus = new QLabel("Status", this);
  BtnApply = new QPushButton("Apply", this);
  BtnApply->setEnabled(false);
  BtnApply->hide();
  BtnClose = new QPushButton("Close", this);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(LblStatus, 1);
  buttons->addWidget(BtnApply);
  buttons->addWidget(BtnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(SolvantaLogo);
  layout->addWidget(label1);
  layout->addWidget(lvPlugins, 1);
  layout->addWidget(lblSetupHelp);
  auto* origins = new QHBoxLayout;
  origins->addWidget(lvOrigins, 1);
  origins->addWidget(BtnRemoveOrigin, 0, Qt::AlignTop);
  layout->addWidget(labelOrigins);
  layout->addLayout(origins);
  layout->addLayout(buttons);

  FPopupTray = std::make_unique<QMenu>();
  QAction* about = FPopupTray->addAction("About");
  about->setData(QString());
  connect(about, &QAction::triggered, this, [this] { MenuItemAboutClick(); });

  connect(lvPlugins, &QListWidget::itemSelectionChanged, this, [this] { lvPluginsChange(); });
  connect(lvPlugins, &QListWidget::itemDoubleClicked, this, [this] { lvPluginsDblClick(); });
  connect(BtnApply, &QPushButton::clicked, this, [this] { BtnApplyClick(); });
  connect(lvOrigins, &QListWidget::itemSelectionChanged, this,
          [this] { BtnRemoveOrigin->setEnabled(!lvOrigins->selectedItems().isEmpty()); });
  connect(BtnRemoveOrigin, &QPushButton::clicked, this, [this] { BtnRemoveOriginClick(); });
  connect(BtnClose, &QPushButton::clicked, this, [this] { close(); });

  if (const QScreen* screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

std::string TFrmMain::GetCurDir() {
  std::string dir = std::filesystem::path(platform::ProgramPath()).parent_path().string() + "/";
  tolvik::LogMessage(tolvik::Format("GetCurDir: %s", dir.c_str()));
  return dir;
}

void TFrmMain::AutoLoadPlugins() {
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

bool TFrmMain::TryToAddChannelsPlugin(const std::string& libFileName, bool silent) {
  const TAddOutcome outcome = FPlugins.TryToAdd(libFileName);
  if (outcome.Check == TPluginCheck::Invalid && !silent)
    QMessageBox::critical(this, windowTitle(), "Invalid library");
  if (!outcome.Warning.empty() && !silent)
    QMessageBox::warning(this, windowTitle(), FromStd(outcome.Warning));
  if (!outcome.Added) return false;
  AddPluginItem(FPlugins.Items().back());
  if (outcome.Data.HasSetup) AddSetupMenuItem(outcome.Data);
  return true;
}

void TFrmMain::AddPluginItem(const TPluginItem& item) {
  auto* view = new QListWidgetItem(FromStd(item.Text + "\n" + item.LibFileName), lvPlugins);
  view->setData(ROLE_LIB, FromStd(item.LibFileName));
  view->setData(ROLE_TAG, item.Tag);
  view->setSizeHint(QSize(0, 40));
}

void TFrmMain::AddSetupMenuItem(const TPluginData& data) {
  QAction* action = FPopupTray->addAction(FromStd("Setup " + data.FriendlyName));
  action->setData(FromStd(data.LibFileName));
  action->setProperty("tag", data.IsMainSetup ? 1 : 0);
  connect(action, &QAction::triggered, this, [this, action] { SetupMenuItemClick(action); });
}

void TFrmMain::SetupMenuItemClick(QAction* item) {
  Guarded("SetupMenuItemClick", [&] {
    if (item != nullptr) DoPluginSetup(item->data().toString().toStdString());
  });
}

void TFrmMain::SetStatus(const QString& text) {
  LblStatus->setText(text);
  tolvik::LogMessage("Status: " + text.toStdString());
  // A tray program has no other output; whoever started it from a terminal sees its state here.
  std::printf("%s\n", text.toUtf8().constData());
  std::fflush(stdout);
}

QString TFrmMain::StatusText() const {
  return LblStatus->text();
}

void TFrmMain::SaveConfigNow() {
  SaveConfig(FConfig, FPlugins.LibFileNames());
}

void TFrmMain::StartServer() {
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
    SetStatus(QString("Server started at %1").arg(port));
    return;
  }
  tolvik::LogWarning(squatted);
  SetStatus(QString("Server started at %1 (port %2 is held by another user)")
                .arg(port)
                .arg(FConfig.Port));
  if (FTrayIcon) FTrayIcon->showMessage(windowTitle(), FromStd(squatted), QSystemTrayIcon::Warning);
}

void TFrmMain::AskAboutOrigin(const std::string& origin, std::function<void(bool)> answer) {
  const QString question = FromStd(OriginPromptText(origin));
  // Without a parent: the window itself is mostly hidden in the tray.
  auto* box = new QMessageBox(QMessageBox::Question, windowTitle(), question);
  QPushButton* allow = box->addButton("Allow", QMessageBox::AcceptRole);
  QPushButton* deny = box->addButton("Deny", QMessageBox::RejectRole);
  box->setDefaultButton(deny);
  box->setEscapeButton(deny);
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, box, allow, answer] {
    Guarded("AskAboutOrigin", [&] {
      answer(box->clickedButton() == allow);
      RefreshOrigins();
    });
  });
  FPrompts.erase(std::remove_if(FPrompts.begin(), FPrompts.end(),
                                [](const QPointer<QMessageBox>& p) { return p.isNull(); }),
                 FPrompts.end());
  FPrompts.emplace_back(box);
  box->show();
  box->raise();
  box->activateWindow();
  if (FTrayIcon) FTrayIcon->showMessage(windowTitle(), question, QSystemTrayIcon::Information);
}

void TFrmMain::RefreshOrigins() {
  if (!FAccess) return;
  lvOrigins->clear();
  for (const std::string& origin : FAccess->AllowedOrigins())
    lvOrigins->addItem(FromStd(origin));
  BtnRemoveOrigin->setEnabled(false);
}

void TFrmMain::BtnRemoveOriginClick() {
  Guarded("BtnRemoveOriginClick", [this] {
    const QList<QListWidgetItem*> selected = lvOrigins->selectedItems();
    if (selected.isEmpty() || !FAccess) return;
    FAccess->RemoveAllowedOrigin(selected.front()->text().toStdString());
    RefreshOrigins();
  });
}

void TFrmMain::StopServer() {
  auto scope = tolvik::LogNamedScope(kUnit, "StopServer");
  if (!FServer) return;
  SetStatus("Stopping Server...");
  FServer->ClearPlugins();
  FServer->Stop();
  SetStatus("Server stopped");
}

void TFrmMain::BtnApplyClick() {
  Guarded("BtnApplyClick", [this] {
    SaveConfigNow();
    BtnApply->setEnabled(false);
    StopServer();
    StartServer();
  });
}

void TFrmMain::ConfigChanged() {
  if (!FLoading) BtnApply->setEnabled(true);
}

void TFrmMain::BtnAddPluginClick() {
  Guarded("BtnAddPluginClick", [this] {
    const QString file =
        QFileDialog::getOpenFileName(this, "Add plug-in", FromStd(GetCurDir()), QString("Plug-ins (%1)").arg(PLATFORM_PLUGIN_PATTERN));
    if (file.isEmpty()) return;
    TryToAddChannelsPlugin(file.toStdString(), false);
    ConfigChanged();
  });
}

void TFrmMain::BtnRemovePluginClick() {
  const int row = lvPlugins->currentRow();
  if (row < 0 || lvPlugins->currentItem() == nullptr || !lvPlugins->currentItem()->isSelected())
    return;
  delete lvPlugins->takeItem(row);
  FPlugins.Remove(static_cast<std::size_t>(row));
  ConfigChanged();
}

void TFrmMain::lvPluginsChange() {
  const QList<QListWidgetItem*> selected = lvPlugins->selectedItems();
  lblSetupHelp->setVisible(!selected.isEmpty() && selected.front()->data(ROLE_TAG).toInt() == 1);
}

void TFrmMain::lvPluginsDblClick() {
  Guarded("lvPluginsDblClick", [this] {
    const QList<QListWidgetItem*> selected = lvPlugins->selectedItems();
    if (!selected.isEmpty() && selected.front()->data(ROLE_TAG).toInt() == 1)
      DoPluginSetup(selected.front()->data(ROLE_LIB).toString().toStdString());
  });
}

void TFrmMain::DoPluginSetup(const std::string& libFileName) {
  auto scope = tolvik::LogNamedScope(kUnit, "DoPluginSetup");
  tolvik::LogMessage(tolvik::Format("ALibFileName: %s", libFileName.c_str()));
  std::string target = libFileName;
  if (FIsAnySetupDlg && !platform::SameFileName(FLastSetupDlg, libFileName)) {
    tolvik::LogMessage(tolvik::Format("DoPluginSetup(%s): There is a Setup Openned \"%s\".",
                                      libFileName.c_str(), FLastSetupDlg.c_str()));
    target = FLastSetupDlg;
  }
  const platform::TModuleHandle handle = platform::LoadModule(target);
  if (handle == nullptr) {
    tolvik::LogWarning("DoPluginSetup: " + platform::LastModuleError());
    return;
  }
  FLastSetupDlg = target;
  FIsAnySetupDlg = true;
  if (const auto setup = reinterpret_cast<TSetupProc>(platform::ModuleSymbol(handle, "Setup"))) {
    // Modal in the plug-in: tray clicks meanwhile come back here and reach the same plug-in,
    // which brings its open dialog forward and answers false.
    FIsAnySetupDlg = (setup() & 0xFFFF) == 0;
  }
  platform::FreeModule(handle);
}

void TFrmMain::CreateTrayIcon() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    tolvik::LogMessage("No system tray on this desktop: running without a tray icon");
    return;
  }
  FTrayIcon = std::make_unique<QSystemTrayIcon>(AgentIcon());
  FTrayIcon->setToolTip(windowTitle());
  connect(FTrayIcon.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            Guarded("TrayWndProc", [&] {
              if (reason == QSystemTrayIcon::Trigger) TrayLeftClick();
              if (reason == QSystemTrayIcon::DoubleClick) TrayDoubleClick();
              if (reason == QSystemTrayIcon::Context) TrayRightClick();
            });
          });
  FTrayIcon->show();
}

void TFrmMain::RemoveTrayIcon() {
  if (FTrayIcon) FTrayIcon->hide();
  FTrayIcon.reset();
}

void TFrmMain::MinimizeToTray() {
  hide();
  FIsRestored = false;
}

void TFrmMain::RestoreFromTray() {
  show();
  raise();
  activateWindow();
  FIsRestored = true;
  if (FIsAnySetupDlg) DoPluginSetup(FLastSetupDlg);
}

void TFrmMain::TrayLeftClick() {
  tolvik::LogMessage("WM_LBUTTONDOWN");
  if (FIsRestored && FIsAnySetupDlg) RestoreFromTray();
}

void TFrmMain::TrayDoubleClick() {
  if (FPopupTray->actions().size() > 1)
    RunMainSetup();
  else
    RestoreFromTray();
}

void TFrmMain::TrayRightClick() {
  if (FIsRestored && FIsAnySetupDlg) {
    RestoreFromTray();
    return;
  }
  FPopupTray->popup(QCursor::pos());
}

void TFrmMain::RunMainSetup() {
  const QList<QAction*> items = FPopupTray->actions();
  QAction* main = nullptr;
  for (QAction* item : items)
    if (item->property("tag").toInt() == 1) {
      main = item;
      break;
    }
  if (main == nullptr && items.size() > 1) main = items[1];
  if (main != nullptr) SetupMenuItemClick(main);
}

void TFrmMain::MenuItemAboutClick() {
  Guarded("MenuItemAboutClick", [this] { RestoreFromTray(); });
}

void TFrmMain::miManagerClick() {
  Guarded("miManagerClick", [this] { RestoreFromTray(); });
}

void TFrmMain::FormActivate() {
  if (FIsRestored && FIsAnySetupDlg) DoPluginSetup(FLastSetupDlg);
}

void TFrmMain::StyleClick() {
  FClosing = true;
  close();
}

void TFrmMain::showEvent(QShowEvent* event) {
  FIsRestored = true;
  Guarded("FormShow", [this] {
    if (FAccess) FAccess->RefreshLists(); // the file may have been edited meanwhile
    RefreshOrigins();
  });
  QWidget::showEvent(event);
}

void TFrmMain::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow())
    Guarded("FormActivate", [this] { FormActivate(); });
  QWidget::changeEvent(event);
}

void TFrmMain::closeEvent(QCloseEvent* event) {
  // Without a tray the window hides all the same: the server keeps serving the browser, and the
  // program ends through Exit or a stop request from outside.
  if (!FClosing) {
    event->ignore();
    MinimizeToTray();
    return;
  }
  event->accept();
  // The window closing for good ends the program.
  QCoreApplication::quit();
}

} // namespace pylox
