// The printer setup window: which local printer stands for the session's printer, and which
// printers are offered to the session. Edits are written to the configuration only by Apply.
// The window only draws: what it lists, what is enabled, what Apply writes and what the help says
// are the setup choices (setup_choices.h), which the Windows dialog shows as well.
#pragma once

#include "print/setup_choices.h"

#include <QDialog>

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
inline constexpr const char* PRINT_SETUP_DISCARD_QUESTION = QT_TRANSLATE_NOOP(
    "solvanta::print::TPrintSetup", "Are you sure you want to discard the changes?");

class TPrintSetup : public QDialog {
  Q_OBJECT

public:
  // Fills the window from the printers and the configuration; raises when the configuration
  // cannot be read.
  explicit TPrintSetup(QWidget* parent = nullptr);
  ~TPrintSetup() override;

  // Event handlers. ConfigChanged passes what the user changed in the lists to the choices.
  void ConfigChanged();
  void BtnApplyClick();
  void BtnResetClick();
  void BtnCloseClick();

  bool MustReset() const { return FChoices.MustReset(); }
  // What the default printer's choice means, with the chosen printer's state (the text under the
  // drop-down list, without its lead-in and styling).
  QString SelectedPrinterHelp() const;

  // Escape and the window's close box ask before unsaved changes are dropped, as Close does.
  void reject() override;

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  void RefrshPrinters();
  void LoadConfig();
  void LoadPrinters();
  // Shows the choices: the buttons, the chosen printer, the check boxes and the help.
  void ShowChoices();
  // The question before unsaved changes are dropped; true to drop them.
  bool ConfirmDiscard();

  TSetupChoices FChoices;
  // The printers and the active printer as RefrshPrinters found them, and the configuration as
  // LoadConfig read it; LoadPrinters puts them into the choices.
  std::vector<TSetupPrinter> FPrinters;
  TPrinterRecord FActivePrinter;
  TPrinterRecord FSelectedPrinter;
  std::optional<std::vector<std::string>> FSharedPrinters;
  // The widgets are being filled from the choices: their change signals are not the user's.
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
