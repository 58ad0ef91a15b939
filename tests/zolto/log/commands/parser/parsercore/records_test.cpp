/*
 * Tests of the record helpers parsers apply to decoded Values: required, optional and truthy keyed
 * reads, moving an entry out, Unicode-aware lowercasing, number arithmetic that turns real past
 * the 64-bit range, the zero test, and ISO-style date-time text.
 */
#include "zolto/log/commands/parser/parsercore/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::parser::parsercore {

using namespace viewcore;
namespace {

TEST(RecordHelpers, Lookups) {
    Value m = Map{{"a", 1}, {"n", nullptr}, {"e", ""}, {"sub", Map{{"x", 2}}}};
    // req throws KeyError on a missing key and TypeError when the value is not a map.
    EXPECT_EQ(req(m, "a"), Value(1));
    EXPECT_THROW(req(m, "zz"), KeyError);
    EXPECT_THROW(req(Value(List{}), "a"), TypeError);
    EXPECT_EQ(find(m, "zz"), nullptr);
    // find returns null only for a missing key; a key holding null yields a pointer to that null.
    ASSERT_NE(find(m, "n"), nullptr);  // a key holding null is present
    EXPECT_TRUE(find(m, "n")->is_null());
    EXPECT_THROW(find(Value("text"), "a"), TypeError);

    // opt gives its fallback only for a missing key; a present null comes back as null.
    EXPECT_EQ(opt(m, "a", 7), Value(1));
    EXPECT_EQ(opt(m, "zz", 7), Value(7));
    EXPECT_EQ(opt(m, "n", 7), Value());

    // Null and the empty string are false; a nonzero number and a non-empty map are true.
    struct Case {
        const char* key;
        bool want;
    } truth[] = {{"a", true}, {"n", false}, {"e", false}, {"sub", true}, {"zz", false}};
    for (const auto& c : truth) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(truthy_at(m, c.key), c.want);
    }

    EXPECT_EQ(map_or_empty(m, "sub"), Value(Map{{"x", 2}}));
    EXPECT_EQ(map_or_empty(m, "zz"), Value(Map{}));
    // The entry as it stands, not only maps: the caller's next lookup checks.
    EXPECT_EQ(map_or_empty(m, "a"), Value(1));
}

TEST(RecordHelpers, TakeMovesOutOnce) {
    Value m = Map{{"list", List{1, 2, 3}}, {"text", "abc"}};
    const List* items = &m.at("list").as_list();
    // take moves the entry out, leaving the key in place with its moved-from value.
    Value got = take(m, "list");
    // The box itself moved: no deep copy of large input.
    EXPECT_EQ(&got.as_list(), items);
    EXPECT_EQ(got, Value(List{1, 2, 3}));
    ASSERT_TRUE(m.as_map().contains("list"));
    // A missing key yields the given fallback.
    EXPECT_EQ(take(m, "missing", "fb"), Value("fb"));
    EXPECT_EQ(take(m, "text"), Value("abc"));
}

TEST(RecordHelpers, Lower) {
    EXPECT_EQ(lower(Value("TestCase")), "testcase");
    EXPECT_EQ(lower(std::string_view("PRE-Job_Plugin 9")), "pre-job_plugin 9");
    // Every letter, not only ASCII ones; bytes that are no UTF-8 stay.
    EXPECT_EQ(lower(Value("\xC3\x89T\xC3\xA9")), "\xC3\xA9t\xC3\xA9");
    // The invalid byte 0xFF passes through unchanged while the A before it is lowered.
    EXPECT_EQ(lower(Value("A\xFF")), "a\xFF");
    // Only text is accepted; numbers and null throw TypeError.
    EXPECT_THROW(lower(Value(3)), TypeError);
    EXPECT_THROW(lower(Value()), TypeError);
}

TEST(RecordHelpers, NumberOperations) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        Value a, b, sum, difference;
    } cases[] = {
        {2, 3, 5, -1},
        {true, true, 2, 0},
        {false, 4, 4, -4},
        {1.5, 1, 2.5, 0.5},
        {2, 0.25, 2.25, 1.75},
        // Past the integer range the result is real rather than wrapped.
        {Value(kMax), 1, Value(static_cast<double>(kMax) + 1.0), Value(kMax - 1)},
        {Value(kMin), -1, Value(kMin + 0 - 1.0), Value(kMin + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_form(c.a) + " and " + text_form(c.b));
        Value sum = number_add(c.a, c.b);
        Value diff = number_sub(c.a, c.b);
        EXPECT_EQ(sum.kind(), c.sum.kind());
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(diff.kind(), c.difference.kind());
        EXPECT_EQ(diff, c.difference);
    }
    EXPECT_EQ(number_sub(Value(kMin), Value(1)).kind(), Kind::real);

    // Text, null, lists, maps and date-times are refused on either side.
    Value bad[] = {"1", Value(), List{}, Map{}, DateTime{}};
    for (const auto& b : bad) {
        SCOPED_TRACE(text_form(b));
        EXPECT_THROW(number_add(1, b), TypeError);
        EXPECT_THROW(number_sub(b, 1), TypeError);
    }
}

TEST(RecordHelpers, EqualsZero) {
    struct Case {
        Value v;
        bool want;
    } cases[] = {{0, true},     {0.0, true},  {-0.0, true}, {false, true}, {1, false},
                 {0.1, false}, {true, false}, {"0", false}, {"", false},   {Value(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(text_form(c.v));
        EXPECT_EQ(equals_zero(c.v), c.want);
    }
}

TEST(RecordHelpers, DatetimeText) {
    struct Case {
        Value in, want;
    } cases[] = {
        {DateTime{2024, 5, 1, 10, 2, 3, 0, {}}, "2024-05-01T10:02:03"},
        {DateTime{2024, 5, 1, 10, 2, 3, 4500, 330}, "2024-05-01T10:02:03.004500+05:30"},
        {"2024-05-01 10:02:03", "2024-05-01T10:02:03"},
        {"2024 05-01 10:02", "2024T05-01 10:02"},  // the first blank, once the one at 10 is a blank
        {"2024-05-01", "2024-05-01"},
        {"2024-05-01-10:02", "2024-05-01-10:02"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 x",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9Tx"},  // characters, not bytes
        {Date{2024, 5, 1}, Value()},
        {7, Value()},
        {Value(), Value()},
        {Map{}, Value()},
    };
    // A text too short to have a tenth character, or with no blank there, stays unchanged; a Date,
    // a number, null and a map yield null.
    for (const auto& c : cases) {
        SCOPED_TRACE(text_form(c.in));
        EXPECT_EQ(datetime_text(c.in), c.want);
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::parsercore
