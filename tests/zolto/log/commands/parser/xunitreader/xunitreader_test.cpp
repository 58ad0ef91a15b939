/*
 * Checks the xunit reader from three sides: converting duration texts and values, reading
 * testsuite and testcase elements into suite objects, and organising the suites into one job
 * document with a summary, a meta record and one script per suite, each holding a list of section
 * records. The Xunit fixture writes xunit.xml into a temporary directory exposed through a
 * DirArchive, builds a fresh XunitParser on each call and runs its asynchronous parse to
 * completion. The free helpers then pick scripts, sections, key orders and counters out of the
 * resulting Value. Some tests call parse_root on an in-memory XML document instead, which reads
 * suites without touching the file or building the job document.
 */
#include "zolto/log/commands/parser/xunitreader/xunitreader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "tests/support/tempdir.hpp"

namespace zolto::log::commands::parser::xunitreader {

using namespace viewcore;
namespace {

using parsercore::ParserOptions;
using parsercore::testing::DirArchive;
using parsercore::testing::TempDir;
using std::chrono::seconds;

// Reads a stored producer output from the directory named by the XUNIT_FIXTURES macro, so these
// tests depend on that build setting.
std::string fixture(const std::string& name) { return tests::support::read_file(std::string(XUNIT_FIXTURES) + "/" + name); }

// A working directory holding xunit.xml, and a parser over it.
class Xunit : public ::testing::Test {
protected:
    XunitParser& parser(ParserOptions options = {}) {
        // Each call replaces parser_, destroying the previous parser, so a reference from an
        // earlier parser() or parse() call must not be used after the next one.
        parser_ = std::make_unique<XunitParser>(archive, std::move(options));
        return *parser_;
    }
    // Writes the file, parses it and returns the document.
    Value& parse(const std::string& xml, ParserOptions options = {}) {
        tmp.write("xunit.xml", xml);
        auto& p = parser(std::move(options));
        // The parse is expected to resolve to the parser itself; a failed expectation is reported
        // but the results are still returned.
        EXPECT_EQ(run_until_complete(p.async_parse()), &p);
        // The document belongs to parser_ and lives only until the next parser() or parse() call
        // in the same test.
        return p.results();
    }
    // The exception a parse of `xml` ends in; the document stays empty.
    template <class E>
    void expect_failure(const std::string& xml) {
        tmp.write("xunit.xml", xml);
        auto& p = parser();
        // The XML text is streamed into the failure message so a failing case in a loop shows
        // which input it was.
        EXPECT_THROW(run_until_complete(p.async_parse()), E) << xml;
    }

