#include "print/print_setup.h"

#include "print/cups/platform_printer.h"
#include "print/plugin_main.h"
#include "runtime/log.h"
#include "runtime/translate.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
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

// The product logo, the same picture as in the Agent's window, with its subtitle in the window's
// language (the picture writes it in English).
QPixmap ProductLogo(const QString& subtitle) {
  InitPrintSetupResources();
  QFile file(":/solvanta-print/logo.svg");
  QByteArray svg = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  svg.replace(">Virtual Channel Server<", (">" + subtitle.toHtmlEscaped() + "<").toUtf8());
  QSvgRenderer renderer(svg);
  QPixmap logo(429, 64);
  logo.fill(Qt::transparent);
  QPainter painter(&logo);
  renderer.render(&painter);
  return logo;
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
    const std::string raw = state.toStdString();
    painter->setPen(PrinterStateIsTrouble(raw)
                        ? QColor(0xC6, 0x28, 0x28)
                        : option.palette.color(QPalette::Disabled, QPalette::Text));
    painter->drawText(option.rect.adjusted(0, 0, -8, 0), Qt::AlignRight | Qt::AlignVCenter,
                      QString::fromStdString(ShownPrinterState(raw)));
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

// The help under the default printer's list is rich text: the printer's name in bold, every
// text in it escaped.
std::string HtmlEscaped(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toHtmlEscaped()
      .toStdString();
}

const TSetupHelpMarkup& HelpMarkup() {
  static const TSetupHelpMarkup markup{
      HtmlEscaped, [](std::string_view name) { return "<b>" + HtmlEscaped(name) + "</b>"; }};
  return markup;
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
  SolvantaLogo->setPixmap(ProductLogo(tr("Virtual Channel Server")));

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

  connect(CmbSelectedPrinter, &QComboBox::currentIndexChanged, this, [this] { ConfigChanged(); });
  connect(LBoxSharedPrinters, &QListWidget::itemChanged, this, [this] { ConfigChanged(); });
  connect(BtnApply, &QPushButton::clicked, this, [this] { BtnApplyClick(); });
  connect(BtnReset, &QPushButton::clicked, this, [this] { BtnResetClick(); });
  connect(BtnClose, &QPushButton::clicked, this, [this] { BtnCloseClick(); });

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
  FPrinters.clear();
  for (const auto& entry : printer.Printers())
    FPrinters.push_back({entry.Title, entry.Driver, entry.Port, entry.State});
  FActivePrinter = {};
  if (printer.HasActivePrinter()) {
    const auto& active = printer.ActivePrinter();
    FActivePrinter = {active.Title, active.Driver, active.Port};
  }
}

void TPrintSetup::LoadConfig() {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "LoadConfig");
  FSelectedPrinter = Cfg_GetSelectedPrinter();
  FSharedPrinters = Cfg_GetSharedPrinters();
}

void TPrintSetup::LoadPrinters() {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "LoadPrinters");
  FChoices.Load(FPrinters, FActivePrinter, FSelectedPrinter, FSharedPrinters);
  const bool loading = FLoading;
  FLoading = true;
  CmbSelectedPrinter->clear();
  LBoxSharedPrinters->clear();
  const std::vector<std::string> choices = FChoices.Choices();
  CmbSelectedPrinter->addItem(QString::fromStdString(choices.front()));
  // The state is kept beside the name: the name itself stays the entry's text.
  for (const TSetupEntry& entry : FChoices.Entries()) {
    const QString shown = QString::fromStdString(entry.Shown);
    const QString state = QString::fromStdString(entry.State);
    CmbSelectedPrinter->addItem(shown);
    CmbSelectedPrinter->setItemData(CmbSelectedPrinter->count() - 1, state, kStateRole);
    auto* item = new QListWidgetItem(shown, LBoxSharedPrinters);
    item->setData(kStateRole, state);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(entry.Checked ? Qt::Checked : Qt::Unchecked);
  }
  FLoading = loading;
  ShowChoices();
}

void TPrintSetup::ShowChoices() {
  const bool loading = FLoading;
  FLoading = true;
  BtnApply->setEnabled(FChoices.ApplyEnabled());
  BtnReset->setEnabled(FChoices.ResetEnabled());
  if (CmbSelectedPrinter->currentIndex() != FChoices.Chosen())
    CmbSelectedPrinter->setCurrentIndex(FChoices.Chosen());
  const auto& entries = FChoices.Entries();
  for (int i = 0; i < LBoxSharedPrinters->count() && i < static_cast<int>(entries.size()); ++i) {
    const Qt::CheckState wanted = entries[i].Checked ? Qt::Checked : Qt::Unchecked;
    if (LBoxSharedPrinters->item(i)->checkState() != wanted)
      LBoxSharedPrinters->item(i)->setCheckState(wanted);
  }
  LblDefaultPrinterHelp->setText(QString::fromStdString(
      "<span style=\"color:#555555\">" + FChoices.ChosenHelp(HelpMarkup()) + "</span>"));
  FLoading = loading;
}

QString TPrintSetup::SelectedPrinterHelp() const {
  return QString::fromStdString(FChoices.ChosenMeaning(HelpMarkup()));
}

void TPrintSetup::ConfigChanged() {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "ConfigChanged");
  if (FLoading) return;
  FChoices.Choose(CmbSelectedPrinter->currentIndex());
  for (int i = 0; i < LBoxSharedPrinters->count(); ++i)
    FChoices.Check(i, LBoxSharedPrinters->item(i)->checkState() == Qt::Checked);
  ShowChoices();
}

void TPrintSetup::BtnApplyClick() {
  const TSetupChoices before = FChoices;
  try {
    WriteSetupChoice(FChoices.Apply());
  } catch (const std::exception& e) {
    // Not written: the changes stay unsaved, and Apply stays enabled for another try.
    FChoices = before;
    tolvik::LogException("BtnApplyClick: ");
    ShowChoices();
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
    return;
  }
  ShowChoices();
}

void TPrintSetup::BtnResetClick() {
  FChoices.Reset();
  ShowChoices();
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
  if (FChoices.CloseAsks() && !ConfirmDiscard()) return;
  accept();
}

void TPrintSetup::reject() {
  if (FChoices.CloseAsks() && !ConfirmDiscard()) return;
  QDialog::reject();
}

} // namespace solvanta::print
