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

std::string LanguagePart(const std::string& name) {
  std::string language;
  for (const char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == '@') break;
    language += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return language;
}

} // namespace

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

const char* Tr(const char* english, TLanguage language) {
  if (language != TLanguage::German) return english;
  const TCatalogEntry* begin = GermanCatalog;
  const TCatalogEntry* end = GermanCatalog + GermanCatalogSize;
  const TCatalogEntry* found =
      std::lower_bound(begin, end, english, [](const TCatalogEntry& entry, const char* text) {
        return std::strcmp(entry.Source, text) < 0;
      });
  if (found != end && std::strcmp(found->Source, english) == 0) return found->Translation;
  return english;
}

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
