#include "print/print_setup.h"

#include "print/cups/platform_printer.h"
#include "print/cups/printer_helpers.h"
#include "print/plugin_main.h"
#include "runtime/log.h"
#include "runtime/translate.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QSvgRenderer>
#include <QTranslator>

#include <optional>

// Resources of a static library are registered by hand, outside any namespace.
static void InitPrintSetupResources() {
  Q_INIT_RESOURCE(print_setup);
}
static void InitPrintSetupTranslations() {
  Q_INIT_RESOURCE(print_setup_translations);
}

namespace solvanta::print {

namespace {

constexpr int kClientWidth = 453;
// Room below the default printer's list for what it means and the chosen printer's state; the
// controls under it keep their sizes and order.
constexpr int kHelpHeight = 56;
constexpr int kClientHeight = 469 + kHelpHeight;
constexpr int kSharedLabelTop = 168 + kHelpHeight;
constexpr int kListTop = 192 + kHelpHeight;
constexpr int kButtonTop = 433 + kHelpHeight;
// Distances of the bottom-right anchored controls from the right and bottom edges.
constexpr int kButtonBottom = kClientHeight - kButtonTop;
constexpr int kListBottomGap = kClientHeight - (kListTop + 226);

// Where a printer's state is kept beside its name in the lists: the name itself stays the text,
// which is what Apply reads back.
constexpr int kStateRole = Qt::UserRole + 7;

// The product logo, the same picture as in the Agent's window.
QPixmap ProductLogo() {
  InitPrintSetupResources();
  QSvgRenderer renderer(QString(":/solvanta-print/logo.svg"));
  QPixmap logo(429, 64);
  logo.fill(Qt::transparent);
  QPainter painter(&logo);
  renderer.render(&painter);
  return logo;
}

// A printer's state as the printing system says it (English words, ", "-separated), in the user's
// language.
QString ShownState(const QString& state) {
  [[maybe_unused]] static const char* const kWords[] = {
      QT_TRANSLATE_NOOP("solvanta::print::TPrintSetup", "idle"),
      QT_TRANSLATE_NOOP("solvanta::print::TPrintSetup", "printing"),
      QT_TRANSLATE_NOOP("solvanta::print::TPrintSetup", "paused"),
      QT_TRANSLATE_NOOP("solvanta::print::TPrintSetup", "stopped"),
      QT_TRANSLATE_NOOP("solvanta::print::TPrintSetup", "not accepting jobs")};
  QStringList parts = state.split(QStringLiteral(", "));
  for (QString& part : parts)
    part = QCoreApplication::translate("solvanta::print::TPrintSetup", part.toUtf8().constData());
  return parts.join(QStringLiteral(", "));
}

// Draws an entry as usual and its printer's state at the right, greyed, or red when the printer
// cannot print now.
class TStateDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    const QString state = index.data(kStateRole).toString();
    if (state.isEmpty()) return;
    painter->save();
    const bool trouble = state != "idle" && state != "printing";
    painter->setPen(trouble ? QColor(0xC6, 0x28, 0x28)
                            : option.palette.color(QPalette::Disabled, QPalette::Text));
    painter->drawText(option.rect.adjusted(0, 0, -8, 0), Qt::AlignRight | Qt::AlignVCenter,
                      ShownState(state));
    painter->restore();
  }
};

// Check boxes that show their state at a glance: a dark frame when unticked, filled when ticked.
constexpr const char* kCheckListStyle =
    "QListWidget::indicator { width: 11px; height: 11px; border: 2px solid #4a5a6a;"
    " border-radius: 3px; background: #ffffff; }"
    "QListWidget::indicator:checked { background: #1f5f99; border-color: #1f5f99;"
    " image: url(:/solvanta-print/check.svg); }"
    "QListWidget::indicator:hover { border-color: #1f5f99; }";

std::string PlatformActiveTitle() {
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  TPlatformPrinter& printer = PlatformPrinter();
  return printer.HasActivePrinter() ? printer.ActivePrinter().Title : std::string();
}

