// The duration text that results records carry: "H:MM:SS", then
// ".ffffff" only when the microseconds are not 0, preceded by "N day, " or
// "N days, " for a duration of a day or more; a negative duration is a
// negative number of days and a non-negative remainder.
//
//   5 s -> "0:00:05"      3725 s -> "1:02:05"    90000 s -> "1 day, 1:00:00"
//   -5 s -> "-1 day, 23:59:55"   60.75 s -> "0:01:00.750000"
//
// Every results parser that writes a duration uses this. Pure, thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace zolto::log::commands::parser::parsercore {

std::string duration_text(std::chrono::microseconds duration);
// Seconds rounded to the nearest microsecond (ties to even). Throws
// ValueError for a value that is not finite or out of range.
std::string duration_text(double seconds);

}  // namespace zolto::log::commands::parser::parsercore
