/*
 * Converts epoch seconds to local time with localtime_r on the floored whole seconds.
 */
#include "zolto/utils/utils.hpp"

#include <cmath>

namespace zolto::utils::utils {

DateTime get_time(double seconds) {
    DateTime dt;
    // Flooring keeps the fraction nonnegative: -1.25 gives -2 and 750000 microseconds.
    double whole = std::floor(seconds);
    std::time_t t = static_cast<std::time_t>(whole);
    ::localtime_r(&t, &dt.tm);
    dt.microsecond = static_cast<int>((seconds - whole) * 1e6);
    return dt;
}

}  // namespace zolto::utils::utils
