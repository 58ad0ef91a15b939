/*
 * Tests the Regex wrapper: named groups, anchored match against unanchored search, Unicode
 * classes, a backtracking limit read as no match, and a bad pattern raising ValueError.
 */
#include "zolto/log/commands/viewcore/regex.hpp"

#include <gtest/gtest.h>

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::viewcore {
namespace {

TEST(Regex, NamedGroupsAnchoredMatchAndSearch) {
    Regex re(R"(^(?P<device>\S+) (?P<kind>(a|b))$)");
    auto m = re.match("R1 b");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("device"), "R1");
    EXPECT_EQ(m->group("kind"), "b");
    EXPECT_EQ(m->group("nope"), std::nullopt);
    EXPECT_TRUE(re.match("R1 a\n"));  // "$" before a final line feed
    // match is anchored at the subject's start, so the leading "x" alone fails it.
    EXPECT_FALSE(re.match("x R1 a b"));
    Regex digits(R"(\d+)");
    EXPECT_FALSE(digits.match("ab12"));
    ASSERT_TRUE(digits.search("ab12"));
    EXPECT_EQ(digits.search("ab12")->group(0), "12");
    // Unicode-aware classes; invalid UTF-8 in the subject is tolerated.
    EXPECT_TRUE(Regex(R"(^\d$)").match("\xD9\xA3"));
    EXPECT_TRUE(digits.search("\xFF\xFE 42"));
}

TEST(Regex, LimitHitIsNoMatch) {
    // Nested "+" over 40 a's and a final b backtracks exponentially; the engine's limit must end
    // as no match, not as a throw.
    Regex evil(R"(^(a+)+$)");
    std::string subject(40, 'a');
    subject += 'b';
    EXPECT_FALSE(evil.match(subject));
}

TEST(Regex, BadPatternIsValueError) { EXPECT_THROW(Regex("(unclosed"), ValueError); }

}  // namespace
}  // namespace zolto::log::commands::viewcore
