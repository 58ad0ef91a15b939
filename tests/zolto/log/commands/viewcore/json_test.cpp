#include "zolto/log/commands/viewcore/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

// The slices of a document, joined, are its whole text byte for byte,
// whatever the slice size: texts cut inside escapes and UTF-8 sequences
// (valid or not), keys and dates cut, empty containers, deep nesting; each
// slice at most its size and never empty while text is left.
TEST(Json, SlicesJoinedAreTheWholeText) {
    std::string big;
    for (int i = 0; i < 3000; ++i) big += i % 7 ? "ab\"\\\n\x01" : "caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82";
    Value nested = List{};
    for (int i = 0; i < 40; ++i) nested = List{Map{{"k", std::move(nested)}, {"e", Map{}}}};
    Map odd_keys;
    odd_keys.set(big.substr(0, 300), List{});
    odd_keys.set("k\xFF\xC3", Map{{"in", List{List{}, Map{}}}});
    const struct {
        const char* name;
        Value doc;
    } docs[] = {
        {"scalar", Value(42)},
        {"empty text", Value("")},
        {"empty list", Value(List{})},
        {"empty map", Value(Map{})},
        {"big text", Value(big)},
        {"nested", nested},
        {"keys", Value(odd_keys)},
        {"mixed", Value(Map{{"when", DateTime{2024, 5, 1, 10, 0, 0, 500000, 60}},
                            {"day", Date{2024, 5, 1}},
                            {"reals", List{1.0, 66.7, std::nan(""), -1e300}},
                            {"texts", List{big, "", "\xE2\x82", Value(nullptr), true, false}},
                            {"maps", List{Map{}, Map{{"a", List{}}}, odd_keys}}})},
    };
    for (const auto& d : docs) {
        const std::string whole = to_json(d.doc);
        for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}, std::size_t{64},
                                    std::size_t{4093}, whole.size(), std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(d.name) + ", slices of " + std::to_string(n));
            JsonSlices slices(d.doc);
            std::string joined, slice;
            bool more = true;
            for (std::size_t calls = 0; more && calls <= whole.size() + 1; ++calls) {
                slice.clear();
                more = slices.next(slice, n);
                ASSERT_LE(slice.size(), n);
                if (more) {
                    ASSERT_FALSE(slice.empty());
                }
                joined += slice;
            }
            EXPECT_FALSE(more);
            EXPECT_TRUE(slices.done());
            EXPECT_EQ(joined, whole);
        }
    }
    // A map given as itself, as append_json writes it.
    JsonSlices of_map(odd_keys);
    std::string joined;
    while (of_map.next(joined, 3)) {
    }
    EXPECT_EQ(joined, to_json(Value(odd_keys)));
}

// Too deep a tree fails from the slice that reaches it, as the whole text does.
// A text longer than a slice of the reader, of characters of 2, 3 and 4
// bytes, so that at some offset a slice ends inside one: read back as
// written whatever the offset (the parser crashed on such a cut).
TEST(Json, ReadsBackTextsCutBetweenSlicesAnywhere) {
    std::string characters;
    for (int i = 0; i < 150000; ++i) characters += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80";
    for (std::size_t offset = 0; offset < 9; ++offset) {
        SCOPED_TRACE(offset);
        const Value doc(Map{{"pad", std::string(offset, 'x')}, {"text", characters}});
        const std::string text = to_json(doc);
        ASSERT_GT(text.size(), std::size_t{1} << 20);
        EXPECT_TRUE(parse_json(text) == doc);
    }
}

TEST(Json, SlicesBoundDepth) {
    Value deep = List{};
    for (int i = 0; i < kMaxJsonDepth + 1; ++i) deep = List{std::move(deep)};
    JsonSlices slices(deep);
    std::string out;
    auto all = [&] {
        while (slices.next(out, 100)) {
        }
    };
    EXPECT_THROW(all(), ValueError);
}

