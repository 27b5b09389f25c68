// XPS and PDF documents on Windows: the file printer COM server's three methods behind
// IFilePrinter. A print call that cannot reach the server fails, and LastError names what is
// missing.
#pragma once

#include "print/print_backend.h"

#include <memory>

namespace solvanta::print::win32 {

std::unique_ptr<IFilePrinter> NewComFilePrinter();

} // namespace solvanta::print::win32
