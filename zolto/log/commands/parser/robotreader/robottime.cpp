// Robot time texts, result words.
#include <chrono>
#include <string>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/parser/parsercore/duration.hpp"
#include "zolto/log/commands/parser/robotreader/robotreader.hpp"

namespace zolto::log::commands::parser::robotreader::detail {

using viewcore::DateTime;
using viewcore::ValueError;
using viewcore::append_datetime;

namespace {

// Reads exactly `n` decimal digits from `pos` into `out`; false, with `out` untouched, when the
// text is too short or any of them is not a digit. For example, "0815" read as four digits gives
// 815.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Only differences of these points are taken, so a common time zone for both ends cancels out.
std::chrono::sys_time<std::chrono::microseconds> time_point(const DateTime& t) {
    using namespace std::chrono;
    sys_days day{year{t.year} / month{static_cast<unsigned>(t.month)} / static_cast<unsigned>(t.day)};
    return day + hours{t.hour} + minutes{t.minute} + seconds{t.second} + microseconds{t.microsecond};
}

}  // namespace

DateTime robot_time(std::string_view text) {
    // "YYYYMMDD HH:MM:SS.f" with one to six fraction digits.
    auto bad = [&] { return ValueError("time data '" + std::string(text) + "' does not match format '%Y%m%d %H:%M:%S.%f'"); };
    // Lengths 19 to 24 with the dot at index 17 leave one to six fraction digits.
    if (text.size() < 19 || text.size() > 24 || text[8] != ' ' || text[11] != ':' || text[14] != ':' || text[17] != '.')
        throw bad();
    int y, mo, d, h, mi, s;
    if (!digits(text, 0, 4, y) || !digits(text, 4, 2, mo) || !digits(text, 6, 2, d) || !digits(text, 9, 2, h) ||
        !digits(text, 12, 2, mi) || !digits(text, 15, 2, s))
        throw bad();
    // For example, a 21-character text has 3 fraction digits.
    const size_t fraction = text.size() - 18;
    int micro = 0;
    if (!digits(text, 18, fraction, micro)) throw bad();
    // Scales the fraction to microseconds: ".123" gives 123 × 1000 = 123000.
    for (size_t i = fraction; i < 6; ++i) micro *= 10;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ymd.ok() rejects month 13 or a day past the month's end, leap years counted. Two-digit
    // fields up to 99 pass digits(), so hours, minutes and seconds are bounded here, and a second
    // of 60 is refused.
    if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || s > 59) throw bad();
    DateTime t;
    // The fields were range-checked above, so the narrowing casts keep their values; a four-digit
    // year fits int16.
    t.year = static_cast<std::int16_t>(y);
    t.month = static_cast<std::int8_t>(mo);
    t.day = static_cast<std::int8_t>(d);
    t.hour = static_cast<std::int8_t>(h);
    t.minute = static_cast<std::int8_t>(mi);
    t.second = static_cast<std::int8_t>(s);
    t.microsecond = micro;
    return t;
}

std::string robot_time_text(std::string_view text) {
    std::string out;
    append_datetime(robot_time(text), out);
    return out;
}

std::string robot_run_time(std::string_view start, std::string_view stop) {
    // Both are read before the difference is taken, start first, so a bad
    // start is the one reported.
    DateTime from = robot_time(start);
    DateTime to = robot_time(stop);
    // A stop earlier than its start gives a negative duration, which is passed on as it is.
    return parsercore::duration_text(time_point(to) - time_point(from));
}

// Only the exact uppercase words are mapped: "SKIP" and "pass" come back unchanged.
std::string result_word(std::string status) {
    if (status == "PASS") return "passed";
    if (status == "FAIL") return "failed";
    return status;
}

}  // namespace zolto::log::commands::parser::robotreader::detail