TEST(Json, SizeFloorNeverPassesTheTextAndStopsPastEnough) {
    const char* documents[] = {
        R"({"meta": {"job": "nightly", "n": 12345, "ok": true, "none": null}, "summary": [1.5, "x", [], {}]})",
        R"(["\u00e9t\u00e9", "tab\there", "quote\"d", -7])",
        R"("plain text only")",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        const Value v = parse_json(document);
        const std::size_t size = to_json(v).size();
        EXPECT_LE(json_size_floor(v, size * 2), size);
        EXPECT_GT(json_size_floor(v, size * 2), size / 2);
    }
    // Texts count whole: a big one is seen at once, and the walk stops.
    List many(100000, Value(std::string(100, 'x')));
    const std::size_t floor = json_size_floor(Value(std::move(many)), 1000);
    EXPECT_GT(floor, 1000u);
    EXPECT_LT(floor, 2000u);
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

// Every real reads as the nearest real to its text, whether the parser's
// own result is taken or the text is converted again: the edges of the
// exact range (15/16 significant digits, powers of ten 10^+-22/23, leading
// zeros of a fraction) and a seeded sweep of printed forms.
TEST(Json, RealsAreTheNearestToTheirText) {
    std::vector<std::string> texts = {
        "0.1", "-0.0", "1e22", "1e23", "1e-22", "1e-23", "123456789012345.6", "12345678901234.5",
        "999999999999999.0", "9999999999999999.0", "9007199254740993.0", "0.000000000000000000000123",
        "0.0000000000000000000001", "0.00000000000000000000001", "4.35e-22", "1.5E+3", "2.5e+0022",
        "7.2057594037927933e16", "1.7976931348623157e308", "2.2250738585072014e-308", "5e-324",
        "3.0000000000000004", "89255.0e-22", "1.00000000000000000000000000000000000001",
    };
    std::mt19937_64 rng(20261215);
    std::uniform_int_distribution<int> exponent(-40, 40), digits(1, 17);
    std::uniform_real_distribution<double> unit(1.0, 10.0);
    for (int i = 0; i < 20000; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*e", digits(rng) - 1, unit(rng) * std::pow(10.0, exponent(rng)));
        texts.emplace_back(buf);
        std::snprintf(buf, sizeof buf, "%.*f", 1 + digits(rng) % 9, unit(rng) * std::pow(10.0, exponent(rng) % 12));
        texts.emplace_back(buf);
    }
    for (const auto& text : texts) {
        double want = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
        ASSERT_EQ(ec, std::errc{}) << text;
        ASSERT_EQ(end, text.data() + text.size()) << text;
        Value v = parse_json("[" + text + "]");
        const Value& got = v.as_list().at(0);
        ASSERT_TRUE(got.is_real()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got.as_real()), std::bit_cast<std::uint64_t>(want)) << text;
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
    for (const auto& [key, item] : v.as_map()) keys.emplace_back(key.view().substr(0, 4));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "k", "long", "yyyy"}));
}

}  // namespace
}  // namespace zolto::log::commands::viewcore

namespace zolto::log::commands::viewcore {
namespace {

// The decoder's answers at the edges, each read into the value type: the
// kind and the value it holds, or the written form where that says more.
TEST(Json, DecoderEdgesAsATable) {
    struct Case {
        std::string text;
        std::string want;  // to_json of the decoded value
        Kind kind;
    } cases[] = {
        {"9223372036854775807", "9223372036854775807", Kind::integer},
        {"-9223372036854775808", "-9223372036854775808", Kind::integer},
        {"9223372036854775808", "9.223372036854776e+18", Kind::real},  // past int64: a real
        {"-9223372036854775809", "-9.223372036854776e+18", Kind::real},
        {"0", "0", Kind::integer},
        {"-0", "0", Kind::integer},
        {"-0.0", "-0.0", Kind::real},
        {"1E2", "100.0", Kind::real},
        {"1.7976931348623157e308", "1.7976931348623157e+308", Kind::real},
        {"5e-324", "5e-324", Kind::real},
        {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")", Kind::text},
        {R"("\u0000x")", R"("\u0000x")", Kind::text},
        {R"("\u00e9\u20ac")", "\"\xC3\xA9\xE2\x82\xAC\"", Kind::text},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", Kind::text},  // a surrogate pair: one character
        {" \t\n[ ]\r\n", "[]", Kind::list},
        {R"({"a": {"b": 1}, "a": 2})", R"({"a": 2})", Kind::map},  // first place, last value
        {R"({"x": 1, "y": {"x": 2, "x": 3}, "x": 4})", R"({"x": 4, "y": {"x": 3}})", Kind::map},
        {R"({"\u0061": 1, "a": 2})", R"({"a": 2})", Kind::map},  // an escaped key is the same key
        // Unescaped texts wait aside while inner containers open and close.
        {R"({"a": "x\ny", "b": {"c": "p\tq", "d": ["r\"s", "plain", {"e": "\u00e9"}]}, "f": "u\\v", "g": "w"})",
         "{\"a\": \"x\\ny\", \"b\": {\"c\": \"p\\tq\", \"d\": [\"r\\\"s\", \"plain\", {\"e\": \"\xC3\xA9\"}]}, \"f\": \"u\\\\v\", \"g\": \"w\"}",
         Kind::map},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value v = parse_json(c.text);
        EXPECT_EQ(v.kind(), c.kind);
        EXPECT_EQ(to_json(v), c.want);
    }
}

