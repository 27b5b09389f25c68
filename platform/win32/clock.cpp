#include "platform/clock.h"

#include "platform/win32/wide.h"

#include <cstdint>

namespace platform {

namespace {

// A FILETIME counts 100 ns units since 1 January 1601; an OLE date counts days since
// 30 December 1899, which is 109205 days later.
constexpr double FILETIME_TICKS_PER_DAY = 864000000000.0;
constexpr double OLE_EPOCH_IN_FILETIME_DAYS = 109205.0;

std::uint64_t NowTicks() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

} // namespace

// Both dates are on UTC, as on every platform: a date crosses process boundaries (the due time of
// a packet in a shared mapping), and two processes may see different local zones.
double NowOleDate() {
  return static_cast<double>(NowTicks()) / FILETIME_TICKS_PER_DAY - OLE_EPOCH_IN_FILETIME_DAYS;
}

double TodayOleDate() {
  const std::uint64_t ticksPerDay = static_cast<std::uint64_t>(FILETIME_TICKS_PER_DAY);
  const std::uint64_t days = NowTicks() / ticksPerDay;
  return static_cast<double>(days) - OLE_EPOCH_IN_FILETIME_DAYS;
}

} // namespace platform
