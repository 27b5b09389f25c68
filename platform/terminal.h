// Whether the program talks to a person: progress is drawn as a bar on a terminal and written as
// plain lines into files and pipes; long lists are wrapped to the terminal's width.
#pragma once

namespace platform {

bool StandardOutputIsTerminal();
// Columns of the terminal standard output is, 0 when it is none or does not say.
int TerminalColumns();
// Makes the program's text (UTF-8 inside) show as such on the terminal: a Windows console is
// switched to the UTF-8 code page; a terminal here takes UTF-8 as it is.
void UseUtf8Terminal();

} // namespace platform
