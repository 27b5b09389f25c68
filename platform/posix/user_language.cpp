/*
 * Lists the user's languages from the environment, most preferred first: the entries of LANGUAGE,
 * then the first non-empty one of LC_ALL, LC_MESSAGES and LANG.
 */
#include "platform/user_language.h"

#include <algorithm>
#include <cstdlib>

namespace platform {

std::vector<std::string> UserLanguageNames() {
  std::vector<std::string> names;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string rest = list;
    for (std::size_t start = 0; start <= rest.size();) {
      const std::size_t end = std::min(rest.find(':', start), rest.size());
      // Empty entries are skipped: "de::en" gives "de" and "en".
      if (end > start) names.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      names.emplace_back(value);
      break;
    }
  }
  return names;
}

} // namespace platform