// The window's translation for the user's language, installed by the window itself: the host may
// be a program that has none of its own. Kept while the language stays; windows are made on the
// host's GUI thread only.
void InstallSetupTranslations() {
  static QPointer<QTranslator> installed;
  static std::optional<tolvik::TLanguage> installedFor;
  const tolvik::TLanguage language = tolvik::UserLanguage();
  if (installedFor == language) return;
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
  }
  installedFor = language;
  if (language == tolvik::TLanguage::English) return;
  InitPrintSetupTranslations();
  // Owned by the application for as long as it runs.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(QString(":/i18n/solvanta_") + tolvik::LanguageCode(language))) {
    QCoreApplication::installTranslator(translator);
    installed = translator;
  } else {
    delete translator;
  }
}

} // namespace

TPrintSetup::TPrintSetup(QWidget* parent) : QDialog(parent) {
  InstallSetupTranslations();
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "FormCreate");
  setObjectName(PRINT_SETUP_WINDOW_CLASS);
  setWindowTitle(tr(PRINT_SETUP_CAPTION));
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(kClientWidth, kClientHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
  }

  SolvantaLogo = new QLabel(this);
  SolvantaLogo->setObjectName("SolvantaLogo");
  SolvantaLogo->setGeometry(0, 18, 457, 81);
  SolvantaLogo->setAlignment(Qt::AlignCenter);
  SolvantaLogo->setPixmap(ProductLogo());

  LblSelectDefaultPrinter = new QLabel(tr("Solvanta Remote Desktop / Webdesk Printer:"), this);
  LblSelectDefaultPrinter->setObjectName("LblSelectDefaultPrinter");
  LblSelectDefaultPrinter->setGeometry(31, 108, 389, 16);

  CmbSelectedPrinter = new QComboBox(this);
  CmbSelectedPrinter->setObjectName("CmbSelectedPrinter");
  CmbSelectedPrinter->setGeometry(32, 132, 389, 22);
  CmbSelectedPrinter->setItemDelegate(new TStateDelegate(CmbSelectedPrinter));

  LblDefaultPrinterHelp = new QLabel(this);
  LblDefaultPrinterHelp->setObjectName("LblDefaultPrinterHelp");
  LblDefaultPrinterHelp->setGeometry(32, 158, 389, kHelpHeight + 4);
  LblDefaultPrinterHelp->setWordWrap(true);
  LblDefaultPrinterHelp->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  LblSharedPrinters = new QLabel(tr("Redirected Printers:"), this);
  LblSharedPrinters->setObjectName("LblSharedPrinters");
  LblSharedPrinters->setGeometry(32, kSharedLabelTop, 389, 16);
  LblSharedPrinters->setToolTip(
      tr("The printers of this computer that the remote session may use"));

  LBoxSharedPrinters = new QListWidget(this);
  LBoxSharedPrinters->setObjectName("LBoxSharedPrinters");
  LBoxSharedPrinters->setGeometry(32, kListTop, 389, 226);
  LBoxSharedPrinters->setItemDelegate(new TStateDelegate(LBoxSharedPrinters));
  LBoxSharedPrinters->setStyleSheet(kCheckListStyle);

  const auto button = [this](const char* name, const QString& text, int x) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(name);
    b->setAutoDefault(false);
    b->setGeometry(x, kButtonTop, 75, 25);
    return b;
  };
  BtnReset = button("BtnReset", tr("Reset"), 171);
  BtnApply = button("BtnApply", tr("Apply"), 259);
  BtnClose = button("BtnClose", tr("Close"), 347);
  BtnReset->setEnabled(false);
  BtnApply->setEnabled(false);
  BtnClose->setDefault(true);

  setTabOrder(BtnClose, CmbSelectedPrinter);
  setTabOrder(CmbSelectedPrinter, BtnReset);
  setTabOrder(BtnReset, BtnApply);
  setTabOrder(BtnApply, LBoxSharedPrinters);

  connect(CmbSelectedPrinter, &QComboBox::currentIndexChanged, this, [this] {
    ShowSelectedPrinterHelp();
    ConfigChanged();
  });
  connect(LBoxSharedPrinters, &QListWidget::itemChanged, this, [this] { ConfigChanged(); });
  connect(BtnApply, &QPushButton::clicked, this, [this] { BtnApplyClick(); });
  connect(BtnReset, &QPushButton::clicked, this, [this] { BtnResetClick(); });
  connect(BtnClose, &QPushButton::clicked, this, [this] { BtnCloseClick(); });

  FMustReset = false;
  FLoading = true;
  try {
    RefrshPrinters();
    LoadConfig();
    LoadPrinters();
  } catch (...) {
    FLoading = false;
    throw;
  }
  FLoading = false;
}

