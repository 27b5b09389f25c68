/*
 * Chooses between English and German and looks up German texts in a catalog keyed by the English
 * source. The language is settled on first use from the platform's language names, unless it was
 * set before, and is kept in one atomic shared by all threads. Fixed texts are found by binary
 * search. Texts whose placeholders are already filled in are matched backwards against the
 * catalog's patterns to recover the values, which are then put into the translation. Whatever has
 * no match comes back in English.
 */
#include "runtime/translate.h"

#include "platform/user_language.h"
#include "runtime/translation_catalog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

namespace tolvik {

namespace {

// -1: not chosen yet.
std::atomic<int> GLanguage{-1};

// Cuts a locale name at its first separator and lowercases the rest, so "de_DE.UTF-8" gives "de"
// and "C.UTF-8" gives "c".
std::string LanguagePart(const std::string& name) {
  std::string language;
  for (const char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    language += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return language;
}

} // namespace

// The first name with a known language decides and unknown ones are passed over: {"fr_FR",
// "de_DE"} gives German. An empty list gives English.
TLanguage LanguageFromNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string language = LanguagePart(name);
    if (language == "de") return TLanguage::German;
    if (language == "en" || language == "c" || language == "posix") return TLanguage::English;
  }
  return TLanguage::English;
}

TLanguage UserLanguage() {
  int language = GLanguage.load();
  if (language < 0) {
    language = static_cast<int>(LanguageFromNames(platform::UserLanguageNames()));
    GLanguage.store(language);
  }
  return static_cast<TLanguage>(language);
}

void SetUserLanguage(TLanguage language) {
  GLanguage.store(static_cast<int>(language));
}

const char* LanguageCode(TLanguage language) {
  return language == TLanguage::German ? "de" : "en";
}

const char* Tr(const char* english) {
  return Tr(english, UserLanguage());
}

// The binary search needs the catalog sorted by Source in strcmp order. On a miss the result is
// the caller's own pointer, which TrFilled relies on and which lives no longer than the argument.
const char* Tr(const char* english, TLanguage language) {
  if (language != TLanguage::German) return english;
  const TCatalogEntry* begin = GermanCatalog;
  const TCatalogEntry* end = GermanCatalog + GermanCatalogSize;
  const TCatalogEntry* found =
      std::lower_bound(begin, end, english, [](const TCatalogEntry& entry, const char* text) {
        return std::strcmp(entry.Source, text) < 0;
      });
  // lower_bound yields the first entry not less than the text, so equality still has to be
  // checked.
  if (found != end && std::strcmp(found->Source, english) == 0) return found->Translation;
  return english;
}

namespace {

// Whether the text is the pattern with its placeholders filled in, each with a value of at least
// one character; the values by placeholder number. The first way that fits is taken, each value
// as short as the rest allows. A call that fails leaves the values as it found them.
bool Unfill(std::string_view pattern, std::string_view text, std::string (&values)[9]) {
  std::size_t p = 0, t = 0;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '%' && p + 1 < pattern.size() && pattern[p + 1] == '%') {
      if (t >= text.size() || text[t] != '%') return false;
      p += 2;
      ++t;
      continue;
    }
    if (c == '%' && p + 1 < pattern.size() && pattern[p + 1] >= '1' && pattern[p + 1] <= '9') {
      std::string& value = values[pattern[p + 1] - '1'];
      const std::string_view rest = pattern.substr(p + 2);
      // A placeholder used before stands for the same value again.
      if (!value.empty())
        return text.substr(t).starts_with(value) &&
               Unfill(rest, text.substr(t + value.size()), values);
      // With "%1 of %2" and "3 of 10", %1 takes "3"; %2 first tries "1", which leaves "0" over,
      // and then fits with "10". The value is stored before the recursion so that a repeat of the
      // placeholder in the rest is held to it.
      for (std::size_t end = t + 1; end <= text.size(); ++end) {
        value = std::string(text.substr(t, end - t));
        if (Unfill(rest, text.substr(end), values)) return true;
      }
      // An empty value marks a placeholder as unbound, so it must be emptied before the caller
      // tries a longer value of its own.
      value.clear();
      return false;
    }
    if (t >= text.size() || text[t] != c) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

} // namespace

std::string TrFilled(std::string_view text) {
  return TrFilled(text, UserLanguage());
}

std::string TrFilled(std::string_view text, TLanguage language) {
  if (language != TLanguage::German || text.empty()) return std::string(text);
  const std::string whole(text);
  const char* exact = Tr(whole.c_str(), language);
  // Compares addresses, not texts: a different pointer means the catalog had an entry.
  if (exact != whole.c_str()) return exact;
  // The catalog's patterns that say something of their own ("%1: %2" would fit nearly any text),
  // picked once: the Agent asks for every job of its list each time the list changes.
  static const std::vector<const TCatalogEntry*> patterns = [] {
    std::vector<const TCatalogEntry*> found;
    for (std::size_t i = 0; i < GermanCatalogSize; ++i) {
      const std::string_view source = GermanCatalog[i].Source;
      const std::size_t numbers = Placeholders(source).size();
      // Keeps patterns with at least 12 characters besides one two-character mark per distinct
      // placeholder; "%1: %2" has 6 - 4 = 2 and is left out.
      if (numbers != 0 && source.size() - 2 * numbers >= 12) found.push_back(&GermanCatalog[i]);
    }
    return found;
  }();
  for (const TCatalogEntry* entry : patterns) {
    std::string values[9];
    if (!Unfill(entry->Source, text, values)) continue;
    return FillIn(entry->Translation, {values[0], values[1], values[2], values[3], values[4],
                                       values[5], values[6], values[7], values[8]});
  }
  return whole;
}

// Inserted values are not scanned again, so a '%' inside one stays as it is. A placeholder without
// a value is copied unchanged: "%1 of %2" with only "3" gives "3 of %2".
std::string FillIn(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  text.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next == '%') {
        text += '%';
        ++i;
        continue;
      }
      if (next >= '1' && next <= '9' && static_cast<std::size_t>(next - '1') < values.size()) {
        text += *(values.begin() + (next - '1'));
        ++i;
        continue;
      }
    }
    text += c;
  }
  return text;
}

// Returns the distinct numbers in ascending order: "%2 of %1, %2" gives 1, 2. Skipping both
// characters of "%%" keeps "%%1" from counting as a placeholder.
std::vector<int> Placeholders(std::string_view pattern) {
  std::vector<int> found;
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    const char next = pattern[i + 1];
    if (next == '%') {
      ++i;
    } else if (next >= '1' && next <= '9') {
      found.push_back(next - '0');
      ++i;
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

} // namespace tolvik