TEST(Json, DecoderRejections) {
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"\"\xFF\"", "invalid UTF-8 in a string"},
        {"{\"k\xC0\": 1}", "invalid UTF-8 in a key"},
        {R"("\ud83d")", "a lone leading surrogate"},
        {R"("\ude00x")", "a lone trailing surrogate"},
        {R"("\x")", "an unknown escape"},
        {"\"a\nb\"", "a raw control character"},
        {"01", "a leading zero"},
        {"1.", "a bare point"},
        {"NaN", "no NaN in JSON"},
        {"[1] [2]", "two documents"},
        {"{\"a\" 1}", "a missing colon"},
        {"{1: 2}", "a key that is no string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            parse_json(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_TRUE(std::string_view(e.what()).starts_with("invalid JSON: ")) << e.what();
        }
    }
}

// Keys wait in one shared text while their object is open: nested objects
// of every size, keys handed over in parts (escapes past the parser's
// buffer) and empty objects must leave each key with its own object.
TEST(Json, KeysStayWithTheirObjects) {
    std::string long_key;
    for (int i = 0; i < 3000; ++i) long_key += "k\\t";
    const std::string text = R"({"first": {"inner": 1, "deeper": {"x": {}, "y": [{"z": 1}, {}]}, "after": 2}, ")" +
                             long_key + R"(": {"": 0}, "last": {"first": "again"}})";
    Value v = parse_json(text);
    std::vector<std::string> keys;
    for (const auto& [key, item] : v.as_map()) keys.emplace_back(key.size() > 8 ? key.view().substr(0, 4) : key.view());
    EXPECT_EQ(keys, (std::vector<std::string>{"first", "k\tk\t", "last"}));
    EXPECT_EQ(to_json(v.at("first")), R"({"inner": 1, "deeper": {"x": {}, "y": [{"z": 1}, {}]}, "after": 2})");
    EXPECT_EQ(v.as_map().begin()[1].first.size(), 6000u);
    EXPECT_EQ(to_json(v.as_map().begin()[1].second), R"({"": 0})");
    EXPECT_EQ(to_json(v.at("last")), R"({"first": "again"})");
}

}  // namespace
}  // namespace zolto::log::commands::viewcore

namespace zolto::log::commands::viewcore {
namespace {

// An object past the size from which maps keep a hash index: a repeated key
// still keeps its first place and takes the last value.
TEST(Json, RepeatedKeyInALargeObject) {
    std::string text = "{";
    std::string want = "{";
    for (int i = 0; i < 60; ++i) {
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        want += (i ? ", " : "") + std::string("\"k") + std::to_string(i) + "\": " + (i == 3 ? "[]" : i == 59 ? "-1" : std::to_string(i));
    }
    text += R"("k3": {"k3": 1}, "k\u0033": [], "k59": -1})";
    want += "}";
    Value v = parse_json(text);
    EXPECT_EQ(v.as_map().size(), 60u);
    EXPECT_EQ(to_json(v), want);
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
