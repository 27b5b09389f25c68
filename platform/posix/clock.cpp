#include "platform/clock.h"

#include <ctime>

namespace platform {

namespace {

// Days from 30 December 1899 to 1 January 1970.
constexpr double OLE_UNIX_EPOCH_DAYS = 25569.0;

} // namespace

// Both dates are on UTC. A date crosses process boundaries (the due time of a packet in a shared
// mapping), and two processes of one user may run with different TZ settings: a local date would
// move a due time by the difference of their zones.
double NowOleDate() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  return OLE_UNIX_EPOCH_DAYS + seconds / 86400.0;
}

double TodayOleDate() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long long days = static_cast<long long>(now.tv_sec) / 86400;
  if (now.tv_sec < 0 && now.tv_sec % 86400 != 0) --days;
  return OLE_UNIX_EPOCH_DAYS + static_cast<double>(days);
}

} // namespace platform
