/*
 * Looks for a bindable TCP port by trial binds and remembers what it returned, so that two callers
 * in the process do not get the same port before the first has bound it. One lock covers the
 * expiry of old entries, the search and the new entry, so concurrent searches run one after
 * another. A separate helper words the message for the case that another user's program holds the
 * configured port.
 */
#include "agent/free_port.h"

#include "platform/socket_owner.h"
#include "platform/tcp_port.h"
#include "runtime/translate.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <utility>

namespace pylox {

namespace {

constexpr int FIRST_PORT = 1025;
constexpr int LAST_PORT = 65535;

struct TReservations {
  std::mutex Lock;
  // (second it was returned, port), oldest first.
  std::deque<std::pair<std::int64_t, int>> Entries;
};

TReservations& Reservations() {
  static TReservations reservations;
  return reservations;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Reserved(const std::deque<std::pair<std::int64_t, int>>& entries, int port) {
  for (const auto& entry : entries)
    if (entry.second == port) return true;
  return false;
}

// The lock guards the generator, whose state changes with each draw; a value from 0 to 19999 is
// added to 1025.
int RandomStartPort() {
  static std::mutex lock;
  static std::minstd_rand generator{std::random_device{}()};
  std::lock_guard guard(lock);
  return FIRST_PORT + static_cast<int>(generator() % 20000);
}

} // namespace

int FindFreePort(int port, bool localOnly, int reserveSeconds) {
  platform::TPortProbe probe;
  if (!probe.Valid()) return 0;
  if (port < 1 || port > LAST_PORT) port = RandomStartPort();
  if (reserveSeconds <= 0) reserveSeconds = FREE_PORT_RESERVE_SECONDS;

  TReservations& reservations = Reservations();
  std::lock_guard guard(reservations.Lock);
  const std::int64_t now = NowSeconds();
  // Entries are appended in time order, so expiry stops at the first one still young enough: at
  // second 1000 with 60 seconds to reserve, 940 goes and 941 stays.
  while (!reservations.Entries.empty() &&
         reservations.Entries.front().first <= now - reserveSeconds)
    reservations.Entries.pop_front();

  // Every port is visited at most once: when all of them are taken or reserved the search ends
  // with 0 instead of going round for ever.
  int result = 0;
  for (int visited = 0; visited <= LAST_PORT; ++visited) {
    if (!Reserved(reservations.Entries, port)) {
      const platform::TPortBindResult bound = probe.Bind(port, localOnly);
      if (bound == platform::TPortBindResult::Bound) {
        result = port;
        break;
      }
      if (bound == platform::TPortBindResult::Failed) break;
    }
    // Ports below 1025 are tried only on the way up from a low start: from 80 the walk reaches
    // 65535 and goes on at 1025.
    port = port >= LAST_PORT ? FIRST_PORT : port + 1;
  }
  // A failed search enters 0, which blocks nothing because the walk stays at 1 or above.
  reservations.Entries.emplace_back(now, result);
  return result;
}

std::string ForeignPortHolderNote(int configured, int taken, bool translated) {
  if (configured < 1 || configured > LAST_PORT || taken == configured || taken == 0) return {};
  const platform::TSocketOwner owner =
      platform::LoopbackListenerOwner(static_cast<std::uint16_t>(configured));
  if (owner.User != platform::TSocketUser::OtherUser) return {};
  const char* pattern = tolvik::TrMark(
      "Port %1 is held by a program of another user (%2); the Agent listens on port %3 instead. A "
      "page that still talks to port %1 talks to that program, not to this Agent.");
  return tolvik::FillIn(translated ? tolvik::Tr(pattern) : pattern,
                        {std::to_string(configured), owner.Description, std::to_string(taken)});
}

} // namespace pylox
