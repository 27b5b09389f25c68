// The languages the user wants the programs' texts in, as the system states them.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Language names, most wanted first, in the system's own spelling ("de_DE.UTF-8", "de", "C",
// "en-US"); empty when the system states none. Linux: the entries of LANGUAGE (a list separated
// by ":"), then the first of LC_ALL, LC_MESSAGES and LANG that is set, the order in which Qt
// reads them for its own translations. Windows: the user's display language
// (GetUserDefaultUILanguage).
std::vector<std::string> UserLanguageNames();

} // namespace platform
