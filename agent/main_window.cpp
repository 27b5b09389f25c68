/*
 * Builds the Agent's main window and tray icon, hands the user's clicks to TAgentController and
 * draws what the controller reports back through IAgentShell. The window makes no decisions of its
 * own: lists are cleared and refilled from what they are given, and rows are matched to the
 * controller's entries by position, so both sides must keep the same order. Widgets are made
 * before the controller, since its calls reach into them, and the tray icon after it, from the
 * state and tooltip remembered meanwhile. Closing normally only hides the window; it ends the
 * event loop once the controller says it is closing.
 */
#include "agent/main_window.h"

#include "agent/local_server_instance.h"
#include "platform/platform.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/translate.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <memory>

// Resources of a static library are registered by hand, outside any namespace.
static void InitAgentResources() {
  Q_INIT_RESOURCE(agent);
}
// Kept apart from the pictures because only a language other than English needs these files.
static void InitAgentTranslations() {
  Q_INIT_RESOURCE(agent_translations);
}

namespace pylox {

namespace {

// Set on the rows of lvPlugins only. The connection and job lists keep their ids under plain
// Qt::UserRole, the same number as ROLE_LIB, which does not clash because each list has its own
// items.
constexpr int ROLE_LIB = Qt::UserRole;
constexpr int ROLE_TAG = Qt::UserRole + 1;

// Draws the picture scaled to the whole pixmap. The transparent fill is needed because a new
// pixmap's contents are undefined and would show through wherever the SVG paints nothing.
QPixmap RenderSvg(const QString& resource, const QSize& size) {
  QSvgRenderer renderer(resource);
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  return pixmap;
}

// The product logo with its subtitle in the window's language (the picture writes it in English).
QPixmap RenderLogo(const QString& subtitle) {
  // If the resource cannot be read, the SVG stays empty and the label gets a transparent picture
  // of the same size, so the layout does not move.
  QFile file(":/agent/logo.svg");
  QByteArray svg = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  // This is a plain text match on the SVG source: if the subtitle in the picture is reworded,
  // nothing is replaced and the logo stays in English. Escaping keeps the SVG well-formed when a
  // translation contains & or <.
  svg.replace(">Virtual Channel Server<", (">" + subtitle.toHtmlEscaped() + "<").toUtf8());
  QSvgRenderer renderer(svg);
  QPixmap pixmap(429, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  return pixmap;
}

// Reads the bytes as UTF-8, so strings given to the window must be in that encoding.
QString FromStd(const std::string& text) {
  return QString::fromStdString(text);
}

using tolvik::Guarded;

// Local time: the clock alone for today, the date and minutes for another day. The text is made
// when a list is filled, so a row written as 23:59:10 keeps that form after midnight until its
// list is filled again.
QString TimeText(std::chrono::system_clock::time_point when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms);
  return time.date() == QDate::currentDate() ? time.toString("HH:mm:ss")
                                             : time.toString("yyyy-MM-dd HH:mm");
}

// Colours the mark on the tray icon, and the dots of connected pages, which borrow the Connected
// green. The grey after the switch serves a value outside the enum.
QColor StateColor(TTrayState state) {
  switch (state) {
  case TTrayState::Stopped: return QColor(0x8A, 0x8A, 0x8A);
  case TTrayState::Listening: return QColor(0xF2, 0xB1, 0x34);
  case TTrayState::Connected: return QColor(0x2E, 0xA0, 0x43);
  case TTrayState::Printing: return QColor(0x2F, 0x7D, 0xE1);
  }
  return Qt::gray;
}

// Printing and Printed use the same blue and green as Printing and Connected in StateColor, so a
// job's dot matches the tray mark; a new shade has to be changed in both places.
QColor OutcomeColor(TJobOutcome outcome) {
  switch (outcome) {
  case TJobOutcome::Printing: return QColor(0x2F, 0x7D, 0xE1);
  case TJobOutcome::Printed: return QColor(0x2E, 0xA0, 0x43);
  case TJobOutcome::Failed: return QColor(0xC6, 0x28, 0x28);
  case TJobOutcome::Cancelled: return QColor(0x8A, 0x8A, 0x8A);
  }
  return Qt::gray;
}

// The window's texts are in the context of its class, also where a helper writes them.
QString OutcomeText(TJobOutcome outcome) {
  switch (outcome) {
  case TJobOutcome::Printing:
    return QCoreApplication::translate("pylox::TFrmMain", "Printing");
  case TJobOutcome::Printed:
    return QCoreApplication::translate("pylox::TFrmMain", "Printed");
  case TJobOutcome::Failed:
    return QCoreApplication::translate("pylox::TFrmMain", "Failed");
  case TJobOutcome::Cancelled:
    return QCoreApplication::translate("pylox::TFrmMain", "Cancelled");
  }
  return {};
}

// The circle spans 1.5 to 12.5 of the 14 pixels, which leaves room for its outline and the
// smoothing at the edge.
QIcon Dot(const QColor& color) {
  QPixmap pixmap(14, 14);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(color.darker(130));
  painter.setBrush(color);
  painter.drawEllipse(QRectF(1.5, 1.5, 11, 11));
  return QIcon(pixmap);
}

} // namespace

// Needs a running GUI application, as pixmaps do. The static makes the first call register the
// pictures before RenderSvg opens them; later calls skip that step. One pixmap per size is drawn
// from the SVG, so small icons are not scaled down from a large one.
QIcon AgentIcon() {
  static const bool registered = (InitAgentResources(), true);
  (void)registered;
  QIcon icon;
  for (int size : {16, 22, 32, 48, 64, 128})
    icon.addPixmap(RenderSvg(":/agent/icon.svg", QSize(size, size)));
  return icon;
}

// The program icon with a coloured mark for the state. The mark is half the icon wide and ends
// half a pixel from the edge: at 16 pixels it spans 7.5 to 15.5, at 64 pixels 31.5 to 63.5.
QIcon AgentIcon(TTrayState state) {
  static const bool registered = (InitAgentResources(), true);
  (void)registered;
  QIcon icon;
  for (int size : {16, 22, 32, 48, 64}) {
    QPixmap pixmap = RenderSvg(":/agent/icon.svg", QSize(size, size));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The mark in the lower right corner, large enough to be seen at 16 pixels.
    const qreal d = size * 0.5;
    // The white outline grows with the icon but is not thinner than one pixel: 16 gives 1, 22
    // gives 1.375, 64 gives 4. It sets the mark off from the picture under it.
    painter.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
    painter.setBrush(StateColor(state));
    painter.drawEllipse(QRectF(size - d - 0.5, size - d - 0.5, d, d));
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The order matters. Open may report through the shell methods, which write to the widgets, so
// BuildWindow comes first. The tray icon comes last and starts with whatever TrayStateChanged
// stored while there was none. Only then is it known whether the desktop has a tray, which the
// controller is told for its prompts.
TFrmMain::TFrmMain() {
  BuildWindow();
  FController = std::make_unique<TAgentController>(static_cast<IAgentShell&>(*this));
  FController->Open();
  CreateTrayIcon();
  FController->SetPromptsPossible(FTrayIcon != nullptr);
}

// Must run before the window is built, because tr() is evaluated once, as each widget gets its
// text; a later call does not change a window that exists.
void InstallTranslations() {
  // Kept for the program's life; replaced when asked again (a test that switches the language).
  static std::unique_ptr<QTranslator> own;
  static std::unique_ptr<QTranslator> qt;
  // The old translators go before the language is looked at, so a switch back to English leaves
  // none installed.
  for (auto* translator : {&own, &qt}) {
    if (*translator) QCoreApplication::removeTranslator(translator->get());
    translator->reset();
  }
  // The same choice as the controller's texts (runtime/translate.h), so that the window never
  // mixes two languages: QLocale's own choice would let LANGUAGE=en:de fall through to German.
  const tolvik::TLanguage language = tolvik::UserLanguage();
  // The texts in the source are English already, so no translator is needed.
  if (language == tolvik::TLanguage::English) return;
  InitAgentTranslations();
  const QString code = QString::fromLatin1(tolvik::LanguageCode(language));
  own = std::make_unique<QTranslator>();
  // With the code "de", for instance, this loads ":/i18n/solvanta_de". When loading fails, the
  // window keeps its English texts and the program goes on.
  if (own->load(":/i18n/solvanta_" + code)) {
    QCoreApplication::installTranslator(own.get());
  } else {
    tolvik::LogWarning("No translation of the window for " + code.toStdString());
    own.reset();
  }
  // Qt's own texts (standard buttons, the file dialog), where the system has them.
  qt = std::make_unique<QTranslator>();
  if (qt->load("qtbase_" + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(qt.get());
  else
    qt.reset();
}

TFrmMain::~TFrmMain() {
  // The server goes first, while the window can still show its status.
  FController->Close();
  // The prompts have no parent, so Qt does not delete them with the window. A prompt that was
  // closed and deleted earlier is null here, and deleting null does nothing.
  for (const QPointer<QMessageBox>& prompt : FPrompts)
    delete prompt.data(); // unanswered: the page stays refused
  RemoveTrayIcon();
}

// Creates the widgets and the tray menu and connects their signals. FController does not exist
// yet: the handlers may name it because they run only when the user acts, but nothing here may
// call it directly or show the window, as showEvent uses it.
void TFrmMain::BuildWindow() {
  setWindowTitle(tr(MAIN_WINDOW_CAPTION));
  setWindowIcon(AgentIcon()); // registers the resources the logo below needs too
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // Taller than the plug-in list alone needs: the pages and the jobs are listed below it.
  setFixedSize(453, 660);

  SolvantaLogo = new QLabel(this);
  SolvantaLogo->setObjectName("SolvantaLogo");
  SolvantaLogo->setPixmap(RenderLogo(tr("Virtual Channel Server")));
  LblAbout = new QLabel(this);
  LblAbout->setObjectName("LblAbout");
  LblAbout->setWordWrap(true);
  LblAbout->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* label1 = new QLabel(tr("Plugins:"), this);
  lvPlugins = new QListWidget(this);
  lvPlugins->setSelectionMode(QAbstractItemView::SingleSelection);
  lvPlugins->setFixedHeight(90);
  lblSetupHelp = new QLabel(tr("Double click on selected item for Setup"), this);
  // Shown by lvPluginsChange while the selected plug-in has a setup to open.
  lblSetupHelp->hide();
  auto* labelConnections = new QLabel(tr("Connected pages:"), this);
  lvConnections = new QListWidget(this);
  lvConnections->setObjectName("lvConnections");
  lvConnections->setSelectionMode(QAbstractItemView::NoSelection);
  lvConnections->setFixedHeight(84);
  auto* labelJobs = new QLabel(tr("Recent print jobs:"), this);
  lvJobs = new QListWidget(this);
  lvJobs->setObjectName("lvJobs");
  lvJobs->setSelectionMode(QAbstractItemView::SingleSelection);
  // Lets a long failure reason run over several lines instead of being cut off.
  lvJobs->setWordWrap(true);
  auto* labelOrigins = new QLabel(tr("Allowed web pages:"), this);
  lvOrigins = new QListWidget(this);
  lvOrigins->setSelectionMode(QAbstractItemView::SingleSelection);
  lvOrigins->setFixedHeight(64);
  BtnRemoveOrigin = new QPushButton(tr("Remove"), this);
  BtnRemoveOrigin->setEnabled(false);
  LblStatus = new QLabel(tr("Status"), this);
  BtnApply = new QPushButton(tr("Apply"), this);
  BtnApply->setEnabled(false);
  BtnApply->hide();
  BtnClose = new QPushButton(tr("Close"), this);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(LblStatus, 1);
  buttons->addWidget(BtnApply);
  buttons->addWidget(BtnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(SolvantaLogo);
  layout->addWidget(LblAbout);
  layout->addWidget(label1);
  layout->addWidget(lvPlugins);
  layout->addWidget(lblSetupHelp);
  layout->addWidget(labelConnections);
  layout->addWidget(lvConnections);
  layout->addWidget(labelJobs);
  // The only list without a fixed height: it takes what the others leave of the 660 pixels, and
  // gives some up when the setup hint appears.
  layout->addWidget(lvJobs, 1);
  auto* origins = new QHBoxLayout;
  origins->addWidget(lvOrigins, 1);
  origins->addWidget(BtnRemoveOrigin, 0, Qt::AlignTop);
  layout->addWidget(labelOrigins);
  layout->addLayout(origins);
  layout->addLayout(buttons);

  // Has no parent, so the unique_ptr alone owns it, and with it the actions made for it.
  FPopupTray = std::make_unique<QMenu>();
  QAction* about = FPopupTray->addAction(tr("About"));
  about->setData(QString());
  connect(about, &QAction::triggered, this, [this] { MenuItemAboutClick(); });
  // Setup entries are inserted before this separator, between it and "About". SetupMenuItemClick
  // counts on "About" being the single entry above them, so another entry placed there would shift
  // every setup click by one.
  FSetupSeparator = FPopupTray->addSeparator();
  FStartAtLogin = FPopupTray->addAction(tr("Start at login"));
  FStartAtLogin->setCheckable(true);
  // Qt has flipped the check mark by the time this runs, so checked is the state the user wants.
  // StartAtLoginChanged sets the mark to what the controller reports.
  connect(FStartAtLogin, &QAction::triggered, this, [this](bool checked) {
    Guarded("StartAtLoginClick", [&] { FController->SetStartAtLogin(checked); });
  });
  FJobNotifications = FPopupTray->addAction(tr("Notify about print jobs"));
  FJobNotifications->setCheckable(true);
  connect(FJobNotifications, &QAction::triggered, this, [this](bool checked) {
    Guarded("JobNotificationsClick", [&] { FController->SetJobNotifications(checked); });
  });
  FPopupTray->addSeparator();
  FQuit = FPopupTray->addAction(tr("Quit"));
  connect(FQuit, &QAction::triggered, this, [this] { QuitClick(); });

  connect(lvPlugins, &QListWidget::itemSelectionChanged, this, [this] { lvPluginsChange(); });
  connect(lvPlugins, &QListWidget::itemDoubleClicked, this, [this] { lvPluginsDblClick(); });
  connect(BtnApply, &QPushButton::clicked, this, [this] { FController->Apply(); });
  // clear() sends no selection signal, which is why AllowedOriginsChanged disables the button
  // itself.
  connect(lvOrigins, &QListWidget::itemSelectionChanged, this,
          [this] { BtnRemoveOrigin->setEnabled(!lvOrigins->selectedItems().isEmpty()); });
  connect(BtnRemoveOrigin, &QPushButton::clicked, this, [this] { BtnRemoveOriginClick(); });
  // Goes through closeEvent, so the button normally hides the window and the Agent keeps running.
  connect(BtnClose, &QPushButton::clicked, this, [this] { close(); });

  // Centres the window in the area free of panels. On a free area of 1920 x 1080 at 0,0 the centre
  // is 959,539 and the window's own is 226,329, so it moves to 733,210. Without a screen the
  // position is left to the system.
  if (const QScreen* screen = QApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TFrmMain::ShowStatus(const std::string& text) {
  LblStatus->setText(FromStd(text));
}

QString TFrmMain::StatusText() const {
  return LblStatus->text();
}

// Blocks until the user answers, but in an event loop of its own: timers, tray clicks and calls
// queued by RunLater can run before this returns, so the caller must not count on unchanged state
// afterwards. ShowError does the same.
void TFrmMain::ShowWarning(const std::string& text) {
  QMessageBox::warning(this, windowTitle(), FromStd(text));
}

void TFrmMain::ShowError(const std::string& text) {
  QMessageBox::critical(this, windowTitle(), FromStd(text));
}

// Without a tray icon the note is dropped, so nothing the user must see should be sent only this
// way.
void TFrmMain::ShowTrayNote(const std::string& text) {
  if (FTrayIcon) FTrayIcon->showMessage(windowTitle(), FromStd(text), QSystemTrayIcon::Warning);
}

// A plug-in named "Print" with the text "A,B" is headed "Print (channels A,B)", with "A" alone
// "Print (channel A)", and without a friendly name just "A,B". Both values go into one arg call,
// so a "%2" inside a friendly name is not taken for a placeholder.
void TFrmMain::PluginAdded(const TPluginItem& item) {
  // The friendly name the tray menu offers the setup under, and the channels the plug-in serves.
  const QString heading = item.Data.FriendlyName.empty()
                              ? FromStd(item.Text)
                              : (item.Text.find(',') == std::string::npos ? tr("%1 (channel %2)")
                                                                          : tr("%1 (channels %2)"))
                                    .arg(FromStd(item.Data.FriendlyName), FromStd(item.Text));
  // Giving the list as parent appends the row. Its position is the index passed to the controller
  // for removal and double click, so the list must not be sorted or reordered.
  auto* view = new QListWidgetItem(heading + "\n" + FromStd(item.LibFileName), lvPlugins);
  view->setData(ROLE_LIB, FromStd(item.LibFileName));
  view->setData(ROLE_TAG, item.Tag);
  view->setSizeHint(QSize(0, 40));
}

// takeItem only detaches the row and leaves its deletion to the caller. It returns null for an
// index out of range, and then nothing happens.
void TFrmMain::PluginRemoved(std::size_t index) {
  delete lvPlugins->takeItem(static_cast<int>(index));
}

// Inserting before the separator puts each new entry after the earlier ones, which keeps the menu
// in the order the entries were reported. The menu is the action's parent and frees it.
void TFrmMain::SetupEntryAdded(const TSetupEntry& entry) {
  auto* action = new QAction(FromStd(entry.Text), FPopupTray.get());
  FPopupTray->insertAction(FSetupSeparator, action);
  action->setData(FromStd(entry.LibFileName));
  action->setProperty("tag", entry.IsMainSetup ? 1 : 0);
  connect(action, &QAction::triggered, this, [this, action] { SetupMenuItemClick(action); });
}

void TFrmMain::SetupMenuItemClick(QAction* item) {
  // The menu's entries after "About" are the controller's setup entries, in order.
  const int index = static_cast<int>(FPopupTray->actions().indexOf(item)) - 1;
  // "About" is at position 0, so the first setup entry, at 1, gives index 0. An action that is not
  // in the menu gives -1 - 1 = -2 and is ignored.
  if (index >= 0) FController->SetupEntryClicked(static_cast<std::size_t>(index));
}

void TFrmMain::ApplyEnabled(bool enabled) {
  BtnApply->setEnabled(enabled);
}

// Returns at once; the answer comes later on the window's thread, so several prompts can be open
// together. Only a click on Allow answers true: Escape and closing the box count as Deny, which is
// also the default button.
void TFrmMain::PromptOrigin(const std::string& text, std::function<void(bool)> answer) {
  const QString question = FromStd(text);
  // Without a parent: the window itself is mostly hidden in the tray.
  auto* box = new QMessageBox(QMessageBox::Question, windowTitle(), question);
  QPushButton* allow = box->addButton(tr("Allow"), QMessageBox::AcceptRole);
  QPushButton* deny = box->addButton(tr("Deny"), QMessageBox::RejectRole);
  box->setDefaultButton(deny);
  box->setEscapeButton(deny);
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // With the window as context, the connection ends with it, so a late click cannot call answer
  // after the window is gone.
  connect(box, &QMessageBox::finished, this,
          [box, allow, answer] { answer(box->clickedButton() == allow); });
  // Boxes delete themselves when closed and leave null pointers behind; dropping these here keeps
  // the list from growing with each question.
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
  // The refilled list has no selection, so there is nothing to remove until the user picks a row.
  BtnRemoveOrigin->setEnabled(false);
}

// The row's text is the origin exactly as the controller gave it and serves as the key; rows must
// therefore not be decorated. It is copied into a string before the call, as the controller may
// refill the list and delete the row meanwhile.
void TFrmMain::BtnRemoveOriginClick() {
  const QList<QListWidgetItem*> selected = lvOrigins->selectedItems();
  if (!selected.isEmpty())
    FController->RemoveAllowedOrigin(selected.front()->text().toStdString());
}

void TFrmMain::BtnAddPluginClick() {
  Guarded("BtnAddPluginClick", [this] {
    const QString file =
        QFileDialog::getOpenFileName(this, tr("Add plug-in"), FromStd(GetCurDir()),
                                     tr("Plug-ins (%1)").arg(PLATFORM_PLUGIN_PATTERN));
    // Cancelling the dialog gives an empty name and adds nothing.
    if (!file.isEmpty()) FController->AddPluginByUser(file.toStdString());
  });
}

void TFrmMain::BtnRemovePluginClick() {
  // A list's current row can outlast its selection, so the row must also be selected; otherwise a
  // plug-in the user no longer sees marked would be removed.
  const int row = lvPlugins->currentRow();
  if (row < 0 || lvPlugins->currentItem() == nullptr || !lvPlugins->currentItem()->isSelected())
    return;
  FController->RemovePlugin(static_cast<std::size_t>(row));
}

// Also runs when the selection is cleared, which hides the hint. A tag of 1 marks a plug-in whose
// setup opens by double click.
void TFrmMain::lvPluginsChange() {
  const QList<QListWidgetItem*> selected = lvPlugins->selectedItems();
  lblSetupHelp->setVisible(!selected.isEmpty() && selected.front()->data(ROLE_TAG).toInt() == 1);
}

void TFrmMain::lvPluginsDblClick() {
  const QList<QListWidgetItem*> selected = lvPlugins->selectedItems();
  if (!selected.isEmpty())
    FController->PluginDoubleClicked(static_cast<std::size_t>(lvPlugins->row(selected.front())));
}

// Leaves FTrayIcon null when the desktop has no tray; the methods that use the icon test for that.
void TFrmMain::CreateTrayIcon() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    tolvik::LogMessage("No system tray on this desktop: running without a tray icon");
    return;
  }
  FTrayIcon = std::make_unique<QSystemTrayIcon>(AgentIcon(FTrayState));
  FTrayIcon->setToolTip(FToolTip.empty() ? windowTitle() : FromStd(FToolTip));
  // The icon gets no menu of its own, so a right click arrives below as Context and is handled by
  // TrayRightClick.
  FTrayIcon->setContextMenu(nullptr);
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

// May be called with no icon or twice. Afterwards TrayStateChanged still records the state but
// draws nothing.
void TFrmMain::RemoveTrayIcon() {
  if (FTrayIcon) FTrayIcon->hide();
  FTrayIcon.reset();
}

// Hides first, so the window is already out of sight when the controller is told.
void TFrmMain::MinimizeToTray() {
  hide();
  FController->WindowHidden();
}

// show alone does nothing for a window that is visible behind others; raise and activateWindow
// bring it forward.
void TFrmMain::ShowWindow() {
  show();
  raise();
  activateWindow();
}

// popup returns at once, unlike exec, so the tray handler does not wait for the menu to close.
void TFrmMain::ShowTrayMenu() {
  FPopupTray->popup(QCursor::pos());
}

// There is no separate About box: the product, version and address stand in LblAbout, so the
// window is brought up instead.
void TFrmMain::MenuItemAboutClick() {
  Guarded("MenuItemAboutClick", [this] { RestoreFromTray(); });
}

void TFrmMain::miManagerClick() {
  Guarded("miManagerClick", [this] { RestoreFromTray(); });
}

// Ends the program only if the controller's Closing() is already true; otherwise closeEvent turns
// it into hiding.
void TFrmMain::Quit() {
  close();
}

// Refills the whole list. A page with one session reads, for example, "since 10:15:00 · session 7"
// below its origin; with two the sessions are joined as "sessions 7, 8".
void TFrmMain::ConnectionsChanged(const std::vector<TConnectionInfo>& connections) {
  lvConnections->clear();
  for (const TConnectionInfo& connection : connections) {
    QString line2 = tr("since %1").arg(TimeText(connection.Since));
    if (!connection.Sessions.empty()) {
      QStringList sessions;
      for (const std::string& session : connection.Sessions)
        sessions << FromStd(session);
      line2 +=
          " \u00B7 " +
          (sessions.size() == 1 ? tr("session %1") : tr("sessions %1")).arg(sessions.join(", "));
    } else {
      line2 += " \u00B7 " + tr("no session yet");
    }
    const QString who = connection.Origin.empty() ? tr("A program with the Agent's secret")
                                                  : FromStd(connection.Origin);
    auto* item = new QListWidgetItem(Dot(StateColor(TTrayState::Connected)), who + "\n" + line2,
                                     lvConnections);
    item->setData(Qt::UserRole, FromStd(connection.Id));
  }
  if (connections.empty()) {
    auto* item = new QListWidgetItem(tr("No page is connected"), lvConnections);
    item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
    // Without flags the placeholder can be neither selected nor clicked like a real row.
    item->setFlags(Qt::NoItemFlags);
  }
}

// Refills the whole list, which drops the selection. A row has the title and printer, then the
// details, and for a failed job its reason. A running job shows when it began, the others when
// they ended; an empty size and a spooler number of 0 or less are left out.
void TFrmMain::JobsChanged(const std::vector<TJobInfo>& jobs) {
  lvJobs->clear();
  for (const TJobInfo& job : jobs) {
    QString line1 = job.Title.empty() ? tr("(untitled)") : FromStd(job.Title);
    if (!job.Printer.empty()) line1 += " \u2192 " + FromStd(job.Printer);
    QStringList details;
    details << OutcomeText(job.Outcome) + " " +
                   TimeText(job.Outcome == TJobOutcome::Printing ? job.Began : job.Ended);
    if (const std::string size = JobSizeText(job); !size.empty()) details << FromStd(size);
    if (job.SpoolerJob > 0) details << tr("job %1").arg(job.SpoolerJob);
    QString text = line1 + "\n" + details.join(" \u00B7 ");
    if (job.Outcome == TJobOutcome::Failed && !job.Reason.empty())
      text += "\n" + FromStd(job.Reason);
    auto* item = new QListWidgetItem(Dot(OutcomeColor(job.Outcome)), text, lvJobs);
    item->setData(Qt::UserRole, FromStd(job.JobId));
    item->setToolTip(text);
  }
  if (jobs.empty()) {
    auto* item = new QListWidgetItem(tr("No job since the Agent started"), lvJobs);
    item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
    item->setFlags(Qt::NoItemFlags);
  }
}

// The state and tooltip are stored even without an icon, because CreateTrayIcon starts from them.
// The icon is replaced only when the state differs, since that draws the SVG at five sizes, while
// the tooltip is set on each call.
void TFrmMain::TrayStateChanged(TTrayState state, const std::string& toolTip) {
  const bool iconChanges = state != FTrayState;
  FTrayState = state;
  FToolTip = toolTip;
  if (!FTrayIcon) return;
  if (iconChanges) FTrayIcon->setIcon(AgentIcon(state));
  FTrayIcon->setToolTip(FromStd(toolTip));
}

// Dropped without a tray icon. The 8000 milliseconds are a hint that the desktop may ignore.
void TFrmMain::ShowNotification(const std::string& title, const std::string& text,
                                TNoteKind kind) {
  if (!FTrayIcon) return;
  FTrayIcon->showMessage(FromStd(title), FromStd(text),
                         kind == TNoteKind::Warning ? QSystemTrayIcon::Warning
                                                    : QSystemTrayIcon::Information,
                         8000);
}

// The label shows rich text, so every value from about is escaped; otherwise a < or & in one would
// be read as markup.
void TFrmMain::AboutChanged(const TAboutInfo& about) {
  const QString address = about.Address.empty()
                              ? tr("The server is not listening.")
                              : tr("Listening on %1").arg(FromStd(about.Address).toHtmlEscaped());
  LblAbout->setText("<b>" + FromStd(about.Product).toHtmlEscaped() + "</b> " +
                    FromStd(about.Version).toHtmlEscaped() + "<br>" +
                    FromStd(about.Description).toHtmlEscaped() + "<br>" + address);
}

// setChecked does not send triggered, the signal the menu entry is connected to, so this does not
// call SetStartAtLogin again. JobNotificationsChanged relies on the same.
void TFrmMain::StartAtLoginChanged(bool enabled) {
  FStartAtLogin->setChecked(enabled);
}

void TFrmMain::JobNotificationsChanged(bool enabled) {
  FJobNotifications->setChecked(enabled);
}

// The call is queued even when made from the window's own thread, so it runs after the caller has
// returned to the event loop. What it captures must live until then.
void TFrmMain::RunLater(std::function<void()> call) {
  // Queued to this window's thread; dropped with the window when it goes first.
  QMetaObject::invokeMethod(
      this, [call = std::move(call)] { Guarded("RunLater", [&] { call(); }); },
      Qt::QueuedConnection);
}

// Needs FController, so the window can be shown only after the constructor has made it. Qt also
// sends this event when a minimised window is restored, so the controller may be told more than
// once.
void TFrmMain::showEvent(QShowEvent* event) {
  FController->WindowShown();
  QWidget::showEvent(event);
}

// Losing the focus sends the same event, so isActiveWindow tells the two apart. Other changes,
// such as the title set in BuildWindow before the controller exists, stop at the type test.
void TFrmMain::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow())
    FController->WindowActivated();
  QWidget::changeEvent(event);
}

// Every close comes here: the button, the title bar and Quit. Unless the controller is closing,
// the event is ignored, as Qt would otherwise carry out the close, and the window hides. The call
// to quit at the end is needed because main.cpp turns off quitting with the last window.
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