    TempDir tmp;
    // The archive path given here is what the job record reports as archive_location.
    DirArchive archive{tmp.path(), "/archives/run.zip"};
    std::unique_ptr<XunitParser> parser_;
};

const Value& script(const Value& doc, size_t i) { return doc.at("scripts").as_list().at(i); }
const Value& section(const Value& doc, size_t s, size_t i) { return script(doc, s).at("sections").as_list().at(i); }
// Returns the keys in the map's own iteration order, which the tests use to check the order in
// which records are built, not just their contents.
std::vector<std::string> keys(const Value& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m.as_map()) out.push_back(k.str());
    return out;
}

// The four outcome counters and the total of a summary.
struct Counts {
    // total holds total_tasks; the other four are the outcome counters of the same summary.
    std::int64_t total, pass, fail, error, skip;
    bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{total " << c.total << ", pass " << c.pass << ", fail " << c.fail << ", error " << c.error
              << ", skip " << c.skip << "}";
}
Counts counts(const Value& summary) {
    // Every summary checked through this helper must also report applicable_tasks equal to
    // total_tasks.
    EXPECT_EQ(summary.at("applicable_tasks"), summary.at("total_tasks"));
    return {summary.at("total_tasks").as_int(), summary.at("pass").as_int(), summary.at("fail").as_int(),
            summary.at("error").as_int(), summary.at("skip").as_int()};
}

// ---------------------------------------------------------------- durations

TEST(ToTimedelta, TextsAndNumbers) {
    // Each case pairs a text with the whole seconds expected, or with no value. Conversion
    // truncates toward zero: "1.9" gives 1, "-1.5" gives -1 and "-0.5" gives 0. Leading and
    // trailing blanks and a plus sign are accepted, an absent text and any NaN give no value, and
    // exponents too small to represent ("1e-400") give 0.
    struct Case {
        std::optional<std::string_view> text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"1.9", 1},  {"-0.5", 0}, {"-1.5", -1},  {"1e2", 100},     {" 3 ", 3},         {"+2", 2},
        {"0", 0},    {".5", 0},   {"5.", 5},     {std::nullopt, {}}, {"nan", {}},      {"-NaN", {}},
        {"86400.99", 86400}, {"1e-400", 0}, {"-1e-400", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? std::string(*c.text) : "absent");
        auto got = to_timedelta(c.text);
        ASSERT_EQ(got.has_value(), c.seconds.has_value());
        if (got) {
            EXPECT_EQ(got->count(), *c.seconds);
        }
    }
    // Only plain decimal numbers pass: an empty or blank text, a comma decimal, doubled or mixed
    // signs, a unit suffix, hex, NaN with a payload or two numbers all throw ValueError rather
    // than yielding no value.
    for (std::string_view bad : {"", "  ", "abc", "1,5", "--2", "+-2", "1.5s", "0x10", "nan(1)", "1 2"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(to_timedelta(std::optional(bad)), ValueError);
    }
    // Infinite and out-of-range values overflow.
    for (std::string_view big : {"inf", "-Infinity", "1e300", "1e400", "9.3e12"}) {
        SCOPED_TRACE(big);
        EXPECT_THROW(to_timedelta(std::optional(big)), ValueError);
    }

    // The Value overload follows the same rules: a float truncates (2.7 gives 2), an int is kept,
    // a string is parsed as text, null and NaN give no value, and a list is a TypeError rather
    // than a ValueError.
    EXPECT_EQ(to_timedelta(Value(2.7))->count(), 2);
    EXPECT_EQ(to_timedelta(Value(7))->count(), 7);
    EXPECT_EQ(to_timedelta(Value(" 4 "))->count(), 4);
    EXPECT_FALSE(to_timedelta(Value()).has_value());
    EXPECT_FALSE(to_timedelta(Value(std::nan(""))).has_value());
    EXPECT_THROW(to_timedelta(Value(List{})), TypeError);
}

// ---------------------------------------------------------------- reading

// What one testcase element becomes.
TEST_F(Xunit, TestCaseOutcomes) {
    // body is placed inside one testcase; word is the expected result word and the four optional
    // texts are the fields the testcase should end with.
    struct Case {
        const char* label;
        std::string body;  // inside <testcase name="t" classname="p.C">
        std::string word;
        OptText type, message, trace, out;
    } cases[] = {
        {"no children", "", "success", {}, {}, {}, {}},
        {"own text is the success trace", "hello", "success", {}, {}, "hello", {}},
        {"failure with message and text", R"(<failure message="m">tb</failure>)", "fail", {}, "m", "tb", {}},
        {"error carries the failure's texts and its own type",
         R"(<failure message="m">tb</failure><error type="E"/>)", "error", "E", "m", "tb", {}},
        {"skipped with type and message", R"(<skipped type="pytest.skip" message="why"/>)", "skip", "pytest.skip",
         "why", {}, {}},
        {"an empty type is kept", R"(<failure type="" message="m"/>)", "fail", "", "m", {}, {}},
        {"output before the outcome is lost", R"(<system-out>o</system-out><failure/>)", "fail", {}, {}, {}, {}},
        {"output after the outcome is kept", R"(<failure/><system-out>  o  </system-out>)", "fail", {}, {}, {},
         "o"},
        {"white-space output is the empty text", R"(<system-out>   </system-out>)", "success", {}, {}, {}, ""},
        {"other children are ignored", R"(<properties/><rerun/>)", "success", {}, {}, {}, {}},
        {"namespaced outcome is no outcome", R"(<x:failure xmlns:x="urn:x"/>)", "success", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Built in memory and handed to parse_root, so these cases check only how one testcase
        // element is read.
        auto doc = xmltools::load_string(R"(<testsuite name="S"><testcase name="t" classname="p.C">)" + c.body +
                                         "</testcase></testsuite>");
        auto& p = parser();
        auto suites = p.parse_root(doc->root());
        ASSERT_EQ(suites.size(), 1u);
        ASSERT_EQ(suites[0].suite.size(), 1u);
        // The single suite is iterated to reach its only test case.
        const TestCase& tc = *suites[0].suite.begin();
        EXPECT_EQ(tc.classname, "p.C");
        EXPECT_EQ(tc.methodname, "t");
        EXPECT_EQ(tc.result, c.word);
        EXPECT_EQ(tc.typename_, c.type);
        EXPECT_EQ(tc.message, c.message);
        EXPECT_EQ(tc.trace, c.trace);
        EXPECT_EQ(tc.stdout_, c.out);
    }
}

// Shows how absent and empty attributes are read: an empty timestamp becomes no value, suite
// output is trimmed, and an empty system-err becomes no value, unlike a white-space system-out on
// a test case, which became the empty text.
TEST_F(Xunit, SuiteFields) {
    auto doc = xmltools::load_string(R"(<testsuites>
        <testsuite timestamp="" time="2.5">
          <testcase name="a"/><testcase name="b" classname="" time="1.9"/>
          <system-out>  suite out  </system-out><system-err></system-err>
        </testsuite>
        <testsuite name="N" package="pk" timestamp="2024-05-01T10:00:00"/>
      </testsuites>)");
    auto suites = parser().parse_root(doc->root());
    ASSERT_EQ(suites.size(), 2u);
    const TestSuite& first = suites[0].suite;
    EXPECT_EQ(first.name, std::nullopt);
    EXPECT_EQ(first.timestamp, std::nullopt);
    EXPECT_EQ(first.stdout_, "suite out");
    EXPECT_EQ(first.stderr_, std::nullopt);
    // The suite's time is kept on its result, truncated like any duration: 2.5 becomes 2 seconds.
    EXPECT_EQ(suites[0].result.time, seconds(2));
    // Without a class name a test case takes the suite's name: none here.
    for (const TestCase& tc : first) EXPECT_EQ(tc.classname, std::nullopt);
    // The second case's time of 1.9 truncates to 1 second; the first has no time attribute and so
    // no value.
    EXPECT_EQ(std::next(first.begin())->time, seconds(1));
    EXPECT_EQ(first.begin()->time, std::nullopt);

    const TestSuite& second = suites[1].suite;
    EXPECT_EQ(second.name, "N");
    EXPECT_EQ(second.package, "pk");
    EXPECT_EQ(second.timestamp, "2024-05-01T10:00:00");
    EXPECT_EQ(suites[1].result.time, std::nullopt);
    // A suite with no test cases reports zero tests run.
    EXPECT_EQ(suites[1].result.testsRun, 0);
}

TEST_F(Xunit, Properties) {
    auto doc = xmltools::load_string(R"(<testsuites>
        <testsuite name="a"><properties><property name="x" value="1"/><other/></properties>
                            <properties><property name="y" value=""/></properties></testsuite>
        <testsuite name="b"><properties><property name="x" value="2"/></properties></testsuite>
      </testsuites>)");
    auto suites = parser().parse_root(doc->root());
    // Properties from several properties elements of one suite merge into one map, non-property
    // children are skipped, and an empty value is kept as the empty text; each suite keeps its own
    // map.
    EXPECT_EQ(Value(suites[0].suite.properties), Value(Map{{"x", "1"}, {"y", ""}}));
    EXPECT_EQ(Value(suites[1].suite.properties), Value(Map{{"x", "2"}}));
}

// A suite inside a suite is read as a suite of its own, in document order,
// so none of its tests is lost.
TEST_F(Xunit, NestedSuitesAreSuitesOfTheirOwn) {
    // The outer suite keeps its two direct cases o1 and o2, while inner and innermost become
    // separate scripts placed right after their parent, before the next sibling suite.
    Value& doc = parse(R"(<testsuites>
        <testsuite name="outer">
          <testcase name="o1"/>
          <testsuite name="inner"><testcase name="i1"><failure/></testcase>
            <testsuite name="innermost"><testcase name="d1"><skipped/></testcase></testsuite>
          </testsuite>
          <testcase name="o2"/>
        </testsuite>
        <testsuite name="next"><testcase name="n1"/></testsuite>
      </testsuites>)");
    std::vector<std::string> names;
    for (const auto& s : doc.at("scripts").as_list()) names.emplace_back(s.at("meta").at("task_id").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"outer", "inner", "innermost", "next"}));
    EXPECT_EQ(counts(script(doc, 0).at("summary")), (Counts{2, 2, 0, 0, 0}));
    EXPECT_EQ(counts(script(doc, 1).at("summary")), (Counts{1, 0, 1, 0, 0}));
    EXPECT_EQ(counts(script(doc, 2).at("summary")), (Counts{1, 0, 0, 0, 1}));
    // The job summary sums the scripts: outer 2 passes, inner 1 failure, innermost 1 skip and next
    // 1 pass give 5 tests, 3 passes, 1 failure and 1 skip.
    EXPECT_EQ(counts(doc.at("summary")), (Counts{5, 3, 1, 0, 1}));
    // The inner suite's test cases take the inner suite's name as class.
    EXPECT_EQ(section(doc, 1, 1).at("section_name"), Value("i1"));
    // Numbered in list order: outer 1..3, inner 4..5, innermost 6..7, next 8..9.
    EXPECT_EQ(section(doc, 3, 1).at("id"), Value("9"));
}

TEST_F(Xunit, DeepNestingFailsCleanly) {
    std::string xml;
    // Nests two suites more than MAX_SUITE_DEPTH; the parser must stop with ValueError and leave
    // the results map empty rather than recursing without bound.
    for (int i = 0; i < XunitParser::MAX_SUITE_DEPTH + 2; ++i) xml += "<testsuite>";
    for (int i = 0; i < XunitParser::MAX_SUITE_DEPTH + 2; ++i) xml += "</testsuite>";
    expect_failure<ValueError>(xml);
    EXPECT_TRUE(parser_->results().as_map().empty());
}

TEST_F(Xunit, ReadingFailures) {
    struct Case {
        const char* label;
        std::string xml;
    } asserting[] = {
        {"unknown root", "<results/>"},
        {"namespaced root", R"(<testsuites xmlns="urn:junit"><testsuite/></testsuites>)"},
        {"properties under the root", "<testsuites><properties/></testsuites>"},
        {"repeated property", R"(<testsuite><properties><property name="a" value="1"/>
                                   <property name="a" value="2"/></properties></testsuite>)"},
        {"repeated property across two properties",
         R"(<testsuite><properties><property name="a" value="1"/></properties>
            <properties><property name="a" value="1"/></properties></testsuite>)"},
    };
    for (const auto& c : asserting) {
        SCOPED_TRACE(c.label);
        // Each of these inputs must end in an exception derived from Error and leave no partial
        // document behind.
        expect_failure<Error>(c.xml);
        EXPECT_TRUE(parser_->results().as_map().empty());
    }
    struct Missing {
        const char* label;
        std::string xml, key;
    } missing[] = {
        {"testcase without name", "<testsuite><testcase/></testsuite>", "name"},
        {"property without name", R"(<testsuite><properties><property value="1"/></properties></testsuite>)",
         "name"},
        {"property without value", R"(<testsuite><properties><property name="a"/></properties></testsuite>)",
         "value"},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.label);
        tmp.write("xunit.xml", c.xml);
        // A missing required attribute raises KeyError, whose key() names the attribute, so the
        // test catches it directly to compare that name.
        try {
            run_until_complete(parser().async_parse());
            ADD_FAILURE() << "parsed";
        } catch (const KeyError& e) {
            EXPECT_EQ(e.key(), c.key);
        }
    }
    // A present but empty time is an error even though an absent time is not, and an infinite time
    // overflows on a suite or on the root alike.
    for (std::string xml : {R"(<testsuite time=""/>)", R"(<testsuite><testcase name="t" time="x"/></testsuite>)",
                            R"(<testsuite time="inf"/>)", R"(<testsuites time="-inf"/>)"}) {
        SCOPED_TRACE(xml);
        expect_failure<ValueError>(xml);
    }
    // An unclosed element fails in the XML loader before any reading starts.
    expect_failure<xmltools::ParseError>("<testsuite>");
}

