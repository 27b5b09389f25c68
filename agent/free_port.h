// The search for a free loopback port for the WebSocket server, shared by the whole process.
#pragma once

#include <string>

namespace pylox {

// Seconds a returned port stays reserved when the caller asks for none.
inline constexpr int FREE_PORT_RESERVE_SECONDS = 60;

// The first port from `port` upwards (wrapping from 65535 to 1025) that can be bound on
// 127.0.0.1 (localOnly) or on any address and that no call returned within the last
// `reserveSeconds` (<= 0: 60). A port outside 1..65535 starts the search at a random port from
// 1025 to 21024. Returns 0 when the socket cannot be made, when binding fails for a reason other
// than the port being taken, or when one full turn of the ports finds none free. The port is
// not kept bound: the caller binds it. Any thread.
int FindFreePort(int port, bool localOnly, int reserveSeconds);

// When the server had to leave the configured port for `taken` because a program of another user
// listens on it, the sentence that says so (pages still talking to the configured port reach
// that program, not this Agent), in English for the log or, translated, for the user; empty in
// every other case.
std::string ForeignPortHolderNote(int configured, int taken, bool translated = false);

} // namespace pylox
