/*
 * Checks three things about the regex facility's Regex: anchoring with `whole`, the per-pattern
 * backtracking limits, which end a runaway match as a plain no-match, and the position and reason
 * a PatternError carries.
 */
#include "facility/regex/regex.hpp"

#include <gtest/gtest.h>

namespace facility::regex {
namespace {

TEST(Regex, WholeMatchesTheWholeSubjectOnly) {
    Regex mod(R"(xquiet\..*)", Options{.whole = true});
    EXPECT_TRUE(mod.match("xquiet.mod"));
    EXPECT_FALSE(mod.match("a.xquiet.mod"));
    Regex prefix("xquiet", Options{.whole = true});
    EXPECT_FALSE(prefix.match("xquiet.mod"));  // without `whole` a prefix would do
    EXPECT_TRUE(Regex("xquiet").match("xquiet.mod"));
}

TEST(Regex, OwnLimitsEndABacktrackAsNoMatch) {
    std::string subject(24, 'a');
    subject += 'b';
    // With the nested quantifier, 24 a's and a trailing b make the matcher try very many ways to
    // split the a's before failing. The 1000 and 100 limits cut that off as a false result, while
    // "aaa" still matches within them.
    Regex tight(R"(^(a+)+$)", Options{.match_limit = 1000, .depth_limit = 100});
    EXPECT_FALSE(tight.match(subject));
    EXPECT_TRUE(tight.match("aaa"));
}

TEST(Regex, BadPatternSaysWhereAndWhy) {
    try {
        Regex("ab(c");
        FAIL() << "compiled";
    } catch (const PatternError& e) {
        // 4 is the length of "ab(c": the unclosed group is reported at the end of the pattern.
        EXPECT_EQ(e.offset(), 4u);
        EXPECT_FALSE(e.reason().empty());
        EXPECT_EQ(std::string(e.what()), "bad pattern at 4: " + e.reason());
    }
}

}  // namespace
}  // namespace facility::regex
