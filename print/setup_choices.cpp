/*
 * Holds the state behind the printer setup window without touching a widget: the entries, the
 * chosen one, the ticks and which buttons are enabled. Load fills it, Choose, Check and Reset
 * change it, and Apply turns it into a TSetupWrite that WriteSetupChoice puts into the
 * configuration. FChosen counts from 1 within FEntries, with 0 for the "none" entry that leads the
 * drop-down list. FEntries and FPrinters share one order, the first with names as shown, the
 * second with names as the system gives them.
 */
#include "print/setup_choices.h"

#include "print/printer_details.h"

namespace solvanta::print {

using tolvik::FillIn;
using tolvik::Tr;
using tolvik::TrMark;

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
    // No stored list means every printer is offered, while a stored but empty list ticks none.
    bool checked = !shared.has_value();
    if (shared)
      for (const std::string& name : *shared)
        if (name == printer.Title) checked = true;
    FEntries.push_back({UncToNameOn(printer.Title), printer.State, checked});
  }
}

std::vector<std::string> TSetupChoices::Choices() const {
  std::vector<std::string> choices{Tr(SETUP_NONE_ENTRY)};
  for (const TSetupEntry& entry : FEntries)
    choices.push_back(entry.Shown);
  return choices;
}

// An edit after Reset turns the pending clearing back into an ordinary save of everything shown.
void TSetupChoices::Changed() {
  FApplyEnabled = true;
  FMustReset = false;
}

void TSetupChoices::Choose(int index) {
  // The window passes its whole state on every change signal, so an unchanged value must not count
  // as an edit and enable Apply.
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

// Changes only what is shown; the stored configuration stays until Apply. The choice is left alone
// when no entry matches the active printer.
void TSetupChoices::Reset() {
  const std::string active = UncToNameOn(FActiveTitle);
  for (std::size_t i = 0; i < FEntries.size(); ++i) {
    if (!FActiveTitle.empty() && SameTextAscii(FEntries[i].Shown, active)) {
      FChosen = static_cast<int>(i) + 1;
      break;
    }
  }
  // All ticked is also what Load shows when no list is stored, which is the state clearing leads
  // to.
  for (TSetupEntry& entry : FEntries)
    entry.Checked = true;
  FResetEnabled = false;
  FMustReset = true;
  FApplyEnabled = true;
}

// The flags change here, before anything is written, so a caller whose write fails has to put back
// a copy taken beforehand, as BtnApplyClick does.
TSetupWrite TSetupChoices::Apply() {
  TSetupWrite write;
  if (FMustReset) {
    write.Clear = true;
  } else {
    // This record stands for the "none" entry and is replaced when a printer is chosen.
    write.Selected = {"none", "", ""};
    if (FChosen > 0) {
      // Entries hold the "Laser on SRV01" form, so the name goes back to its UNC form before it is
      // compared with the titles.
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
    // A saved choice gives Reset something to undo; after a clearing the button stays as Reset
    // left it, disabled.
    FResetEnabled = true;
  }
  FMustReset = false;
  FApplyEnabled = false;
  return write;
}

namespace {

// Without a dressing function the text passes through unchanged, for callers that show plain text.
std::string Dressed(const std::function<std::string(std::string_view)>& dress,
                    std::string_view text) {
  return dress ? dress(text) : std::string(text);
}

} // namespace

std::string ShownPrinterState(const std::string& state) {
  // The words the printer objects give (TPlatformPrinterEntry::State), marked for the catalog.
  [[maybe_unused]] static const char* const kWords[] = {TrMark("idle"), TrMark("printing"),
                                                        TrMark("paused"), TrMark("stopped"),
                                                        TrMark("not accepting jobs")};
  std::string shown;
  std::size_t begin = 0;
  while (true) {
    // A state may join several words, each translated by itself: in "paused, stopped" the
    // separator is found at 6 and the next word begins at 8. The last word runs to the end of the
    // string.
    const std::size_t end = state.find(", ", begin);
    shown += Tr(state.substr(begin, end - begin).c_str());
    if (end == std::string::npos) break;
    shown += ", ";
    begin = end + 2;
  }
  return shown;
}

// Takes the untranslated state and compares it whole, so "idle, not accepting jobs" counts as
// trouble although it contains "idle". An unknown, empty state does not.
bool PrinterStateIsTrouble(const std::string& state) {
  return !state.empty() && state != "idle" && state != "printing";
}

std::string TSetupChoices::ChosenMeaning(const TSetupHelpMarkup& markup) const {
  // The sentences are dressed before the values go in, so that each value is dressed once.
  const auto text = [&](std::string_view plain) { return Dressed(markup.Text, plain); };
  if (FChosen > 0) {
    const TSetupEntry& entry = FEntries[FChosen - 1];
    // A markup without a name style gives the name the same dressing as other text.
    const std::string name = markup.Name ? markup.Name(entry.Shown) : text(entry.Shown);
    // No state is claimed for a printer whose state is not known.
    if (entry.State.empty())
      return FillIn(text(Tr("%1. The applications of the remote session print there unless they "
                            "choose another printer.")),
                    {name});
    return FillIn(text(Tr("%1 is %2. The applications of the remote session print there unless "
                          "they choose another printer.")),
                  {name, text(ShownPrinterState(entry.State))});
  }
  return FillIn(text(Tr("%1: the remote session gets no default printer from this computer; its "
                        "applications have to choose one of the redirected printers.")),
                {text(Tr(SETUP_NONE_ENTRY))});
}

std::string TSetupChoices::ChosenHelp(const TSetupHelpMarkup& markup) const {
  // The meaning arrives already dressed and is filled in afterwards; dressing it again would
  // escape the tags around the printer's name.
  return FillIn(Dressed(markup.Text, Tr("The default printer of the remote desktop session. %1")),
                {ChosenMeaning(markup)});
}

// Clearing and saving exclude each other: with Clear set, the other fields of the record are
// ignored.
void WriteSetupChoice(const TSetupWrite& write) {
  if (write.Clear) {
    Cfg_ClearConfig();
  } else {
    Cfg_SaveConfig(write.Selected, write.Shared);
  }
}

} // namespace solvanta::print
