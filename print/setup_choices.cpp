#include "print/setup_choices.h"

#include "print/printer_details.h"

namespace solvanta::print {

void TSetupChoices::Load(std::vector<TSetupPrinter> printers, const TPrinterRecord& active,
                         const TPrinterRecord& selected,
                         const std::optional<std::vector<std::string>>& shared) {
  FPrinters = std::move(printers);
  FActiveTitle = active.Name;
  FEntries.clear();
  FChosen = 0;
  FApplyEnabled = false;
  FMustReset = false;
  // A configuration that names no printer shows the active one; Reset has nothing to undo then.
  FResetEnabled = !selected.Name.empty();
  const std::string wanted = selected.Name.empty() ? active.Name : selected.Name;
  for (std::size_t i = 0; i < FPrinters.size(); ++i) {
    const TSetupPrinter& printer = FPrinters[i];
    // A later printer of the same name wins, as the name comparison folds ASCII letters only.
    if (!wanted.empty() && SameTextAscii(printer.Title, wanted)) FChosen = static_cast<int>(i) + 1;
    bool checked = !shared.has_value();
    if (shared)
      for (const std::string& name : *shared)
        if (name == printer.Title) checked = true;
    FEntries.push_back({UncToNameOn(printer.Title), printer.State, checked});
  }
}

std::vector<std::string> TSetupChoices::Choices() const {
  std::vector<std::string> choices{SETUP_NONE_ENTRY};
  for (const TSetupEntry& entry : FEntries)
    choices.push_back(entry.Shown);
  return choices;
}

void TSetupChoices::Changed() {
  FApplyEnabled = true;
  FMustReset = false;
}

void TSetupChoices::Choose(int index) {
  if (index < 0 || index > static_cast<int>(FEntries.size()) || index == FChosen) return;
  FChosen = index;
  Changed();
}

void TSetupChoices::Check(int entry, bool checked) {
  if (entry < 0 || entry >= static_cast<int>(FEntries.size())) return;
  if (FEntries[entry].Checked == checked) return;
  FEntries[entry].Checked = checked;
  Changed();
}

void TSetupChoices::Reset() {
  const std::string active = UncToNameOn(FActiveTitle);
  for (std::size_t i = 0; i < FEntries.size(); ++i) {
    if (!FActiveTitle.empty() && SameTextAscii(FEntries[i].Shown, active)) {
      FChosen = static_cast<int>(i) + 1;
      break;
    }
  }
  for (TSetupEntry& entry : FEntries)
    entry.Checked = true;
  FResetEnabled = false;
  FMustReset = true;
  FApplyEnabled = true;
}

TSetupWrite TSetupChoices::Apply() {
  TSetupWrite write;
  if (FMustReset) {
    write.Clear = true;
  } else {
    write.Selected = {"none", "", ""};
    if (FChosen > 0) {
      const std::string chosen = NameOnToUnc(FEntries[FChosen - 1].Shown);
      for (const TSetupPrinter& printer : FPrinters) {
        if (SameTextAscii(printer.Title, chosen)) {
          write.Selected = {printer.Title, printer.Driver, printer.Port};
          break;
        }
      }
    }
    for (const TSetupEntry& entry : FEntries)
      if (entry.Checked) write.Shared.push_back(NameOnToUnc(entry.Shown));
    FResetEnabled = true;
  }
  FMustReset = false;
  FApplyEnabled = false;
  return write;
}

std::string TSetupChoices::ChosenHelp() const {
  std::string text = "The default printer of the remote desktop session. ";
  if (FChosen > 0) {
    const TSetupEntry& entry = FEntries[FChosen - 1];
    text += entry.Shown + (entry.State.empty() ? std::string() : " is " + entry.State) +
            ". The applications of the remote session print there unless they choose another "
            "printer.";
  } else {
    text += std::string(SETUP_NONE_ENTRY) +
            ": the remote session gets no default printer from this computer; its applications "
            "have to choose one of the redirected printers.";
  }
  return text;
}

void WriteSetupChoice(const TSetupWrite& write) {
  if (write.Clear) {
    Cfg_ClearConfig();
  } else {
    Cfg_SaveConfig(write.Selected, write.Shared);
  }
}

} // namespace solvanta::print
