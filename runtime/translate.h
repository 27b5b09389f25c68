// The user's language for the texts the programs show (windows, tray notes, command-line output),
// for code that has no Qt: the Agent's controller, solvanta-print, the Windows shells. The texts
// are written in English in the code, wrapped in Tr(); their translations live in the Qt
// translation sources of translations/ (one file per language), from which the build compiles a
// table into this unit, so the Qt windows and this code read one source per text.
//
// Log lines and protocol replies are never translated: programs and support staff read them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik {

enum class TLanguage { English, German };

// The language from names in order of preference ("de_DE.UTF-8", "fr", "C"): the first one that
// is English ("en", "C", "POSIX") or has a translation decides; English when none does.
TLanguage LanguageFromNames(const std::vector<std::string>& names);
// The user's language, chosen once from the system (platform::UserLanguageNames).
TLanguage UserLanguage();
// Chosen by the program instead (tests, a program told so); used from then on.
void SetUserLanguage(TLanguage language);
// "en", "de": the suffix of the translation files.
const char* LanguageCode(TLanguage language);

// The text in the user's (or the given) language; the English text itself where the catalog has
// no translation. The result lives as long as the program.
const char* Tr(const char* english);
const char* Tr(const char* english, TLanguage language);
// Marks a text for the translation sources where it is written (a constant, a table) and
// translated later, with Tr(), where it is shown.
constexpr const char* TrMark(const char* english) {
  return english;
}

// A text made from a pattern of the catalog with FillIn (a reason another part of the system
// gives in English, with its values in it), in the user's (or the given) language: the pattern's
// translation with the same values. The text itself where no pattern of the catalog makes it.
std::string TrFilled(std::string_view text);
std::string TrFilled(std::string_view text, TLanguage language);

// The pattern with %1 ... %9 replaced by the values in that order ("%%" is a "%"); a translation
// keeps the placeholders and may put them in another order. A placeholder without a value stays
// as it is.
std::string FillIn(std::string_view pattern, std::initializer_list<std::string_view> values);

// The placeholders a text uses (1 ... 9), in ascending order and each once: a translation has to
// use the same ones.
std::vector<int> Placeholders(std::string_view pattern);

} // namespace tolvik
