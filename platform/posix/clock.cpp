#include "platform/clock.h"

#include <sys/time.h>

#include <ctime>

namespace platform {

namespace {

// Days from 30 December 1899 to 1 January 1970.
constexpr double OLE_UNIX_EPOCH_DAYS = 25569.0;

} // namespace

double NowOleDate() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  // The local clock: seconds since the epoch shifted by the zone's offset at this moment.
  const double localSeconds =
      static_cast<double>(seconds + local.tm_gmtoff) + static_cast<double>(now.tv_nsec) / 1e9;
  return OLE_UNIX_EPOCH_DAYS + localSeconds / 86400.0;
}

double TodayOleDate() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  const long long localSeconds = static_cast<long long>(seconds) + local.tm_gmtoff;
  long long days = localSeconds / 86400;
  if (localSeconds < 0 && localSeconds % 86400 != 0) --days;
  return OLE_UNIX_EPOCH_DAYS + static_cast<double>(days);
}

} // namespace platform
