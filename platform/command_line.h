// The command line of the running process as one text, the way a user typed it apart from the
// shell's quoting: the program as started and its arguments, joined by single spaces.
#pragma once

#include <string>

namespace platform {

std::string ProcessCommandLine();

} // namespace platform
