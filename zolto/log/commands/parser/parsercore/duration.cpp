/*
 * Formats a duration in the text that results records carry. The microsecond overload splits the
 * count into whole days by floor division and a non-negative remainder under one day, then prints
 * hours, minutes, seconds and, only when nonzero, six-digit microseconds. The seconds overload
 * rounds to microseconds, rejects what the 64-bit count cannot hold, and hands over.
 */
#include "zolto/log/commands/parser/parsercore/duration.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::parser::parsercore {

using viewcore::ValueError;

std::string duration_text(std::chrono::microseconds duration) {
    constexpr std::int64_t kDay = std::int64_t{86400} * 1000000;
    std::int64_t us = duration.count();
    // Floor division: the remainder is never negative.
    std::int64_t days = us / kDay;
    std::int64_t rest = us % kDay;
    // For -5 s the count is -5000000; truncating division gives days 0 and rest -5000000, so rest
    // becomes 86395000000 and days -1, printed as "-1 day, 23:59:55".
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    std::int64_t micro = rest % 1000000;
    std::int64_t secs = rest / 1000000;
    std::string out;
    // Only 1 and -1 take the singular; 2 and -2 both read "days".
    if (days != 0) out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
    char buf[48];
    int n = micro != 0 ? std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(secs / 3600),
                                       static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
                                       static_cast<long long>(micro))
                       : std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                                       static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string duration_text(double seconds) {
    // nearbyint rounds ties to even in the default rounding mode.
    double us = std::nearbyint(seconds * 1e6);
    // The bound sits just below the 64-bit limit, so the cast below cannot overflow; NaN and
    // infinities fail isfinite.
    if (!std::isfinite(us) || std::abs(us) >= 9.2e18)
        throw ValueError("duration out of range: " + std::to_string(seconds) + " seconds");
    return duration_text(std::chrono::microseconds(static_cast<std::int64_t>(us)));
}

}  // namespace zolto::log::commands::parser::parsercore
