/*
 * Checks duration_text against a table of second counts, against exact microsecond counts and
 * against values it must refuse. The expected strings show the format: unpadded hours, two-digit
 * minutes and seconds, a day count only from one day up, six fraction digits only when there is a
 * fraction, and negative values written as a negative day count plus a positive remainder.
 */
#include "zolto/log/commands/parser/parsercore/duration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::parser::parsercore {

using viewcore::ValueError;
namespace {

TEST(DurationText, SecondsTable) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00:00"},
        {5, "0:00:05"},
        {3725, "1:02:05"},
        {86399, "23:59:59"},
        {86400, "1 day, 0:00:00"},
        {90000, "1 day, 1:00:00"},
        {172800, "2 days, 0:00:00"},
        {-5, "-1 day, 23:59:55"},
        {-0.5, "-1 day, 23:59:59.500000"},
        {-86400, "-1 day, 0:00:00"},
        {-172801, "-3 days, 23:59:59"},
        {60.75, "0:01:00.750000"},
        {0.000001, "0:00:00.000001"},
        // Below half a microsecond rounds away; a tie goes to even.
        {0.0000004, "0:00:00"},
        {0.0000025, "0:00:00.000002"},
    };
    for (const auto& c : cases) {
        // The cases share one assertion, so the trace tags each failure with its input seconds.
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(duration_text(c.seconds), c.text);
    }
}

TEST(DurationText, MicrosecondsAreExact) {
    using std::chrono::microseconds;
    EXPECT_EQ(duration_text(microseconds(1)), "0:00:00.000001");
    // Minus one microsecond borrows a whole day: -86400 s plus 86399.999999 s.
    EXPECT_EQ(duration_text(microseconds(-1)), "-1 day, 23:59:59.999999");
    // The chrono overload keeps a single microsecond on top of 100000 days.
    EXPECT_EQ(duration_text(microseconds(std::int64_t{100000} * 86400 * 1000000 + 1)), "100000 days, 0:00:00.000001");
}

TEST(DurationText, NonFiniteOrHugeSecondsAreValueErrors) {
    // 1e300 is finite, so huge values are refused as well as NaN and infinity.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(duration_text(bad), ValueError);
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::parsercore
