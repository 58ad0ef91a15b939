// Stand-in for the framework's zolto.utils.utils: the time helper the log
// formats use. Pure functions, thread-safe.
#pragma once

#include <ctime>

namespace zolto::utils::utils {

// A local date-time to the microsecond.
struct DateTime {
    std::tm tm{};
    int microsecond = 0;
    // Calendar fields (year, month, day, hour, minute, second, ...).
    std::tm timetuple() const { return tm; }
};

// The local date-time of `seconds` since the epoch (the zone of TZ).
DateTime get_time(double seconds);

}  // namespace zolto::utils::utils