TPrintSetup::~TPrintSetup() = default;

void TPrintSetup::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  const int w = width();
  const int h = height();
  // The list keeps its distance to the bottom; the buttons keep theirs to the right and bottom.
  LBoxSharedPrinters->setGeometry(32, kListTop, 389, std::max(40, h - kListTop - kListBottomGap));
  BtnReset->move(w - (kClientWidth - 171), h - kButtonBottom);
  BtnApply->move(w - (kClientWidth - 259), h - kButtonBottom);
  BtnClose->move(w - (kClientWidth - 347), h - kButtonBottom);
}

void TPrintSetup::RefrshPrinters() {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "RefrshPrinters");
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  TPlatformPrinter& printer = PlatformPrinter();
  printer.Refresh();
  printer.HasActivePrinter();
}

void TPrintSetup::LoadConfig() {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "LoadConfig");
  FSelectedPrinter = Cfg_GetSelectedPrinter();
  FSharedPrinters = Cfg_GetSharedPrinters();
  BtnReset->setEnabled(!FSelectedPrinter.Name.empty());
}

void TPrintSetup::LoadPrinters() {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "LoadPrinters");
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  TPlatformPrinter& printer = PlatformPrinter();
  CmbSelectedPrinter->clear();
  LBoxSharedPrinters->clear();
  int selected = 0;
  if (FSelectedPrinter.Name.empty() && printer.HasActivePrinter()) {
    const auto& active = printer.ActivePrinter();
    FSelectedPrinter = {active.Title, active.Driver, active.Port};
  }
  const bool missing = !FSharedPrinters.has_value();
  if (missing) FSharedPrinters.emplace();
  CmbSelectedPrinter->addItem(tr(PRINT_SETUP_NONE_ENTRY));
  for (const auto& entry : printer.Printers()) {
    const QString shown = QString::fromStdString(UncToNameOn(entry.Title));
    const QString state = QString::fromStdString(entry.State);
    CmbSelectedPrinter->addItem(shown);
    CmbSelectedPrinter->setItemData(CmbSelectedPrinter->count() - 1, state, kStateRole);
    if (SameTextAscii(entry.Title, FSelectedPrinter.Name))
      selected = CmbSelectedPrinter->count() - 1;
    auto* item = new QListWidgetItem(shown, LBoxSharedPrinters);
    item->setData(kStateRole, state);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    bool checked = false;
    for (const std::string& name : *FSharedPrinters)
      if (name == entry.Title) checked = true;
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  }
  if (missing && FSharedPrinters->empty()) CheckAllSharedPrinters();
  CmbSelectedPrinter->setCurrentIndex(selected);
  ShowSelectedPrinterHelp();
}

