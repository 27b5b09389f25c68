// The language choice and the translation table of the code without Qt.
#include "platform/user_language.h"
#include "runtime/translate.h"
#include "runtime/translation_catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using tolvik::TLanguage;

TEST(Translate, TheFirstNameThatIsEnglishOrTranslatedDecides) {
  const struct {
    std::vector<std::string> Names;
    TLanguage Expected;
  } cases[] = {
      {{"de_DE.UTF-8"}, TLanguage::German},
      {{"de"}, TLanguage::German},
      {{"de_AT@euro"}, TLanguage::German},
      {{"de-CH"}, TLanguage::German},
      {{"DE_de"}, TLanguage::German},
      {{"C"}, TLanguage::English},
      {{"POSIX", "de"}, TLanguage::English},
      {{"C.UTF-8", "de_DE.UTF-8"}, TLanguage::English},
      {{"en_GB", "de"}, TLanguage::English},
      // A language without a translation gives way to the next one.
      {{"fr_FR", "de_DE"}, TLanguage::German},
      {{"fr", "it"}, TLanguage::English},
      {{"dex"}, TLanguage::English},
      {{}, TLanguage::English},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const std::string& name : c.Names)
      names += name + " ";
    EXPECT_EQ(tolvik::LanguageFromNames(c.Names), c.Expected) << names;
  }
}

#ifndef _WIN32
// Sets or unsets the variables of the locale for one case and puts them back afterwards.
class TLocaleEnvironment {
public:
  TLocaleEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      FSaved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~TLocaleEnvironment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      Set(kNames[i], FSaved[i] ? FSaved[i]->c_str() : nullptr);
  }
  static void Set(const char* name, const char* value) {
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

private:
  std::vector<std::optional<std::string>> FSaved;
};

TEST(Translate, TheEnvironmentNamesTheLanguagesAsQtReadsThem) {
  const struct {
    const char* Language;
    const char* All;
    const char* Messages;
    const char* Lang;
    std::vector<std::string> Expected;
    TLanguage Chosen;
  } cases[] = {
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de_DE.UTF-8"}, TLanguage::German},
      {nullptr, nullptr, nullptr, "C", {"C"}, TLanguage::English},
      {"de", nullptr, nullptr, "C", {"de", "C"}, TLanguage::German},
      {"fr:de", nullptr, nullptr, nullptr, {"fr", "de"}, TLanguage::German},
      {"en:de", nullptr, nullptr, "de_DE.UTF-8", {"en", "de", "de_DE.UTF-8"}, TLanguage::English},
      {"", nullptr, nullptr, "de_DE.UTF-8", {"de_DE.UTF-8"}, TLanguage::German},
      // LC_ALL before LC_MESSAGES before LANG; an empty one does not count.
      {nullptr, "C", "de_DE", "de_DE", {"C"}, TLanguage::English},
      {nullptr, "", "de_DE", "C", {"de_DE"}, TLanguage::German},
      {nullptr, nullptr, nullptr, nullptr, {}, TLanguage::English},
  };
  TLocaleEnvironment restore;
  for (const auto& c : cases) {
    TLocaleEnvironment::Set("LANGUAGE", c.Language);
    TLocaleEnvironment::Set("LC_ALL", c.All);
    TLocaleEnvironment::Set("LC_MESSAGES", c.Messages);
    TLocaleEnvironment::Set("LANG", c.Lang);
    const std::vector<std::string> names = platform::UserLanguageNames();
    EXPECT_EQ(names, c.Expected) << (c.Language ? c.Language : "-") << " "
                                 << (c.Lang ? c.Lang : "-");
    EXPECT_EQ(tolvik::LanguageFromNames(names), c.Chosen);
  }
}
#else
// On Windows the user's display language decides. Run by the tests of the display language with
// the language they set up (under wine: LC_ALL) in SOLVANTA_TEST_UI_LANGUAGE ("de", "en").
TEST(Translate, TheDisplayLanguageDecides) {
  const char* expected = std::getenv("SOLVANTA_TEST_UI_LANGUAGE");
  if (expected == nullptr) GTEST_SKIP() << "only with a display language set up for it";
  EXPECT_STREQ(tolvik::LanguageCode(tolvik::LanguageFromNames(platform::UserLanguageNames())),
               expected);
}
#endif

TEST(Translate, TextsAreLookedUpInTheChosenLanguage) {
  EXPECT_STREQ(tolvik::Tr("Server stopped", TLanguage::German), "Server angehalten");
  EXPECT_STREQ(tolvik::Tr("Server started at %1", TLanguage::German),
               "Server gestartet auf Port %1");
  // English is the text itself, and so is a text the catalog does not have.
  const char* english = "Server stopped";
  EXPECT_EQ(tolvik::Tr(english, TLanguage::English), english);
  const char* unknown = "A text nobody translated";
  EXPECT_EQ(tolvik::Tr(unknown, TLanguage::German), unknown);
  // A prefix of a known text is another text.
  EXPECT_STREQ(tolvik::Tr("Server", TLanguage::German), "Server");

  tolvik::SetUserLanguage(TLanguage::German);
  EXPECT_STREQ(tolvik::Tr("Server stopped"), "Server angehalten");
  tolvik::SetUserLanguage(TLanguage::English);
  EXPECT_STREQ(tolvik::Tr("Server stopped"), "Server stopped");
}

