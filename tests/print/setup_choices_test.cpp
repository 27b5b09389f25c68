// The printer setup window's choices apart from drawing them: what it shows for a configuration
// and the printers, what Apply writes (and that nothing is written without it), and Reset.
#include "print/print_config.h"
#include "print/setup_choices.h"
#include "runtime/translate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace solvanta::print;

namespace {

using TNames = std::vector<std::string>;
using TShared = std::optional<TNames>;

// The tests address these printers by position, so their order matters. Entry i here is check
// index i and choice index i + 1, because choice 0 is "< none >". The second is stored in UNC form
// and shown as "Laser on srv01"; the third has an empty state, for the texts that must then leave
// the state out.
const std::vector<TSetupPrinter> kPrinters = {
    {"LaserJet", "HP LaserJet", "usb://hp", "idle"},
    {"\\\\srv01\\Laser", "Remote Laser", "ipp://srv01/printers/Laser", "stopped"},
    {"PdfQueue", "PDF", "cups-pdf:/", ""},
};
// Same name, driver and port as the last of kPrinters, so falling back to the active printer gives
// choice 3, which cannot be mistaken for "< none >" at 0 or for the first printer at 1.
const TPrinterRecord kActive = {"PdfQueue", "PDF", "cups-pdf:/"};

// `shared` has two empty forms that mean different things: std::nullopt is no configured list,
// which checks every printer, and an empty TNames is a configured list with no printer in it,
// which checks none. Load takes the active printer before the selected one, the reverse of the
// order here.
TSetupChoices Loaded(const TPrinterRecord& selected, const TShared& shared,
                     const TPrinterRecord& active = kActive) {
  TSetupChoices choices;
  choices.Load(kPrinters, active, selected, shared);
  return choices;
}

// Collects the shown names in list order, so the network printer comes back as "Laser on srv01"
// and not in the UNC form that Apply writes.
TNames Checked(const TSetupChoices& choices) {
  TNames names;
  for (const TSetupEntry& entry : choices.Entries())
    if (entry.Checked) names.push_back(entry.Shown);
  return names;
}

TEST(SetupChoices, ShowsTheConfiguration) {
  struct TCase {
    const char* What;
    TPrinterRecord Selected;
    TShared Shared;
    TPrinterRecord Active;
    int Chosen;
    TNames Checked;
    // Reset is offered as soon as anything is configured, even "none" or a printer that is gone.
    bool ResetEnabled;
  };
  const TNames all = {"LaserJet", "Laser on srv01", "PdfQueue"};
  // The active printer stands in only when no selection is stored. With "Gone" selected the choice
  // is 0, not 3, although PdfQueue is active. The selected name is matched without regard to case,
  // so "\\SRV01\laser" finds entry 1 and gives choice 2, while the redirected name "laserjet"
  // checks nothing.
  const TCase cases[] = {
      {"nothing configured: the active printer, every printer",
       {},
       std::nullopt,
       kActive,
       3,
       all,
       false},
      {"nothing configured, no active printer", {}, std::nullopt, {}, 0, all, false},
      {"none chosen", {"none", "", ""}, TNames{}, kActive, 0, {}, true},
      {"a printer no longer installed", {"Gone", "x", "y"}, TNames{"Gone"}, kActive, 0, {}, true},
      {"a network printer by its UNC name, in another case",
       {"\\\\SRV01\\laser", "", ""},
       TNames{"\\\\srv01\\Laser", "PdfQueue"},
       kActive,
       2,
       {"Laser on srv01", "PdfQueue"},
       true},
      // The list holds names exactly as stored: another case is another printer.
      {"redirected names compared exactly",
       {"LaserJet", "", ""},
       TNames{"laserjet"},
       kActive,
       1,
       {},
       true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TSetupChoices choices;
    choices.Load(kPrinters, c.Active, c.Selected, c.Shared);
    EXPECT_EQ(choices.Choices(), (TNames{"< none >", "LaserJet", "Laser on srv01", "PdfQueue"}));
    EXPECT_EQ(choices.Chosen(), c.Chosen);
    EXPECT_EQ(Checked(choices), c.Checked);
    EXPECT_EQ(choices.ResetEnabled(), c.ResetEnabled);
    // What Load fills in by itself is no change by the user: a missing printer shown as "< none >"
    // must neither enable Apply nor bring up the question at closing.
    EXPECT_FALSE(choices.ApplyEnabled());
    EXPECT_FALSE(choices.CloseAsks());
  }
}

TEST(SetupChoices, KeepsEachPrintersState) {
  const TSetupChoices choices = Loaded({}, std::nullopt);
  // An ASSERT, because the lines below index the entries and must not run on a shorter list.
  ASSERT_EQ(choices.Entries().size(), 3u);
  EXPECT_EQ(choices.Entries()[0].State, "idle");
  EXPECT_EQ(choices.Entries()[1].State, "stopped");
  EXPECT_EQ(choices.Entries()[2].State, "");
}

TEST(SetupChoices, TellsWhatTheChosenPrinterMeans) {
  TSetupChoices choices = Loaded({"\\\\srv01\\Laser", "", ""}, std::nullopt);
  EXPECT_EQ(choices.ChosenHelp(),
            "The default printer of the remote desktop session. Laser on srv01 is stopped. The "
            "applications of the remote session print there unless they choose another printer.");
  choices.Choose(3); // a printer whose state is not known: no state is claimed
  // The search works because no other sentence of this help contains " is "; a hit could come only
  // from a state sentence.
  EXPECT_EQ(choices.ChosenHelp().find(" is "), std::string::npos) << choices.ChosenHelp();
  choices.Choose(0);
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(choices.ChosenHelp().rfind("The default printer of the remote desktop session. "
                                       "< none >: the remote session gets no default printer",
                                       0),
            0u)
      << choices.ChosenHelp();
}

// The texts the choices make, in each language; whatever the language, "< none >" is stored as
// "none".
TEST(SetupChoices, SpeaksTheUsersLanguage) {
  // The language is set for the whole process, and other tests compare English texts. The
  // destructor puts English back however the test body is left.
  struct TEnglishAgain {
    ~TEnglishAgain() { tolvik::SetUserLanguage(tolvik::TLanguage::English); }
  } english;
  const struct {
    tolvik::TLanguage Language;
    const char* None;
    const char* StoppedHelp;
    const char* NoneHelp;
  } cases[] = {
      {tolvik::TLanguage::English, "< none >",
       "The default printer of the remote desktop session. Laser on srv01 is stopped. The "
       "applications of the remote session print there unless they choose another printer.",
       "The default printer of the remote desktop session. < none >: the remote session gets no "
       "default printer from this computer; its applications have to choose one of the "
       "redirected printers."},
      {tolvik::TLanguage::German, "< keiner >",
       "Der Standarddrucker der Remote-Desktop-Sitzung. Laser on srv01: gestoppt. Die "
       "Anwendungen der entfernten Sitzung drucken dort, sofern sie keinen anderen Drucker "
       "w\u00e4hlen.",
       "Der Standarddrucker der Remote-Desktop-Sitzung. < keiner >: Die entfernte Sitzung "
       "erh\u00e4lt von diesem Computer keinen Standarddrucker; ihre Anwendungen m\u00fcssen "
       "einen der umgeleiteten Drucker w\u00e4hlen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tolvik::LanguageCode(c.Language));
    tolvik::SetUserLanguage(c.Language);
    TSetupChoices choices = Loaded({"\\\\srv01\\Laser", "", ""}, std::nullopt);
    EXPECT_EQ(choices.Choices().front(), c.None);
    EXPECT_EQ(choices.ChosenHelp(), c.StoppedHelp);
    choices.Choose(0);
    EXPECT_EQ(choices.ChosenHelp(), c.NoneHelp);
    EXPECT_EQ(choices.Apply().Selected, (TPrinterRecord{"none", "", ""}));
  }
}

TEST(SetupChoices, ShowsPrinterStatesInTheUsersLanguage) {
  struct TEnglishAgain {
    ~TEnglishAgain() { tolvik::SetUserLanguage(tolvik::TLanguage::English); }
  } english;
  // The state is translated part by part between the commas, so "printing, jammed" becomes
  // "druckt, jammed". One bad part is enough for trouble: "idle, not accepting jobs" counts
  // although it begins with idle, and so does the unknown word "jammed". An empty state does not
  // count.
  const struct {
    const char* State;
    const char* German;
    bool Trouble;
  } cases[] = {
      {"idle", "bereit", false},
      {"printing", "druckt", false},
      {"paused", "angehalten", true},
      {"stopped, not accepting jobs", "gestoppt, nimmt keine Auftr\u00e4ge an", true},
      {"idle, not accepting jobs", "bereit, nimmt keine Auftr\u00e4ge an", true},
      // A word the catalog does not know is shown as the printing system gave it.
      {"printing, jammed", "druckt, jammed", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.State);
    tolvik::SetUserLanguage(tolvik::TLanguage::English);
    EXPECT_EQ(ShownPrinterState(c.State), c.State);
    tolvik::SetUserLanguage(tolvik::TLanguage::German);
    EXPECT_EQ(ShownPrinterState(c.State), c.German);
    // Asked while German is set, but with the untranslated state, so the answer does not depend on
    // the language.
    EXPECT_EQ(PrinterStateIsTrouble(c.State), c.Trouble);
  }
}

// A window that shows marked-up text dresses the sentences and each value once, the name its own
// way; a placeholder in a printer's name stays as it is.
TEST(SetupChoices, HelpInMarkup) {
  // Brackets and bold tags make each dressing visible in the result: a value dressed twice or not
  // at all changes the expected string.
  const TSetupHelpMarkup markup{
      [](std::string_view text) { return "[" + std::string(text) + "]"; },
      [](std::string_view name) { return "<b>" + std::string(name) + "</b>"; }};
  TSetupChoices choices;
  // The name itself contains "%2". If the texts were filled in one after the other, the state
  // could land inside the name and give "stopped & Co".
  choices.Load({{"%2 & Co", "", "", "stopped"}, {"Plain", "", "", ""}}, {}, {"%2 & Co", "", ""},
               std::nullopt);
  EXPECT_EQ(choices.ChosenMeaning(markup),
            "[<b>%2 & Co</b> is [stopped]. The applications of the remote session print there "
            "unless they choose another printer.]");
  // Two closing brackets at the end: the meaning, already dressed as a sentence, is a value inside
  // the lead-in sentence, which is dressed in its turn.
  EXPECT_EQ(choices.ChosenHelp(markup),
            "[The default printer of the remote desktop session. [<b>%2 & Co</b> is [stopped]. "
            "The applications of the remote session print there unless they choose another "
            "printer.]]");
  EXPECT_EQ(choices.ChosenHelp(), "The default printer of the remote desktop session. %2 & Co is "
                                  "stopped. The applications of the remote session print there "
                                  "unless they choose another printer.");
  choices.Choose(2);
  // Without a state the sentence holds the name alone, with no empty brackets left where the state
  // would be.
  EXPECT_EQ(choices.ChosenMeaning(markup), "[<b>Plain</b>. The applications of the remote session "
                                           "print there unless they choose another printer.]");
  choices.Choose(0);
  // "< none >" is no printer's name, so it gets the text dressing and not the bold one.
  EXPECT_EQ(choices.ChosenMeaning(markup).rfind("[[< none >]: the remote session", 0), 0u)
      << choices.ChosenMeaning(markup);
  // Without a markup of its own the name is dressed as text.
  choices.Choose(2);
  EXPECT_EQ(choices.ChosenMeaning({markup.Text, {}}).rfind("[[Plain]. The applications", 0), 0u)
      << choices.ChosenMeaning({markup.Text, {}});
}

TEST(SetupChoices, ApplyWritesWhatIsShown) {
  struct TCase {
    const char* What;
    int Choose;
    // Pairs of entry index and new check state, applied in this order after the choice.
    std::vector<std::pair<int, bool>> Checks;
    TSetupWrite Written;
  };
  // The first value of each expected write is Clear. Names are written in stored form with the
  // driver and port of the printer list, and "< none >" has neither.
  const TCase cases[] = {
      {"the network printer in its UNC form with its driver and port",
       2,
       {},
       {false,
        {"\\\\srv01\\Laser", "Remote Laser", "ipp://srv01/printers/Laser"},
        {"LaserJet", "\\\\srv01\\Laser", "PdfQueue"}}},
      {"< none >", 0, {}, {false, {"none", "", ""}, {"LaserJet", "\\\\srv01\\Laser", "PdfQueue"}}},
      {"every printer unchecked",
       1,
       {{0, false}, {1, false}, {2, false}},
       {false, {"LaserJet", "HP LaserJet", "usb://hp"}, {}}},
      {"some unchecked, in list order",
       3,
       {{1, false}},
       {false, {"PdfQueue", "PDF", "cups-pdf:/"}, {"LaserJet", "PdfQueue"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Nothing is configured, so choice 3 and all three checks are shown. Apply writes that shown
    // state out in full: the first case touches no check and still stores all three names.
    TSetupChoices choices = Loaded({}, std::nullopt);
    choices.Choose(c.Choose);
    for (const auto& [entry, on] : c.Checks)
      choices.Check(entry, on);
    // Choosing what is chosen already is no change; the active printer is entry 3.
    EXPECT_EQ(choices.ApplyEnabled(), c.Choose != 3 || !c.Checks.empty());
    // Apply also ends the pending changes, so ApplyEnabled has to be tested before this call.
    // Afterwards a configuration exists, which is why Reset becomes available.
    EXPECT_EQ(choices.Apply(), c.Written);
    EXPECT_FALSE(choices.ApplyEnabled());
    EXPECT_TRUE(choices.ResetEnabled());
    EXPECT_FALSE(choices.CloseAsks());
  }
}

TEST(SetupChoices, ChangesEnableApplyAndAskBeforeClose) {
  TSetupChoices choices = Loaded({"LaserJet", "", ""}, TNames{"LaserJet"});
  choices.Check(0, true); // checked already: nothing changed
  choices.Choose(1);      // chosen already
  // Indexes outside the lists are ignored: entries run from 0 to 2 and choices from 0 to 3, so 7,
  // -1 and 9 leave both the choice and the unchanged state alone.
  choices.Check(7, false);
  choices.Choose(-1);
  choices.Choose(9);
  EXPECT_FALSE(choices.ApplyEnabled());
  EXPECT_EQ(choices.Chosen(), 1);
  // The first real change, since only entry 0 was configured as shared.
  choices.Check(2, true);
  EXPECT_TRUE(choices.ApplyEnabled());
  EXPECT_TRUE(choices.CloseAsks());
}

TEST(SetupChoices, ResetClearsOnApplyUnlessChangedAgain) {
  {
    TSetupChoices choices = Loaded({"LaserJet", "", ""}, TNames{});
    ASSERT_TRUE(choices.ResetEnabled());
    // Reset only changes what is shown and notes that the configuration is to be cleared; the
    // clearing itself is left to Apply.
    choices.Reset();
    EXPECT_EQ(choices.Chosen(), 3) << "the active printer is shown chosen";
    EXPECT_EQ(Checked(choices).size(), 3u);
    EXPECT_FALSE(choices.ResetEnabled());
    EXPECT_TRUE(choices.MustReset());
    EXPECT_TRUE(choices.ApplyEnabled());
    // Selected and Shared stay empty here, so the comparison also proves that a clearing write
    // names no printers, although the window shows one chosen and three checked.
    TSetupWrite cleared;
    cleared.Clear = true;
    EXPECT_EQ(choices.Apply(), cleared);
    EXPECT_FALSE(choices.ResetEnabled()) << "nothing is configured any more";
  }
  {
    TSetupChoices choices = Loaded({"LaserJet", "", ""}, TNames{});
    choices.Reset();
    // A change after Reset cancels the clearing. Apply then stores the shown state, so the active
    // printer, until now only a fallback, is written as an explicit selection, with LaserJet left
    // out of the list.
    choices.Check(0, false);
    EXPECT_FALSE(choices.MustReset());
    const TSetupWrite written = choices.Apply();
    EXPECT_FALSE(written.Clear);
    EXPECT_EQ(written.Selected, (TPrinterRecord{"PdfQueue", "PDF", "cups-pdf:/"}));
    EXPECT_EQ(written.Shared, (TNames{"\\\\srv01\\Laser", "PdfQueue"}));
  }
}

#ifndef _WIN32
// The written configuration, read back as the print core reads it; a window closed without Apply
// writes nothing. (On Windows the file is the user's own roaming one: not written by a test.)
class SetupChoicesFile : public ::testing::Test {
protected:
  // The process id keeps test processes that run at the same time apart, and remove_all drops
  // leftovers of an earlier process with the same id. The variable must be set before the first
  // Cfg_ call of a test, or that call would look in another folder.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("solvanta-setup-choices-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    file = dir / "Solvanta" / "LocalServer.ini";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // A file that cannot be opened reads as empty text.
  std::string Text() const {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir;
  std::filesystem::path file;
};

TEST_F(SetupChoicesFile, ApplyWritesAndReadsBack) {
  TSetupChoices choices;
  choices.Load(kPrinters, kActive, Cfg_GetSelectedPrinter(), Cfg_GetSharedPrinters());
  choices.Choose(2);
  choices.Check(0, false);
  // Apply only returns what is to be written and marks the changes as done; the file changes in
  // WriteSetupChoice.
  WriteSetupChoice(choices.Apply());
  EXPECT_EQ(Cfg_GetSelectedPrinter(),
            (TPrinterRecord{"\\\\srv01\\Laser", "Remote Laser", "ipp://srv01/printers/Laser"}));
  EXPECT_EQ(Cfg_GetSharedPrinters(), (TShared{TNames{"\\\\srv01\\Laser", "PdfQueue"}}));

  // Opened again: shows what was written.
  TSetupChoices again;
  // A second object, so that the choice and the checks can come only from the file and not from
  // state the first one kept.
  again.Load(kPrinters, kActive, Cfg_GetSelectedPrinter(), Cfg_GetSharedPrinters());
  EXPECT_EQ(again.Chosen(), 2);
  EXPECT_EQ(Checked(again), (TNames{"Laser on srv01", "PdfQueue"}));

  // Every printer unchecked: the section stays, without keys.
  for (int i = 0; i < 3; ++i)
    again.Check(i, false);
  WriteSetupChoice(again.Apply());
  // An empty list must not read back as std::nullopt, or the next opening would show every printer
  // checked again.
  EXPECT_EQ(Cfg_GetSharedPrinters(), (TShared{TNames{}}));

  // Reset and Apply: both sections gone.
  again.Reset();
  WriteSetupChoice(again.Apply());
  EXPECT_EQ(Cfg_GetSelectedPrinter(), TPrinterRecord{});
  EXPECT_EQ(Cfg_GetSharedPrinters(), std::nullopt);
}

TEST_F(SetupChoicesFile, ClosingWithoutApplyWritesNothing) {
  // Gives the file known content first, so that there is something an unwanted write would alter.
  Cfg_SaveConfig({"LaserJet", "HP LaserJet", "usb://hp"}, {"LaserJet"});
  const std::string before = Text();
  TSetupChoices choices;
  choices.Load(kPrinters, kActive, Cfg_GetSelectedPrinter(), Cfg_GetSharedPrinters());
  // One change of each kind: a choice, a check and a Reset. The pending Reset alone still counts
  // as unsaved, so closing asks.
  choices.Choose(0);
  choices.Check(1, true);
  choices.Reset();
  EXPECT_TRUE(choices.CloseAsks());
  // Closed here: no Apply, so no write.
  EXPECT_EQ(Text(), before);
}
#endif

} // namespace