QString TPrintSetup::SelectedPrinterHelp() const {
  const int index = CmbSelectedPrinter->currentIndex();
  QString text;
  if (index > 0) {
    const QString state = CmbSelectedPrinter->itemData(index, kStateRole).toString();
    const QString name = "<b>" + CmbSelectedPrinter->currentText().toHtmlEscaped() + "</b>";
    text = state.isEmpty()
               ? tr("%1. The applications of the remote session print there unless they choose "
                    "another printer.")
                     .arg(name)
               : tr("%1 is %2. The applications of the remote session print there unless they "
                    "choose another printer.")
                     .arg(name, ShownState(state).toHtmlEscaped());
  } else {
    text = tr("%1: the remote session gets no default printer from this computer; its "
              "applications have to choose one of the redirected printers.")
               .arg(tr(PRINT_SETUP_NONE_ENTRY).toHtmlEscaped());
  }
  return text;
}

void TPrintSetup::ShowSelectedPrinterHelp() {
  LblDefaultPrinterHelp->setText(
      "<span style=\"color:#555555\">" +
      tr("The default printer of the remote desktop session. %1").arg(SelectedPrinterHelp()) +
      "</span>");
}

void TPrintSetup::CheckAllSharedPrinters() {
  for (int i = 0; i < LBoxSharedPrinters->count(); ++i)
    LBoxSharedPrinters->item(i)->setCheckState(Qt::Checked);
}

void TPrintSetup::ConfigChanged() {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "ConfigChanged");
  if (FLoading) return;
  BtnApply->setEnabled(true);
  FMustReset = false;
}

void TPrintSetup::BtnApplyClick() {
  try {
    if (FMustReset) {
      ClearConfig();
      FMustReset = false;
    } else {
      FSelectedPrinter = {"none", "", ""};
      const std::string chosen = NameOnToUnc(CmbSelectedPrinter->currentText().toStdString());
      {
        tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
        for (const auto& entry : PlatformPrinter().Printers()) {
          if (SameTextAscii(entry.Title, chosen)) {
            FSelectedPrinter = {entry.Title, entry.Driver, entry.Port};
            break;
          }
        }
      }
      FSharedPrinters.emplace();
      for (int i = 0; i < LBoxSharedPrinters->count(); ++i) {
        const QListWidgetItem* item = LBoxSharedPrinters->item(i);
        if (item->checkState() == Qt::Checked)
          FSharedPrinters->push_back(NameOnToUnc(item->text().toStdString()));
      }
      SaveConfig();
      BtnReset->setEnabled(true);
    }
    BtnApply->setEnabled(false);
  } catch (const std::exception& e) {
    tolvik::LogException("BtnApplyClick: ");
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
  }
}

void TPrintSetup::BtnResetClick() {
  FSelectedPrinter = {};
  const QString active = QString::fromStdString(UncToNameOn(PlatformActiveTitle()));
  for (int i = 0; i < CmbSelectedPrinter->count(); ++i) {
    if (SameTextAscii(CmbSelectedPrinter->itemText(i).toStdString(), active.toStdString())) {
      FLoading = true;
      CmbSelectedPrinter->setCurrentIndex(i);
      FLoading = false;
      break;
    }
  }
  FLoading = true;
  CheckAllSharedPrinters();
  FLoading = false;
  BtnReset->setEnabled(false);
  FMustReset = true;
  BtnApply->setEnabled(true);
}

bool TPrintSetup::ConfirmDiscard() {
  QMessageBox box(QMessageBox::Question, windowTitle(), tr(PRINT_SETUP_DISCARD_QUESTION),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setObjectName("DiscardQuestion");
  // Named here: Qt's own translation of the standard buttons is not on every system.
  box.button(QMessageBox::Yes)->setText(tr("&Yes"));
  box.button(QMessageBox::No)->setText(tr("&No"));
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void TPrintSetup::BtnCloseClick() {
  if (BtnApply->isEnabled() && !ConfirmDiscard()) return;
  accept();
}

void TPrintSetup::ClearConfig() {
  Cfg_ClearConfig();
}

void TPrintSetup::SaveConfig() {
  Cfg_SaveConfig(FSelectedPrinter, FSharedPrinters.value_or(std::vector<std::string>{}));
}

} // namespace solvanta::print