TEST(Translate, TheTableIsSortedAndKeepsThePlaceholders) {
  ASSERT_GT(tolvik::GermanCatalogSize, 0u);
  for (std::size_t i = 0; i < tolvik::GermanCatalogSize; ++i) {
    const tolvik::TCatalogEntry& entry = tolvik::GermanCatalog[i];
    EXPECT_EQ(tolvik::Placeholders(entry.Source), tolvik::Placeholders(entry.Translation))
        << entry.Source;
    if (i > 0) {
      EXPECT_LT(std::strcmp(tolvik::GermanCatalog[i - 1].Source, entry.Source), 0) << entry.Source;
    }
    // Every entry is found by the search.
    EXPECT_EQ(tolvik::Tr(entry.Source, TLanguage::German), entry.Translation) << entry.Source;
  }
}

// A text another part made with FillIn from a pattern of the catalog (a plug-in's reason, in
// English) is shown in the user's language with the same values; anything else stays as it is.
TEST(Translate, AFilledInTextIsShownThroughItsPatternsTranslation) {
  const struct {
    const char* Text;
    TLanguage Language;
    const char* Expected;
  } cases[] = {
      {"Allow https://a.example:8443 to use the printers of this computer?", TLanguage::German,
       "Darf https://a.example:8443 die Drucker dieses Computers verwenden?"},
      // The same value where the pattern names it twice, in the translation's order.
      {"Port 6588 is held by a program of another user (bob); the Agent listens on port 6589 "
       "instead. A page that still talks to port 6588 talks to that program, not to this Agent.",
       TLanguage::German,
       "Port 6588 ist von einem Programm eines anderen Benutzers belegt (bob); der Agent lauscht "
       "stattdessen auf Port 6589. Eine Seite, die weiterhin Port 6588 anspricht, spricht mit jenem "
       "Programm, nicht mit diesem Agent."},
      // Two different values where it names one twice: not made from that pattern.
      {"Port 6588 is held by a program of another user (bob); the Agent listens on port 6589 "
       "instead. A page that still talks to port 7000 talks to that program, not to this Agent.",
       TLanguage::German,
       "Port 6588 is held by a program of another user (bob); the Agent listens on port 6589 "
       "instead. A page that still talks to port 7000 talks to that program, not to this Agent."},
      {"Printing failed", TLanguage::German, "Drucken fehlgeschlagen"},
      {"Allow  to use the printers of this computer?", TLanguage::German,
       "Allow  to use the printers of this computer?"}, // a value is never empty
      {"cups: server-error-busy", TLanguage::German, "cups: server-error-busy"}, // "%1: %2" is no pattern of its own
      {"a text no pattern makes", TLanguage::German, "a text no pattern makes"},
      {"Allow https://a.example to use the printers of this computer?", TLanguage::English,
       "Allow https://a.example to use the printers of this computer?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tolvik::TrFilled(c.Text, c.Language), c.Expected) << c.Text;
}

TEST(Translate, PlaceholdersAreFilledInByNumber) {
  const struct {
    const char* Pattern;
    std::vector<std::string> Values;
    const char* Expected;
  } cases[] = {
      {"%1 of %2", {"a", "b"}, "a of b"},
      {"%2 vor %1", {"a", "b"}, "b vor a"},
      {"%1 und %1", {"x"}, "x und x"},
      {"%1: %2% done", {"file", "50"}, "file: 50% done"},
      {"100%% of %1", {"x"}, "100% of x"},
      {"%3 stays", {"a"}, "%3 stays"},
      {"a value with %2 in it", {"%2", "no"}, "a value with no in it"},
      {"%1", {"%2"}, "%2"}, // a value is not read again
      {"trailing %", {}, "trailing %"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    switch (c.Values.size()) {
    case 0:
      text = tolvik::FillIn(c.Pattern, {});
      break;
    case 1:
      text = tolvik::FillIn(c.Pattern, {c.Values[0]});
      break;
    default:
      text = tolvik::FillIn(c.Pattern, {c.Values[0], c.Values[1]});
      break;
    }
    EXPECT_EQ(text, c.Expected) << c.Pattern;
  }
  EXPECT_EQ(tolvik::Placeholders("%2 and %1, %1 again, 100%% not %x"), (std::vector<int>{1, 2}));
  EXPECT_EQ(tolvik::Placeholders("none %"), std::vector<int>{});
}

} // namespace
