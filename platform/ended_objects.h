// Named objects left behind by processes that ended without closing them. Windows frees a named
// object with the last handle to it, however its holders end; on Linux an object is a file that
// stays until somebody removes its name, so what a killed process made would pile up. Each process
// notes the names it makes in a ledger of its own that it keeps locked while it lives; the names
// in the ledger of a process that has ended are removed by the next process of the user that
// makes its first object, and by this call.
#pragma once

#include <cstddef>

namespace platform {

// Removes, in this user's namespace of its login session, the names that ended processes made and
// did not remove: mappings, events, locks, and markers nobody holds any more. Processes that
// still map or wait on such an object keep it; only its name goes, as it would with its last
// handle on Windows. Returns how many names were removed (always 0 on Windows, where the system
// does this itself).
std::size_t RemoveObjectsOfEndedProcesses();

} // namespace platform
