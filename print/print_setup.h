// The printer setup window: which local printer stands for the session's printer, and which
// printers are offered to the session. Edits are written to the configuration only by Apply.
#pragma once

#include "print/print_config.h"

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace solvanta::print {

// Object name of the window, by which Setup finds an open one.
inline constexpr const char* PRINT_SETUP_WINDOW_CLASS = "FMTPrintSetup";
// Shown translated (QT_TRANSLATE_NOOP marks them for the translation sources).
inline constexpr const char* PRINT_SETUP_CAPTION = QT_TRANSLATE_NOOP(
    "solvanta::print::TPrintSetup", "Solvanta - Virtual Channel Server - Printer Setup");
inline constexpr const char* PRINT_SETUP_NONE_ENTRY =
    QT_TRANSLATE_NOOP("solvanta::print::TPrintSetup", "< none >");
inline constexpr const char* PRINT_SETUP_DISCARD_QUESTION = QT_TRANSLATE_NOOP(
    "solvanta::print::TPrintSetup", "Are you sure you want to discard the changes?");

class TPrintSetup : public QDialog {
  Q_OBJECT

public:
  // Fills the window from the printers and the configuration; raises when the configuration
  // cannot be read.
  explicit TPrintSetup(QWidget* parent = nullptr);
  ~TPrintSetup() override;

  // Event handlers.
  void ConfigChanged();
  void BtnApplyClick();
  void BtnResetClick();
  void BtnCloseClick();

  bool MustReset() const { return FMustReset; }
  // What the default printer's choice means, with the chosen printer's state (the text under the
  // drop-down list, without its styling).
  QString SelectedPrinterHelp() const;

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void RefrshPrinters();
  void LoadConfig();
  void LoadPrinters();
  void CheckAllSharedPrinters();
  void ClearConfig();
  void SaveConfig();
  // The question before unsaved changes are dropped; true to drop them.
  bool ConfirmDiscard();
  void ShowSelectedPrinterHelp();

  TPrinterRecord FSelectedPrinter;
  std::optional<std::vector<std::string>> FSharedPrinters;
  bool FMustReset = false;
  bool FLoading = false;

  QLabel* SolvantaLogo = nullptr;
  QLabel* LblSelectDefaultPrinter = nullptr;
  QLabel* LblDefaultPrinterHelp = nullptr; // what the choice means, and the printer's state
  QComboBox* CmbSelectedPrinter = nullptr;
  QLabel* LblSharedPrinters = nullptr;
  QListWidget* LBoxSharedPrinters = nullptr;
  QPushButton* BtnReset = nullptr;
  QPushButton* BtnApply = nullptr;
  QPushButton* BtnClose = nullptr;
};

} // namespace solvanta::print
