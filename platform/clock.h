// Wall-clock dates as the system exchanges them between processes.
#pragma once

namespace platform {

// Local date and time as an OLE date: days since 30 December 1899, the time of day as the
// fraction.
double NowOleDate();
// Local date of today (midnight) as an OLE date.
double TodayOleDate();

} // namespace platform
