// Whether the program talks to a person: progress is drawn as a bar on a terminal and written as
// plain lines into files and pipes.
#pragma once

namespace platform {

bool StandardOutputIsTerminal();

} // namespace platform
