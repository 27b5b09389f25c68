// The requests to stop that a program gets from outside (SIGTERM, SIGINT on Linux), turned into a
// readable descriptor, so that an event loop can watch for them and stop in its own time instead
// of inside a signal handler.
#pragma once

namespace platform {

// Installs the handlers once per process and returns the descriptor that becomes readable when a
// stop is requested; -1 when it cannot be done (the program then stops by the default action).
int StopRequestDescriptor();

// Consumes what the descriptor holds, so that it waits for the next request.
void AcknowledgeStopRequest();

} // namespace platform
