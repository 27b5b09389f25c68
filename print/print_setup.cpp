#include "print/print_setup.h"

#include "print/cups/platform_printer.h"
#include "print/cups/printer_helpers.h"
#include "print/plugin_main.h"
#include "runtime/log.h"

#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>

namespace solvanta::print {

namespace {

constexpr int kClientWidth = 453;
constexpr int kClientHeight = 469;
// Distances of the bottom-right anchored controls from the right and bottom edges.
constexpr int kButtonBottom = kClientHeight - 433;
constexpr int kListBottomGap = kClientHeight - (192 + 226);

// The product logo, drawn: the installation ships no picture of its own.
QPixmap ProductLogo() {
  QPixmap logo(290, 97);
  logo.fill(Qt::transparent);
  QPainter painter(&logo);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, 290, 0);
  gradient.setColorAt(0, QColor(0x1F, 0x4E, 0x8C));
  gradient.setColorAt(1, QColor(0x2E, 0x8B, 0xC9));
  painter.setBrush(gradient);
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(4, 14, 70, 70), 14, 14);
  painter.setPen(Qt::white);
  QFont mark("Sans", 40, QFont::Bold);
  painter.setFont(mark);
  painter.drawText(QRectF(4, 14, 70, 70), Qt::AlignCenter, "S");
  painter.setPen(QColor(0x1F, 0x4E, 0x8C));
  QFont name("Sans", 26, QFont::Bold);
  painter.setFont(name);
  painter.drawText(QRectF(84, 14, 206, 50), Qt::AlignLeft | Qt::AlignVCenter, "Solvanta");
  painter.setPen(QColor(0x55, 0x55, 0x55));
  QFont line("Sans", 10);
  painter.setFont(line);
  painter.drawText(QRectF(86, 60, 204, 24), Qt::AlignLeft | Qt::AlignVCenter, "Virtual Channels");
  return logo;
}

std::string PlatformActiveTitle() {
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  TPlatformPrinter& printer = PlatformPrinter();
  return printer.HasActivePrinter() ? printer.ActivePrinter().Title : std::string();
}

} // namespace

TPrintSetup::TPrintSetup(QWidget* parent) : QDialog(parent) {
  auto scope = tolvik::LogNamedScope("Solvanta.Channels.Print.Setup", "FormCreate");
  setObjectName(PRINT_SETUP_WINDOW_CLASS);
  setWindowTitle(PRINT_SETUP_CAPTION);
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
  SolvantaLogo->setPixmap(
      ProductLogo().scaled(457, 81, Qt::KeepAspectRatio, Qt::SmoothTransformation));

  LblSelectDefaultPrinter = new QLabel("Solvanta Remote Desktop / Webdesk Printer:", this);
  LblSelectDefaultPrinter->setObjectName("LblSelectDefaultPrinter");
  LblSelectDefaultPrinter->setGeometry(31, 108, 389, 16);

  CmbSelectedPrinter = new QComboBox(this);
  CmbSelectedPrinter->setObjectName("CmbSelectedPrinter");
  CmbSelectedPrinter->setGeometry(32, 132, 389, 22);

  LblSharedPrinters = new QLabel("Redirected Printers:", this);
  LblSharedPrinters->setObjectName("LblSharedPrinters");
  LblSharedPrinters->setGeometry(32, 168, 389, 16);

  LBoxSharedPrinters = new QListWidget(this);
  LBoxSharedPrinters->setObjectName("LBoxSharedPrinters");
  LBoxSharedPrinters->setGeometry(32, 192, 389, 226);

  const auto button = [this](const char* name, const char* text, int x) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(name);
    b->setAutoDefault(false);
    b->setGeometry(x, 433, 75, 25);
    return b;
  };
  BtnReset = button("BtnReset", "Reset", 171);
  BtnApply = button("BtnApply", "Apply", 259);
  BtnClose = button("BtnClose", "Close", 347);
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
  LBoxSharedPrinters->setGeometry(32, 192, 389, std::max(40, h - 192 - kListBottomGap));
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
  CmbSelectedPrinter->addItem(PRINT_SETUP_NONE_ENTRY);
  for (const auto& entry : printer.Printers()) {
    const QString shown = QString::fromStdString(UncToNameOn(entry.Title));
    CmbSelectedPrinter->addItem(shown);
    if (SameTextAscii(entry.Title, FSelectedPrinter.Name))
      selected = CmbSelectedPrinter->count() - 1;
    auto* item = new QListWidgetItem(shown, LBoxSharedPrinters);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    bool checked = false;
    for (const std::string& name : *FSharedPrinters)
      if (name == entry.Title) checked = true;
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  }
  if (missing && FSharedPrinters->empty()) CheckAllSharedPrinters();
  CmbSelectedPrinter->setCurrentIndex(selected);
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
  QMessageBox box(QMessageBox::Question, windowTitle(), PRINT_SETUP_DISCARD_QUESTION,
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setObjectName("DiscardQuestion");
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
