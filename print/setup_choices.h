// What the printer setup window shows and writes, apart from drawing it: filled from the printers
// and the configuration, changed by the user's choices, and turned into what Apply writes, with
// the texts it shows about them. The Qt window and the Win32 dialog are thin shells over this, so
// that the two cannot drift apart; it has no UI framework and no printing system in it, so that it
// is tested on its own on every system.
#pragma once

#include "print/print_config.h"
#include "runtime/translate.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvanta::print {

// The first entry of the default printer's list, in English; Choices() gives it in the user's
// language. Whatever the language, choosing it stores "none".
inline constexpr const char* SETUP_NONE_ENTRY = tolvik::TrMark("< none >");

// A printer's state as the printing system gives it (English words, ", "-separated: "idle",
// "stopped, not accepting jobs"), in the user's language; words it does not know stay as they are.
std::string ShownPrinterState(const std::string& state);
// A printer that cannot print now (anything but idle or printing): its state is shown in red.
// An unknown (empty) state is no trouble.
bool PrinterStateIsTrouble(const std::string& state);

// How a window that shows marked-up text dresses the help: Text for the sentences and the values
// in them, Name for the chosen printer's name. Plain text where a function is not set.
struct TSetupHelpMarkup {
  std::function<std::string(std::string_view)> Text;
  std::function<std::string(std::string_view)> Name;
};

// A printer as the window lists it: its name as the printer object gives it (the UNC form for a
// network printer), driver, port, and state ("idle", "stopped", ...; empty when not known).
struct TSetupPrinter {
  std::string Title;
  std::string Driver;
  std::string Port;
  std::string State;
};

// One entry of the list of redirected printers.
struct TSetupEntry {
  std::string Shown; // "Laser on SRV01" for \\SRV01\Laser
  std::string State;
  bool Checked = false;
};

// What Apply writes: either the configuration cleared (after Reset) or the chosen printer and
// the checked printers.
struct TSetupWrite {
  bool Clear = false;
  TPrinterRecord Selected;
  std::vector<std::string> Shared;
  bool operator==(const TSetupWrite&) const = default;
};

class TSetupChoices {
public:
  // Fills the choices: printers in the printer object's order, the active printer (empty title:
  // none), and the configuration as read (selected printer, redirected printers or nothing when
  // the section is missing).
  void Load(std::vector<TSetupPrinter> printers, const TPrinterRecord& active,
            const TPrinterRecord& selected, const std::optional<std::vector<std::string>>& shared);

  // The default printer's list: "< none >" (translated) first, then one entry per printer.
  std::vector<std::string> Choices() const;
  int Chosen() const { return FChosen; }
  const std::vector<TSetupEntry>& Entries() const { return FEntries; }
  const std::vector<TSetupPrinter>& Printers() const { return FPrinters; }

  bool ApplyEnabled() const { return FApplyEnabled; }
  bool ResetEnabled() const { return FResetEnabled; }
  bool MustReset() const { return FMustReset; }
  // Closing asks "Are you sure you want to discard the changes?" while there are unsaved ones.
  bool CloseAsks() const { return FApplyEnabled; }

  // The user's changes. Out-of-range indexes are ignored.
  void Choose(int index);
  void Check(int entry, bool checked);
  // Shows the active printer chosen and every printer checked; the next Apply clears the
  // configuration unless something is changed before it.
  void Reset();
  // What Apply writes; the choices are unchanged afterwards (Apply disabled, Reset enabled).
  // Write it with WriteSetupChoice.
  TSetupWrite Apply();

  // What the chosen default printer means, with its state ("Laser on srv01 is stopped. The
  // applications ..."), and the same after the sentence that says what the list is for; in the
  // user's language, plain text unless a markup is given.
  std::string ChosenMeaning(const TSetupHelpMarkup& markup = {}) const;
  std::string ChosenHelp(const TSetupHelpMarkup& markup = {}) const;

private:
  void Changed();

  std::vector<TSetupPrinter> FPrinters;
  std::vector<TSetupEntry> FEntries;
  std::string FActiveTitle;
  int FChosen = 0;
  bool FApplyEnabled = false;
  bool FResetEnabled = false;
  bool FMustReset = false;
};

// Writes what Apply gave to LocalServer.ini (print_config.h).
void WriteSetupChoice(const TSetupWrite& write);

} // namespace solvanta::print