TEST_F(Xunit, MissingFile) {
    auto& p = parser();
    // Nothing was written to the temporary directory, so the file lookup fails and the results
    // stay empty.
    EXPECT_THROW(run_until_complete(p.async_parse()), FileNotFoundError);
    EXPECT_TRUE(p.results().as_map().empty());
}

// ---------------------------------------------------------------- organising

TEST_F(Xunit, JobSummaryFromRootOrScripts) {
    // Two scripts: 3 cases (a failure, a skip, a pass) and 2 (an error, a skip).
    const std::string suites = R"(
        <testsuite name="a"><testcase name="1"><failure/></testcase><testcase name="2"><skipped/></testcase>
                            <testcase name="3"/></testsuite>
        <testsuite name="b"><testcase name="4"><error/></testcase><testcase name="5"><skipped/></testcase></testsuite>)";
    // The cases hold 5 tests: 1 pass, 1 failure, 1 error and 2 skips. With tests on the root, pass
    // is tests minus errors, failures and skips, each taken from the root when present and
    // otherwise counted from the cases. For "no errors": 9 minus 3 failures, 1 counted error and 0
    // skips gives 5 passes. For "blanks and signs": " +7 " reads as 7, and 7 minus 0, minus -1,
    // minus 0 gives 8.
    struct Case {
        const char* label;
        std::string root_attributes;
        Counts job;
    } cases[] = {
        {"no tests attribute: sums of the scripts", "", {5, 1, 1, 1, 2}},
        {"counters are ignored without tests", R"(errors="9" failures="9" skip="9")", {5, 1, 1, 1, 2}},
        // With tests, each counter the root carries is kept whatever the cases
        // hold; each one it lacks is counted from the cases.
        {"every counter on the root", R"(tests="9" errors="4" failures="3" skip="0")", {9, 2, 3, 4, 0}},
        {"tests alone: the rest from the cases", R"(tests="5")", {5, 1, 1, 1, 2}},
        {"no errors", R"(tests="9" failures="3" skip="0")", {9, 5, 3, 1, 0}},
        {"no failures", R"(tests="9" errors="4" skip="0")", {9, 4, 1, 4, 0}},
        {"no skip nor skipped", R"(tests="9" errors="4" failures="3")", {9, 0, 3, 4, 2}},
        {"skipped when skip is absent", R"(tests="9" errors="4" failures="3" skipped="0")", {9, 2, 3, 4, 0}},
        {"skip wins over skipped", R"(tests="9" errors="4" failures="3" skip="1" skipped="3")", {9, 1, 3, 4, 1}},
        {"disagreeing counters go negative", R"(tests="1" errors="0" failures="3" skip="0")", {1, -2, 3, 0, 0}},
        {"blanks and signs", R"(tests=" +7 " errors="0" failures="-1" skip="0")", {7, 8, -1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Value& doc = parse("<testsuites " + c.root_attributes + ">" + suites + "</testsuites>");
        EXPECT_EQ(counts(doc.at("summary")), c.job);
        // The summary's keys come out in this fixed order whatever the root carries.
        EXPECT_EQ(keys(doc.at("summary")),
                  (std::vector<std::string>{"error", "fail", "skip", "pass", "never_ran", "block", "passx", "unknown",
                                            "total_tasks", "applicable_tasks"}));
        // Script summaries are always counted from their own cases; only the job summary reads the
        // root's counters.
        EXPECT_EQ(counts(script(doc, 0).at("summary")), (Counts{3, 1, 1, 0, 1}));
        EXPECT_EQ(counts(script(doc, 1).at("summary")), (Counts{2, 0, 0, 1, 1}));
    }
    // A lone suite whose root counts its tests only: its failing cases are not passes.
    Value& lone = parse(R"(<testsuite name="S" tests="2"><testcase name="f"><failure/></testcase>
                           <testcase name="e"><error/></testcase></testsuite>)");
    // With only tests on a lone testsuite root, the failure and error are counted from the cases,
    // leaving 2 minus 1 minus 1 = 0 passes, and the job summary equals the single script's.
    EXPECT_EQ(counts(lone.at("summary")), (Counts{2, 0, 1, 1, 0}));
    EXPECT_EQ(counts(lone.at("summary")), counts(script(lone, 0).at("summary")));
    // Counters must be integers: a decimal point, an empty text or a word throws ValueError,
    // including skipped and the other counters.
    for (std::string attrs : {R"(tests="2.0")", R"(tests="")", R"(tests="1" errors="x")", R"(tests="1" skip="1.5")",
                              R"(tests="1" skipped="")"}) {
        SCOPED_TRACE(attrs);
        expect_failure<ValueError>("<testsuites " + attrs + "/>");
    }
}

// job, suite and test are the run_time texts expected on the job meta, the suite's record and the
// test case's record when all three elements carry attr.
TEST_F(Xunit, TimeTexts) {
    struct Case {
        const char* label;
        std::string attr;
        std::string job, suite, test;
    } cases[] = {
        {"absent", "", "00:00:00", "00:00:00", "00:00:00"},
        {"zero", R"(time="0")", "0:00:00", "00:00:00", "00:00:00"},
        {"not a number", R"(time="nan")", "00:00:00", "00:00:00", "00:00:00"},
        {"sub-second truncates", R"(time="0.9")", "0:00:00", "00:00:00", "00:00:00"},
        {"five seconds", R"(time="5")", "0:00:05", "0:00:05", "0:00:05"},
        {"65.9 seconds", R"(time="65.9")", "0:01:05", "0:01:05", "0:01:05"},
        {"a day and an hour", R"(time="90000")", "1 day, 1:00:00", "1 day, 1:00:00", "1 day, 1:00:00"},
        {"negative", R"(time="-5")", "-1 day, 23:59:55", "-1 day, 23:59:55", "-1 day, 23:59:55"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Value& doc = parse("<testsuites " + c.attr + "><testsuite " + c.attr + "><testcase name=\"t\" " + c.attr +
                           "/></testsuite></testsuites>");
        EXPECT_EQ(doc.at("meta").at("run_time"), Value(c.job));
        EXPECT_EQ(section(doc, 0, 0).at("run_time"), Value(c.suite));
        EXPECT_EQ(section(doc, 0, 1).at("run_time"), Value(c.test));
    }
}

// script_word keeps the first blank-separated word of a script property; file_name_of takes what
// follows the last slash and directory_of what precedes it, keeping a root of "/" or "//" and
// dropping repeated slashes before the name, as "a//job.py" gives "a".
TEST(ScriptWord, FileNameAndDirectory) {
    struct Case {
        std::string property, word, name, path;
    } cases[] = {
        {"/ws/tests/job.py -t tb.yaml", "/ws/tests/job.py", "job.py", "/ws/tests"},
        {"job.py", "job.py", "job.py", ""},
        {"  job.py\t-x", "job.py", "job.py", ""},
        {"/job.py", "/job.py", "job.py", "/"},
        {"a//job.py", "a//job.py", "job.py", "a"},
        {"//job.py", "//job.py", "job.py", "//"},
        {"ws/dir/", "ws/dir/", "", "ws/dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        std::string word = detail::script_word(c.property);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(detail::file_name_of(word), c.name);
        EXPECT_EQ(detail::directory_of(word), c.path);
    }
    // An empty or all-blank script property has no word and throws ValueError.
    EXPECT_THROW(detail::script_word(""), ValueError);
    EXPECT_THROW(detail::script_word(" \t "), ValueError);
}

// The first suite carries script and log properties, the second neither, to show how both shape
// the meta record and each section record.
TEST_F(Xunit, ScriptPropertiesShapeTheRecords) {
    Value& doc = parse(R"(<testsuites>
        <testsuite name="S1"><properties><property name="script" value="/ws/tests/job.py -t tb.yaml"/>
                                         <property name="log" value="logs/a.log"/></properties>
          <testcase name="t1"/></testsuite>
        <testsuite name="S2"><testcase name="t2"/></testsuite>
      </testsuites>)");
    EXPECT_EQ(script(doc, 0).at("meta"), Value(Map{{"task_id", "S1"}, {"name", "job.py"}, {"path", "/ws/tests"}}));
    EXPECT_EQ(keys(script(doc, 0).at("meta")), (std::vector<std::string>{"task_id", "name", "path"}));
    // Without a script property the meta keys come in a different order, path before name, and
    // both are empty texts.
    EXPECT_EQ(keys(script(doc, 1).at("meta")), (std::vector<std::string>{"task_id", "path", "name"}));
    EXPECT_EQ(script(doc, 1).at("meta"), Value(Map{{"task_id", "S2"}, {"path", ""}, {"name", ""}}));

    const Value& head = section(doc, 0, 0);
    EXPECT_EQ(head.at("section_name"), Value("job.py"));
    EXPECT_EQ(head.at("source_file"), Value("/ws/tests/job.py"));
    for (size_t i : {0u, 1u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(section(doc, 0, i).at("log_file"), Value("logs/a.log"));
        EXPECT_EQ(section(doc, 0, i).at("log_start"), Value(0));
        // Each record covers the whole log: start 0 and size -1.
        EXPECT_EQ(section(doc, 0, i).at("log_size"), Value(-1));
        EXPECT_EQ(section(doc, 0, i).at("source_file"), Value("/ws/tests/job.py"));
        EXPECT_EQ(section(doc, 1, i).at("log_file"), Value(""));
        EXPECT_EQ(section(doc, 1, i).at("source_file"), Value(""));
    }
    EXPECT_EQ(section(doc, 1, 0).at("section_name"), Value(""));
    // The parser core indexed every record and found the log file.
    auto tc = parser_->get_section("2");
    ASSERT_NE(tc, nullptr);
    EXPECT_TRUE(tc->logfile.ends_with("logs/a.log")) << tc->logfile;

    // A script property of only blanks throws ValueError at organising time, just as script_word
    // does.
    expect_failure<ValueError>(
        R"(<testsuite><properties><property name="script" value="  "/></properties></testsuite>)");
}

// The two lambdas build suites with chosen attributes and properties, so each case shows how
// values from several suites combine into the job meta.
TEST_F(Xunit, JobRecordPrecedence) {
    auto suite = [](std::string attrs, std::string props) {
        return "<testsuite " + attrs + "><properties>" + props + "</properties></testsuite>";
    };
    auto prop = [](std::string name, std::string value) {
        return "<property name=\"" + name + "\" value=\"" + value + "\"/>";
    };
    struct Case {
        const char* label;
        std::string suites;
        // submitter is the empty text when no suite supplies one, while start_time and stop_time
        // stay null.
        Value submitter, start, stop;
    } cases[] = {
        {"none", suite("", "") + suite("", ""), "", Value(), Value()},
        {"first submitter wins", suite("", prop("submitter", "a")) + suite("", prop("submitter", "b")), "a", Value(),
         Value()},
        {"empty submitter leaves it open", suite("", prop("submitter", "")) + suite("", prop("submitter", "b")), "b",
         Value(), Value()},
        {"last stop_time wins", suite("", prop("stop_time", "x")) + suite("", prop("stop_time", "y")), "", Value(),
         "y"},
        {"an empty stop_time still replaces", suite("", prop("stop_time", "x")) + suite("", prop("stop_time", "")), "",
         Value(), ""},
        {"first timestamp wins", suite(R"(timestamp="")", "") + suite(R"(timestamp="t2")", "") +
                                     suite(R"(timestamp="t3")", ""),
         "", "t2", Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Value& doc = parse("<testsuites>" + c.suites + "</testsuites>");
        const Value& meta = doc.at("meta");
        EXPECT_EQ(meta.at("submitter"), c.submitter);
        EXPECT_EQ(meta.at("start_time"), c.start);
        EXPECT_EQ(meta.at("stop_time"), c.stop);
    }
}

TEST_F(Xunit, JobRecord) {
    ParserOptions options;
    options.result_id = "LOG0000007";
    options.related_id = "rel";
    options.created_by = "bob";
    options.meta_info = Map{{"k", "v"}};
    // An empty testsuites root gives no scripts and all-zero counters, so the meta shows only
    // defaults and the passed options.
    Value& doc = parse("<testsuites/>", options);
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"summary", "meta", "scripts"}));
    EXPECT_EQ(doc.at("scripts"), Value(List{}));
    EXPECT_EQ(counts(doc.at("summary")), (Counts{0, 0, 0, 0, 0}));
    const Value& meta = doc.at("meta");
    // Meta keys come out in this fixed order; component and branch are always "N/A" here and
    // result_format is "xunit".
    EXPECT_EQ(keys(meta), (std::vector<std::string>{"suite_name", "result_id", "result_format", "submitter", "testbed",
                                                    "run_time", "start_time", "stop_time", "qor_tree", "exec_host",
                                                    "archive_location", "job", "related_id", "component", "branch",
                                                    "created_by", "meta_info"}));
    EXPECT_EQ(meta, Value(Map{{"suite_name", ""},
                              {"result_id", "LOG0000007"},
                              {"result_format", "xunit"},
                              {"submitter", ""},
                              {"testbed", ""},
                              {"run_time", "00:00:00"},
                              {"start_time", Value()},
                              {"stop_time", Value()},
                              {"qor_tree", ""},
                              {"exec_host", ""},
                              {"archive_location", "/archives/run.zip"},
                              {"job", ""},
                              {"related_id", "rel"},
                              {"component", "N/A"},
                              {"branch", "N/A"},
                              {"created_by", "bob"},
                              {"meta_info", Map{{"k", "v"}}}}));
}

// Records of two suites of two test cases each: their keys, values and
// numbering across the document.
TEST_F(Xunit, SectionRecordsAndNumbering) {
    Value& doc = parse(R"(<testsuites>
        <testsuite name="A" timestamp="t1"><properties><property name="stop_time" value="s1"/></properties>
          <testcase name="a1" classname="p.A"/><testcase name="a2"><error message="m"/></testcase></testsuite>
        <testsuite name="B"><testcase name="b1"><failure/></testcase><testcase name="b2"><skipped/></testcase>
        </testsuite></testsuites>)");
    // Each script lists its meta, its section records and its summary in this key order.
    EXPECT_EQ(keys(script(doc, 0)), (std::vector<std::string>{"meta", "sections", "summary"}));
    EXPECT_EQ(keys(section(doc, 0, 0)),
              (std::vector<std::string>{"start_time", "stop_time", "run_time", "section_name", "log_file", "section_id",
                                        "section_type", "log_start", "log_size", "result", "description", "parent_id",
                                        "parents", "source_file", "source_line", "sequence_number", "id", "steps"}));
    // A test case record places log_file after section_type, unlike the suite record above, so the
    // two record kinds are built in different key orders.
    EXPECT_EQ(keys(section(doc, 0, 1)),
              (std::vector<std::string>{"start_time", "stop_time", "run_time", "section_name", "section_id",
                                        "section_type", "log_file", "log_start", "log_size", "result", "description",
                                        "parent_id", "parents", "source_file", "source_line", "sequence_number", "id",
                                        "steps"}));
    const Value& a = section(doc, 0, 0);
    EXPECT_EQ(a.at("start_time"), Value("t1"));
    EXPECT_EQ(a.at("stop_time"), Value("s1"));
    EXPECT_EQ(a.at("section_id"), Value("A"));
    EXPECT_EQ(a.at("section_type"), Value("testscript"));
    EXPECT_EQ(a.at("result"), Value(""));
    EXPECT_EQ(a.at("description"), Value("Test Suite Section"));
    EXPECT_EQ(a.at("steps"), Value(""));
    // The second suite has no stop_time property and its record gets null rather than the first
    // suite's value.
    EXPECT_EQ(section(doc, 1, 0).at("stop_time"), Value());

    // Records are numbered 1 to 6 across scripts: each suite record has null parent_id, no parents
    // and an empty result, while each test case points to its suite's number, as text in parent_id
    // and as an integer in parents. A case read as "success" is recorded as "passed".
    struct Row {
        size_t s, i;
        std::int64_t number;
        Value parent_id, parents, result;
    } rows[] = {
        {0, 0, 1, Value(), List{}, ""},
        {0, 1, 2, "1", List{1}, "passed"},
        {0, 2, 3, "1", List{1}, "error"},
        {1, 0, 4, Value(), List{}, ""},
        {1, 1, 5, "4", List{4}, "fail"},
        {1, 2, 6, "4", List{4}, "skip"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.number);
        const Value& rec = section(doc, r.s, r.i);
        EXPECT_EQ(rec.at("sequence_number"), Value(r.number));
        EXPECT_EQ(rec.at("id"), Value(std::to_string(r.number)));
        EXPECT_EQ(rec.at("parent_id"), r.parent_id);
        EXPECT_EQ(rec.at("parents"), r.parents);
        EXPECT_EQ(rec.at("result"), r.result);
        if (r.i) {
            EXPECT_EQ(rec.at("section_type"), Value("testcase"));
            EXPECT_EQ(rec.at("description"), Value("Test Case Section"));
            EXPECT_EQ(rec.at("start_time"), Value());
            EXPECT_EQ(rec.at("section_name"), rec.at("section_id"));
        }
    }
    // The parser core holds one section entry for each of the six records.
    EXPECT_EQ(parser_->sections_dict().size(), 6u);
}

// ---------------------------------------------------------------- producers

// Every fixture's counters equal the totals its producer printed (see
// fixtures/*.totals.txt).
TEST_F(Xunit, CountsMatchTheProducers) {
    // The comments give the totals each producer printed; job is the whole document and scripts
    // lists one entry per suite in order.
    struct Case {
        const char* fixture;
        Counts job;
        std::vector<Counts> scripts;
    } cases[] = {
        // [  PASSED  ] 6 tests. [  SKIPPED ] 1 test [  FAILED  ] 2 tests
        {"gtest.xml", {9, 6, 2, 0, 1}, {{3, 1, 1, 0, 1}, {6, 5, 1, 0, 0}}},
        // 4 tests: 2 failed, 1 did not run (skipped), 1 passed
        {"ctest.xml", {4, 1, 2, 0, 1}, {{4, 1, 2, 0, 1}}},
        // 1 failed, 3 passed, 1 skipped, 1 error
        {"pytest-xunit1.xml", {6, 3, 1, 1, 1}, {{6, 3, 1, 1, 1}}},
        {"pytest-xunit2.xml", {6, 3, 1, 1, 1}, {{6, 3, 1, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Value& doc = parse(fixture(c.fixture));
        EXPECT_EQ(counts(doc.at("summary")), c.job);
        const List& scripts = doc.at("scripts").as_list();
        ASSERT_EQ(scripts.size(), c.scripts.size());
        for (size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(counts(scripts[i].at("summary")), c.scripts[i]) << i;
        EXPECT_EQ(doc.at("meta").at("result_format"), Value("xunit"));
    }
}

TEST_F(Xunit, PytestRecords) {
    Value& doc = parse(fixture("pytest-xunit2.xml"));
    const Value& meta = doc.at("meta");
    // start_time comes from the fixture's timestamp; only its first four characters are checked.
    EXPECT_EQ(meta.at("start_time").as_string().substr(0, 4), "2026");
    EXPECT_EQ(meta.at("run_time"), Value("00:00:00"));
    std::vector<std::string> results;
    for (const auto& s : script(doc, 0).at("sections").as_list()) results.emplace_back(s.at("result").as_string());
    // The first record is the suite's own with an empty result, followed by the test cases in
    // document order.
    EXPECT_EQ(results, (std::vector<std::string>{"", "passed", "fail", "error", "skip", "passed", "passed"}));
    EXPECT_EQ(section(doc, 0, 5).at("section_name"), Value("test_param[1]"));
}

}  // namespace
}  // namespace zolto::log::commands::parser::xunitreader
