// The ini file class used everywhere: case-insensitive sections and keys, UTF-8 text kept as it
// is stored. Debian's SimpleIni keeps its template bodies behind SI_IMPLEMENTATION; every user
// compiles them, without the wide-character converters we do not use.
#pragma once

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#ifndef SI_IMPLEMENTATION
#define SI_IMPLEMENTATION
#endif
#include <SimpleIni.h>

namespace platform {
using TIniFile = CSimpleIniA; // SI_NoCase: "Gateway" and "gateway" are one section
} // namespace platform
