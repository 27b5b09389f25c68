#include "platform/user_language.h"

#include "platform/win32/wide.h"

namespace platform {

std::vector<std::string> UserLanguageNames() {
  const LANGID language = GetUserDefaultUILanguage();
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (LCIDToLocaleName(MAKELCID(language, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) > 0)
    return {win32::Narrow(name)};
  // A system without locale names still knows the language's number.
  if (PRIMARYLANGID(language) == LANG_GERMAN) return {"de"};
  return {};
}

} // namespace platform
