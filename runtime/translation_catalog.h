// The translations compiled from translations/*.ts at build time (translations/ts_to_table.py):
// sorted by the English text (byte order), for the binary search of Tr().
#pragma once

#include <cstddef>

namespace tolvik {

struct TCatalogEntry {
  const char* Source;
  const char* Translation;
};

extern const TCatalogEntry GermanCatalog[];
extern const std::size_t GermanCatalogSize;

} // namespace tolvik
