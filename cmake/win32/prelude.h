// Included first into every file of the Windows build (-include). The header-only logging library
// brings <windows.h> into most files anyway; taking it here, once and first, lets the few
// function-like macros of <windows.h> that share a name with this project's functions be
// removed before any of the project's code is read.
#pragma once

#include <windows.h>

// winbase.h: FreeModule(h) -> FreeLibrary(h) would rename platform::FreeModule.
#undef FreeModule
// winnt.h: the change-notification bits, which the file monitor declares itself (same values) as
// constants of its own namespace.
#undef FILE_NOTIFY_CHANGE_ATTRIBUTES
#undef FILE_NOTIFY_CHANGE_SIZE
#undef FILE_NOTIFY_CHANGE_LAST_WRITE
#undef FILE_NOTIFY_CHANGE_LAST_ACCESS
#undef FILE_NOTIFY_CHANGE_CREATION
