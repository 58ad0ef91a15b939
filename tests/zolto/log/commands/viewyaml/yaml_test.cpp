/*
 * Tests of the YAML loader: resolve_plain_scalar turns an untagged, unquoted scalar into a typed
 * Value, and parse_yaml builds a whole document into plain data that most cases compare through
 * its to_json text. Cases cover scalar resolution, keys and duplicates, standard tags, merge keys,
 * anchors, streams with other than one document, the node and depth bounds of YamlLimits against
 * the hostile inputs, and loading from a file. Every refused input must throw ValueError, except a
 * missing file, which throws FileNotFoundError.
 */
#include "zolto/log/commands/viewyaml/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/viewyaml/hostile.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "tests/support/tempdir.hpp"

namespace zolto::log::commands::viewyaml {

using namespace viewcore;
namespace {

// Plain scalars as the results files write them, and the value each
// becomes. The odd ones (1:30, no, 0123, 1e3) are what older writers rely on.
TEST(YamlResolve, PlainScalarTable) {
    // One row: the text and the Value it must resolve to. Worked rows: "0123" is octal, 1*64+2*8+3
    // = 83; "1:30" is base 60, 1*60+30 = 90; "-1:30:00" is -(3600+1800) = -5400; offset "-5" is
    // -300 minutes and "+05:30" is 330; seven fraction digits are cut to six, giving 123456
    // microseconds.
    struct Case {
        const char* text;
        Value want;
    } cases[] = {
        {"", Value()},
        {"~", Value()},
        {"null", Value()},
        {"Null", Value()},
        {"NULL", Value()},
        {"nULL", Value("nULL")},
        {"true", Value(true)},
        {"False", Value(false)},
        {"yes", Value(true)},
        {"no", Value(false)},
        {"ON", Value(true)},
        {"off", Value(false)},
        {"y", Value("y")},
        {"n", Value("n")},
        {"yEs", Value("yEs")},
        {"0", Value(0)},
        {"-0", Value(0)},
        {"+12", Value(12)},
        {"-12", Value(-12)},
        {"1_000", Value(1000)},
        {"0123", Value(83)},
        {"0o17", Value(15)},
        {"-0o17", Value(-15)},
        {"0x1F", Value(31)},
        {"-0x_1f", Value(-31)},
        {"0b101", Value(5)},
        {"1:30", Value(90)},
        {"-1:30:00", Value(-5400)},
        {"1:60", Value("1:60")},
        {"09", Value("09")},
        {"0X1F", Value("0X1F")},
        {"9223372036854775807", Value(std::numeric_limits<long long>::max())},
        {"-9223372036854775808", Value(std::numeric_limits<long long>::min())},
        {"1.5", Value(1.5)},
        {"1.", Value(1.0)},
        {"-1_0.2_5", Value(-10.25)},
        {".5", Value(0.5)},
        {"-.5", Value("-.5")},
        {"1.0e+3", Value(1000.0)},
        {"1.0e3", Value("1.0e3")},
        {"1e3", Value("1e3")},
        {"1:30.5", Value(90.5)},
        {".inf", Value(std::numeric_limits<double>::infinity())},
        {"-.Inf", Value(-std::numeric_limits<double>::infinity())},
        {"2024-05-01", Value(Date{2024, 5, 1})},
        {"2024-5-1", Value("2024-5-1")},
        {"2024-05-01 10:20:30", Value(DateTime{2024, 5, 1, 10, 20, 30, 0, {}})},
        {"2024-5-1t1:20:30.5", Value(DateTime{2024, 5, 1, 1, 20, 30, 500000, {}})},
        {"2024-05-01T10:20:30.1234567Z", Value(DateTime{2024, 5, 1, 10, 20, 30, 123456, 0})},
        {"2024-05-01 10:20:30 -5", Value(DateTime{2024, 5, 1, 10, 20, 30, 0, -300})},
        {"2024-05-01 10:20:30+05:30", Value(DateTime{2024, 5, 1, 10, 20, 30, 0, 330})},
        {"2024-05-01 10:20", Value("2024-05-01 10:20")},
        {"<<", Value("<<")},
        {"=", Value("=")},
        {"hello world", Value("hello world")},
        {"12 monkeys", Value("12 monkeys")},
    };
    // SCOPED_TRACE names the failing text, since one test runs every row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Value got = resolve_plain_scalar(c.text);
        EXPECT_EQ(got, c.want);
        // Equal values could still differ in kind, such as a real where an integer is wanted, so
        // the kind is checked as well.
        EXPECT_EQ(got.kind(), c.want.kind());
    }
    // NaN never equals itself, so it is checked with isnan instead of against a Value.
    EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").as_real()));
    EXPECT_EQ(resolve_plain_scalar("-.nan"), Value("-.nan"));
    // Past the 64-bit range an integer becomes a real rather than wrapping.
    EXPECT_EQ(resolve_plain_scalar("18446744073709551616"), Value(18446744073709551616.0));
}

TEST(YamlResolve, ImpossibleValuesFail) {
    // These match a scalar form but name nothing: 30 February, 29 February of the non-leap 2023,
    // hour 24, and a hex or binary prefix with only an underscore after it.
    for (const char* text : {"2024-02-30", "2023-02-29 10:00:00", "2024-05-01 24:00:00", "0x_", "0b_"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(resolve_plain_scalar(text), ValueError);
    }
    // 2024 is a leap year, so this date resolves.
    EXPECT_EQ(resolve_plain_scalar("2024-02-29"), Value(Date{2024, 2, 29}));
}

TEST(Yaml, DocumentToPlainData) {
    Value v = parse_yaml(R"(
report:
  name: job
  id: '001234567'
  count: 0123
  runtime: 1:30
  quoted: "yes"
  block: |
    line one
    line two
  folded: >
    a
    b
  empty:
  tilde: ~
  list: [1, two, 3.0, no]
  starttime: 2024-05-01 10:20:30.25
  day: 2024-05-01
  nested: {a: {b: [ {c: d} ]}}
)");
    // Block literal keeps its newlines, the folded one joins lines with a space, and both keep the
    // final newline. The quoted "yes" and '001234567' stay text.
    const Value& r = v.at("report");
    EXPECT_EQ(to_json(r),
              R"({"name": "job", "id": "001234567", "count": 83, "runtime": 90, "quoted": "yes", )"
              R"("block": "line one\nline two\n", "folded": "a b\n", "empty": null, "tilde": null, )"
              R"("list": [1, "two", 3.0, false], "starttime": "2024-05-01 10:20:30.250000", "day": "2024-05-01", )"
              R"("nested": {"a": {"b": [{"c": "d"}]}}})");
    // Dates and datetimes are written as text in JSON, so their kinds are checked directly.
    EXPECT_TRUE(r.at("starttime").is_datetime());
    EXPECT_TRUE(r.at("day").is_date());
}

TEST(Yaml, KeysAndDuplicates) {
    // Non-text scalar keys take the text JSON would write; a repeated key
    // keeps its first place and its last value.
    Value v = parse_yaml("1: a\ntrue: b\n~: c\n1.5: d\nx: 1\ny: 2\nx: 3\n");
    EXPECT_EQ(to_json(v), R"({"1": "a", "true": "b", "null": "c", "1.5": "d", "x": 3, "y": 2})");
    // A sequence used as a key has no JSON key text and is refused.
    EXPECT_THROW(parse_yaml("? [a, b]\n: c\n"), ValueError);
}

TEST(Yaml, TagsStandardOnly) {
    Value v = parse_yaml(
        "a: !!str 123\nb: !!int '0x10'\nc: !!float 1\nd: !!bool 'Yes'\ne: !!null x\nf: ! 12\n"
        "g: !!timestamp '2024-05-01'\nh: !!seq [1]\ni: !!map {k: v}\nj: '12'\n");
    // A bare "!" tag leaves 12 as text, and !!int reads '0x10' as 16.
    EXPECT_EQ(to_json(v),
              R"({"a": "123", "b": 16, "c": 1.0, "d": true, "e": null, "f": "12", "g": "2024-05-01", "h": [1], )"
              R"("i": {"k": "v"}, "j": "12"})");
    // Unknown or non-standard tags, and a standard tag whose value does not fit it, are refused.
    for (const char* text : {"a: !custom x\n", "a: !!python/object:os.system x\n", "a: !!binary aGk=\n",
                             "a: !!set {x}\n", "a: !!int abc\n", "a: !!bool maybe\n", "a: !!map [1]\n"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_yaml(text), ValueError);
    }
}

TEST(Yaml, MergeKeys) {
    Value v = parse_yaml(R"(
base: &base {a: 1, b: 2}
other: &other {b: 20, c: 30}
one:
  x: 0
  <<: *base
  b: 9
many:
  <<: [*base, *other]
  d: 4
)");
    // Merged keys first; the mapping's own keys win; an earlier merged
    // mapping wins over a later one.
    EXPECT_EQ(to_json(v.at("one")), R"({"a": 1, "b": 9, "x": 0})");
    // Trace: other gives b:20 and c:30, then base sets b to 2 in its existing place and adds a:1,
    // and the mapping's own d comes last.
    EXPECT_EQ(to_json(v.at("many")), R"({"b": 2, "c": 30, "a": 1, "d": 4})");
    // Merging a scalar instead of a mapping is refused.
    EXPECT_THROW(parse_yaml("a: &x 1\nb:\n  <<: *x\n"), ValueError);
    // A quoted "<<" is an ordinary key.
    EXPECT_EQ(to_json(parse_yaml("'<<': {a: 1}\n")), R"({"<<": {"a": 1}})");
}

TEST(Yaml, AnchorsAndAliases) {
    // Re-anchoring x to 5 means the later alias d takes 5 while b keeps the list.
    Value v = parse_yaml("a: &x [1, {k: v}]\nb: *x\nc: &x 5\nd: *x\n");
    EXPECT_EQ(to_json(v), R"({"a": [1, {"k": "v"}], "b": [1, {"k": "v"}], "c": 5, "d": 5})");
    EXPECT_THROW(parse_yaml("a: *nope\n"), ValueError);
    // An alias inside its own anchored node would make a cycle, so it is refused.
    EXPECT_THROW(parse_yaml("a: &x [1, *x]\n"), ValueError);
    // An inner anchor of the same name is the newer one, so no cycle.
    EXPECT_EQ(to_json(parse_yaml("a: &x [&x 1, *x]\n")), R"({"a": [1, 1]})");
}

TEST(Yaml, StreamsOfOtherThanOneDocument) {
    // An empty stream and one holding only a comment both load as null.
    EXPECT_EQ(parse_yaml(""), Value());
    EXPECT_EQ(parse_yaml("# only a comment\n"), Value());
    EXPECT_EQ(parse_yaml("--- x\n...\n"), Value("x"));
    // Two documents, an unclosed flow list and a key indented under a scalar are all refused.
    EXPECT_THROW(parse_yaml("a: 1\n---\nb: 2\n"), ValueError);
    EXPECT_THROW(parse_yaml("a: [1, 2\n"), ValueError);
    EXPECT_THROW(parse_yaml("a: 1\n b: 2\n"), ValueError);
}

TEST(Yaml, AliasBombRefused) {
    const std::string bomb = testing::alias_bomb();
    try {
        parse_yaml(bomb);
        FAIL() << "alias bomb accepted";
    } catch (const ValueError& e) {
        // The message must name the node budget, so the refusal comes from that bound and not from
        // some other error.
        EXPECT_NE(std::string(e.what()).find("nodes"), std::string::npos) << e.what();
    }
    // The same shape within the budget loads.
    YamlLimits roomy;
    roomy.max_nodes = 2000;
    // Trace: a has 2 nodes, b holds two copies of a and c two of b, so a few dozen nodes in all,
    // well within 2000.
    EXPECT_EQ(parse_yaml("a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b]\n", roomy).at("c").as_list().size(), 2u);
}

TEST(Yaml, DeepNestingRefused) {
    YamlLimits limits;
    limits.max_depth = 20;
    // Twenty levels is exactly the bound and loads; twenty-one is refused.
    EXPECT_NO_THROW(parse_yaml(std::string(20, '[') + std::string(20, ']'), limits));
    EXPECT_THROW(parse_yaml(std::string(21, '[') + std::string(21, ']'), limits), ValueError);
    // An alias cannot carry a deep node deeper than the bound either.
    std::string deep = "a: &d " + std::string(15, '[') + std::string(15, ']') + "\nb: [[[[[[*d]]]]]]\n";
    EXPECT_THROW(parse_yaml(deep, limits), ValueError);
    // The default bound stops a hostile depth long before the stack would.
    EXPECT_THROW(parse_yaml(std::string(100000, '[')), ValueError);
    // Balanced brackets, so only the depth bound can refuse them.
    EXPECT_THROW(parse_yaml(testing::deep_nesting()), ValueError);
}

// A fuzzing finding: an integer too long for 64 bits becomes a real whose
// JSON form must read back as the same real (the results cache relies on it).
TEST(Yaml, HugeIntegersSurviveTheJsonCache) {
    // 200 digits overflow 64 bits, so the scalar becomes a real; the second text adds a 201-digit
    // value and a negative one.
    const std::string digits(200, '6');
    for (const std::string& text : {"\n        qizM: " + digits + "\n", "- " + digits + "0" + "\n- -" + digits + "\n"}) {
        SCOPED_TRACE(text);
        Value v = parse_yaml(text);
        const std::string once = to_json(v);
        // Written JSON read back and rewritten must give the same text, and the read-back value
        // must equal the loaded one.
        EXPECT_EQ(to_json(parse_json(once)), once);
        EXPECT_EQ(parse_json(once), v);
    }
}

TEST(Yaml, LoadFile) {
    tests::support::TempDir dir("viewyaml_test");
    auto path = dir.write("r.yaml", "report: {name: x}\n");
    EXPECT_EQ(to_json(load_yaml_file(path)), R"({"report": {"name": "x"}})");
    // A missing file throws FileNotFoundError, not ValueError.
    EXPECT_THROW(load_yaml_file((dir / "missing.yaml").string()), FileNotFoundError);
}

}  // namespace
}  // namespace zolto::log::commands::viewyaml
