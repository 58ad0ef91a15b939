#include "zolto/log/commands/viewcore/json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::viewcore {
namespace {

TEST(Json, RoundTripKeepsOrderAndReals) {
    const std::string text =
        R"({"zeta": 1, "alpha": [1.0, 66.7, 1e-05, -0.0, "x"], "mid": {"b": null, "a": true}, "big": 9223372036854775807})";
    Value v = parse_json(text);
    EXPECT_EQ(to_json(v), text);
    EXPECT_TRUE(v.at("alpha").as_list()[0].is_real());
    EXPECT_TRUE(v.at("big").is_int());
}

TEST(Json, NonJsonValuesAsText) {
    Value v = Map{{"start", DateTime{2024, 5, 1, 10, 0, 0, 500000, 60}},
                  {"day", Date{2024, 5, 1}},
                  {"nan", std::nan("")},
                  {"inf", HUGE_VAL}};
    EXPECT_EQ(to_json(v),
              R"({"start": "2024-05-01 10:00:00.500000+01:00", "day": "2024-05-01", "nan": null, "inf": null})");
    // Read back, the cache holds text where the document held a date-time.
    EXPECT_EQ(parse_json(to_json(v)).at("start"), Value("2024-05-01 10:00:00.500000+01:00"));
}

TEST(Json, StringsEscapedAndUtf8Repaired) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"a\"b\\c\n\t\x01", R"("a\"b\\c\n\t\u0001")"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\""},              // page cut inside a sequence
        {"\xFFx\xC0\xAF", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\""},  // never-valid bytes
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},    // surrogate
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(Value(c.in)), c.want);
    EXPECT_EQ(repair_utf8("ok\xE2\x82"), "ok\xEF\xBF\xBD");
    // Keys go through the same writer.
    Map m;
    m.set("k\xFF", 1);
    EXPECT_EQ(to_json(Value(m)), "{\"k\xEF\xBF\xBD\": 1}");
}

TEST(Json, BadInputFailsCleanly) {
    for (std::string bad : {"{", "[1,]", "{\"a\": 1} x", "", "nul"}) EXPECT_THROW(parse_json(bad), ValueError) << bad;
    std::string deep(kMaxJsonDepth + 1, '[');
    deep += std::string(kMaxJsonDepth + 1, ']');
    EXPECT_THROW(parse_json(deep), ValueError);
    std::string very_deep(200000, '[');
    EXPECT_THROW(parse_json(very_deep), ValueError);
    std::string ok(kMaxJsonDepth - 1, '[');
    ok += std::string(kMaxJsonDepth - 1, ']');
    EXPECT_EQ(to_json(parse_json(ok)), [&] {
        std::string s(kMaxJsonDepth - 1, '[');
        return s + std::string(kMaxJsonDepth - 1, ']');
    }());
}

TEST(Json, WriterBoundsDepth) {
    Value v = List{};
    for (int i = 0; i < kMaxJsonDepth + 5; ++i) v = List{std::move(v)};
    EXPECT_THROW(to_json(v), ValueError);
}

TEST(Json, HugeUnsignedBecomesReal) {
    Value v = parse_json("18446744073709551615");
    EXPECT_TRUE(v.is_real());
}

// Reals read as the nearest real to their text, so what the writer writes
// reads back the same (a fuzzing finding: the written form of a 24-digit
// integer read back one step off, as another number).
TEST(Json, RealsReadBackAsWritten) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"444444444444444444444444", 4.4444444444444444e+23},
        {"4.4444444444444444e+23\t", 4.4444444444444444e+23},  // the written form
        {"-98765432109876543210987", -9.876543210987654e+22},
        {"0.30000000000000004441", 0.30000000000000004},
        {"123456789012345678901234567890e-10", 1.2345678901234567e+19},
        {"1e400", std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value v = parse_json(c.text);
        ASSERT_TRUE(v.is_real());
        EXPECT_EQ(v.as_real(), c.want);
        const std::string out = to_json(v);
        EXPECT_EQ(to_json(parse_json(out)), out);
    }
}

}  // namespace
}  // namespace zolto::log::commands::viewcore

namespace zolto::log::commands::viewcore {
namespace {

// Values are built straight from the parser's events: escapes and long
// strings split across the parser's buffers, nesting, and a repeated key
// (first place, last value, as the results writers' own readers do).
TEST(Json, DirectBuildKeepsStructure) {
    // Escapes make the parser hand a long string over in parts.
    std::string long_text;
    for (int i = 0; i < 20000; ++i) long_text += "ab\\n";
    std::string text = R"({"a": {"b": [1, {"c": "\u00e9\n"}, [], {}]}, "k": 1, "long": ")" + long_text +
                       R"(", "k": 2, ")" + std::string(300, 'y') + R"(": null}  )";
    Value v = parse_json(text);
    EXPECT_EQ(to_json(v.at("a")), "{\"b\": [1, {\"c\": \"\xC3\xA9\\n\"}, [], {}]}");
    EXPECT_EQ(v.at("k"), Value(2));
    EXPECT_EQ(v.at("long").as_string().size(), 60000u);
    EXPECT_EQ(v.at("long").as_string().substr(0, 6), "ab\nab\n");
    std::vector<std::string> keys;
    for (const auto& [key, item] : v.as_map()) keys.push_back(key.substr(0, 4));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "k", "long", "yyyy"}));
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
