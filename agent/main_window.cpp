#include "agent/main_window.h"

#include "agent/local_server_instance.h"
#include "platform/platform.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"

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

// Resources of a static library are registered by hand, outside any namespace.
static void InitAgentResources() {
  Q_INIT_RESOURCE(agent);
}

namespace pylox {

namespace {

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

using tolvik::Guarded;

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
  BuildWindow();
  FController = std::make_unique<TAgentController>(static_cast<IAgentShell&>(*this));
  FController->Open();
  CreateTrayIcon();
  FController->SetPromptsPossible(FTrayIcon != nullptr);
}

TFrmMain::~TFrmMain() {
  // The server goes first, while the window can still show its status.
  FController->Close();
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
  connect(BtnApply, &QPushButton::clicked, this, [this] { FController->Apply(); });
  connect(lvOrigins, &QListWidget::itemSelectionChanged, this,
          [this] { BtnRemoveOrigin->setEnabled(!lvOrigins->selectedItems().isEmpty()); });
  connect(BtnRemoveOrigin, &QPushButton::clicked, this, [this] { BtnRemoveOriginClick(); });
  connect(BtnClose, &QPushButton::clicked, this, [this] { close(); });

  if (const QScreen* screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TFrmMain::ShowStatus(const std::string& text) {
  LblStatus->setText(FromStd(text));
}

QString TFrmMain::StatusText() const {
  return LblStatus->text();
}

void TFrmMain::ShowWarning(const std::string& text) {
  QMessageBox::warning(this, windowTitle(), FromStd(text));
}

void TFrmMain::ShowError(const std::string& text) {
  QMessageBox::critical(this, windowTitle(), FromStd(text));
}

void TFrmMain::ShowTrayNote(const std::string& text) {
  if (FTrayIcon) FTrayIcon->showMessage(windowTitle(), FromStd(text), QSystemTrayIcon::Warning);
}

void TFrmMain::PluginAdded(const TPluginItem& item) {
  auto* view = new QListWidgetItem(FromStd(item.Text + "\n" + item.LibFileName), lvPlugins);
  view->setData(ROLE_LIB, FromStd(item.LibFileName));
  view->setData(ROLE_TAG, item.Tag);
  view->setSizeHint(QSize(0, 40));
}

void TFrmMain::PluginRemoved(std::size_t index) {
  delete lvPlugins->takeItem(static_cast<int>(index));
}

void TFrmMain::SetupEntryAdded(const TSetupEntry& entry) {
  QAction* action = FPopupTray->addAction(FromStd(entry.Text));
  action->setData(FromStd(entry.LibFileName));
  action->setProperty("tag", entry.IsMainSetup ? 1 : 0);
  connect(action, &QAction::triggered, this, [this, action] { SetupMenuItemClick(action); });
}

void TFrmMain::SetupMenuItemClick(QAction* item) {
  // The menu's entries after "About" are the controller's setup entries, in order.
  const int index = static_cast<int>(FPopupTray->actions().indexOf(item)) - 1;
  if (index >= 0) FController->SetupEntryClicked(static_cast<std::size_t>(index));
}

void TFrmMain::ApplyEnabled(bool enabled) {
  BtnApply->setEnabled(enabled);
}

void TFrmMain::PromptOrigin(const std::string& text, std::function<void(bool)> answer) {
  const QString question = FromStd(text);
  // Without a parent: the window itself is mostly hidden in the tray.
  auto* box = new QMessageBox(QMessageBox::Question, windowTitle(), question);
  QPushButton* allow = box->addButton("Allow", QMessageBox::AcceptRole);
  QPushButton* deny = box->addButton("Deny", QMessageBox::RejectRole);
  box->setDefaultButton(deny);
  box->setEscapeButton(deny);
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this,
          [box, allow, answer] { answer(box->clickedButton() == allow); });
  FPrompts.erase(std::remove_if(FPrompts.begin(), FPrompts.end(),
                                [](const QPointer<QMessageBox>& p) { return p.isNull(); }),
                 FPrompts.end());
  FPrompts.emplace_back(box);
  box->show();
  box->raise();
  box->activateWindow();
  if (FTrayIcon) FTrayIcon->showMessage(windowTitle(), question, QSystemTrayIcon::Information);
}

void TFrmMain::AllowedOriginsChanged(const std::vector<std::string>& origins) {
  lvOrigins->clear();
  for (const std::string& origin : origins)
    lvOrigins->addItem(FromStd(origin));
  BtnRemoveOrigin->setEnabled(false);
}

void TFrmMain::BtnRemoveOriginClick() {
  const QList<QListWidgetItem*> selected = lvOrigins->selectedItems();
  if (!selected.isEmpty())
    FController->RemoveAllowedOrigin(selected.front()->text().toStdString());
}

void TFrmMain::BtnAddPluginClick() {
  Guarded("BtnAddPluginClick", [this] {
    const QString file = QFileDialog::getOpenFileName(
        this, "Add plug-in", FromStd(GetCurDir()), QString("Plug-ins (%1)").arg(PLATFORM_PLUGIN_PATTERN));
    if (!file.isEmpty()) FController->AddPluginByUser(file.toStdString());
  });
}

void TFrmMain::BtnRemovePluginClick() {
  const int row = lvPlugins->currentRow();
  if (row < 0 || lvPlugins->currentItem() == nullptr || !lvPlugins->currentItem()->isSelected())
    return;
  FController->RemovePlugin(static_cast<std::size_t>(row));
}

void TFrmMain::lvPluginsChange() {
  const QList<QListWidgetItem*> selected = lvPlugins->selectedItems();
  lblSetupHelp->setVisible(!selected.isEmpty() && selected.front()->data(ROLE_TAG).toInt() == 1);
}

void TFrmMain::lvPluginsDblClick() {
  const QList<QListWidgetItem*> selected = lvPlugins->selectedItems();
  if (!selected.isEmpty())
    FController->PluginDoubleClicked(static_cast<std::size_t>(lvPlugins->row(selected.front())));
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
  FController->WindowHidden();
}

void TFrmMain::ShowWindow() {
  show();
  raise();
  activateWindow();
}

void TFrmMain::ShowTrayMenu() {
  FPopupTray->popup(QCursor::pos());
}

void TFrmMain::MenuItemAboutClick() {
  Guarded("MenuItemAboutClick", [this] { RestoreFromTray(); });
}

void TFrmMain::miManagerClick() {
  Guarded("miManagerClick", [this] { RestoreFromTray(); });
}

void TFrmMain::Quit() {
  close();
}

void TFrmMain::showEvent(QShowEvent* event) {
  FController->WindowShown();
  QWidget::showEvent(event);
}

void TFrmMain::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow())
    FController->WindowActivated();
  QWidget::changeEvent(event);
}

void TFrmMain::closeEvent(QCloseEvent* event) {
  // Without a tray the window hides all the same: the server keeps serving the browser, and the
  // program ends through Exit or a stop request from outside.
  if (!FController->Closing()) {
    event->ignore();
    MinimizeToTray();
    return;
  }
  event->accept();
  // The window closing for good ends the program.
  QCoreApplication::quit();
}

} // namespace pylox
