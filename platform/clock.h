// Wall-clock dates as the system exchanges them between processes.
#pragma once

namespace platform {

// The date and time on UTC as an OLE date: days since 30 December 1899, the time of day as the
// fraction. UTC, not local time, so that two processes agree on an instant whatever their zones.
double NowOleDate();
// Today's date (midnight, UTC) as an OLE date.
double TodayOleDate();

} // namespace platform
