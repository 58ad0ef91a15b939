/*
 * Tests the Robot output reader. Each fixture test writes an XML document into a temporary
 * directory archive, runs RobotParser's asynchronous parse to completion, and checks the result
 * tree: the job summary and meta, and each script's summary and section records. The helpers
 * document and status build minimal suites, so each case changes only one element or attribute.
 * The fixture keeps both the archive and the parser alive after parsing, because section lookups
 * and log reads go through them. Free tests call the time helpers in detail directly, and failures
 * are checked by exception type.
 */
#include "zolto/log/commands/parser/robotreader/robotreader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "tests/support/tempdir.hpp"

namespace zolto::log::commands::parser::robotreader {

using namespace viewcore;
namespace {

using parsercore::ParserOptions;
using parsercore::testing::DirArchive;
using parsercore::testing::TempDir;

// Builds the path under the ROBOTREADER_FIXTURES directory. A missing file is reported with its
// name through EXPECT, which does not stop the test, so the read below still runs.
std::string fixture(const std::string& name) {
    const std::string path = std::string(ROBOTREADER_FIXTURES) + "/" + name;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << name;
    return tests::support::read_file(path);
}

// Each call to parse replaces the previous archive and parser, so records() and parser_ always
// describe the most recent parse only.
class Robot : public ::testing::Test {
protected:
    // Parses `xml` as the output.xml of a new archive (an archive reads its
    // robot messages once); the parser stays for the section reads.
    Value& parse(const std::string& xml, ParserOptions options = {}) {
        // The file is written before the archive is opened over the directory, so the new archive
        // sees this document.
        tmp.write("output.xml", xml);
        // The old parser is released before the archive it was built over is replaced, so it never
        // outlives that archive.
        parser_.reset();
        // The second argument is the location the parser reports as archive_location in the job
        // meta, as JobRecordDefaults checks.
        archive_ = std::make_unique<DirArchive>(tmp.path(), "/srv/archives/run-42.zip");
        parser_ = std::make_unique<RobotParser>(*archive_, std::move(options));
        // Any exception raised while parsing comes out of run_until_complete here, and parse_only
        // relies on that for its EXPECT_THROW cases.
        run_until_complete(parser_->async_parse());
        archive_->set_results(parser_.get());
        // The returned reference points into parser_, so it stays valid only until the next parse
        // resets the parser.
        return parser_->results();
    }
    // The parse's failure, rethrown for EXPECT_THROW.
    void parse_only(const std::string& xml) { parse(xml); }

    // Copies the section records of every script, in script order and then record order, into one
    // flat list. NumberingAndParents expects this order to match the sequence numbers.
    std::vector<Value> records() const {
        std::vector<Value> out;
        for (const Value& entry : parser_->results().at("scripts").as_list())
            for (const Value& r : entry.at("sections").as_list()) out.push_back(r);
        // The result is empty only when there are no scripts, because JobRecordDefaults shows that
        // even a suite without tests has its own record.
        return out;
    }

    // The temporary directory holds output.xml for every parse in a test and lasts as long as the
    // fixture.
    TempDir tmp;
    std::unique_ptr<DirArchive> archive_;
    std::unique_ptr<RobotParser> parser_;
};

// A document of one suite around `tests`, with `stats` as its statistics.
std::string document(const std::string& tests, const std::string& stats = "<total/>",
                     const std::string& suite_status =
                         R"(<status status="PASS" starttime="20240131 08:15:02.250" endtime="20240131 08:16:03.000"/>)") {
    // The tests go inside the single suite, before that suite's own status, and the statistics
    // follow the suite. With tests empty, the result is a suite with no tests whose times come
    // from suite_status.
    return R"(<robot><suite id="s1" name="Suite" source="/t/suite.robot">)" + tests + suite_status +
           "</suite><statistics>" + stats + "</statistics></robot>";
}

// Every status made here spans exactly one second. The word is inserted as given, so ResultWords
// can pass an empty string or a lowercase word.
std::string status(const std::string& word = "PASS") {
    return R"(<status status=")" + word + R"(" starttime="20240131 08:15:03.000" endtime="20240131 08:15:04.000"/>)";
}

// ---------------------------------------------------------------- whole documents

TEST_F(Robot, FixturesGiveTheirGoldenDocuments) {
    // Each run is parsed with the same options, and its whole result is compared with that run's
    // golden file.
    for (const char* run : {"single", "directory"}) {
        SCOPED_TRACE(run);
        // The option values here also appear in the golden meta, so this test covers how options
        // pass through to the result.
        Value& doc = parse(fixture(std::string(run) + "/output.xml"),
                           ParserOptions::from_map(Map{{"result_id", "LOG0000042"}, {"related_id", "REL-1"},
                                                       {"created_by", "alice"}, {"meta_info", Map{{"k", "v"}}}}));
        // The golden file is indented for reading; compare the one-line form.
        EXPECT_EQ(to_json(doc), to_json(parse_json(fixture(std::string(run) + "/golden.json"))));
        // The parser's section index must hold one entry per record listed under the scripts.
        EXPECT_EQ(parser_->sections_dict().size(), records().size());
    }
}

// The totals are the statistics' own, skipped tests included, and the
// scripts of a directory run add up to them: no test is lost.
TEST_F(Robot, TotalsEqualTheStatistics) {
    // pass, fail and skip are the expected statistics counts. scripts is the expected number of
    // script entries, and tests is the expected number of testcase records.
    struct Case {
        const char* run;
        long pass, fail, skip;
        size_t scripts, tests;
    } cases[] = {{"single", 1, 1, 1, 1, 3}, {"directory", 2, 1, 1, 2, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        Value& doc = parse(fixture(std::string(c.run) + "/output.xml"));
        const Value& summary = doc.at("summary");
        EXPECT_EQ(summary.at("pass"), Value(c.pass));
        EXPECT_EQ(summary.at("fail"), Value(c.fail));
        EXPECT_EQ(summary.at("skip"), Value(c.skip));
        // total_tasks is the sum of the three counts, and applicable_tasks must equal it.
        EXPECT_EQ(summary.at("total_tasks"), Value(c.pass + c.fail + c.skip));
        EXPECT_EQ(summary.at("applicable_tasks"), summary.at("total_tasks"));
        ASSERT_EQ(doc.at("scripts").as_list().size(), c.scripts);
        // Each summary key is summed over the scripts, and the sum must equal the job's value for
        // that key, zero-valued keys included.
        std::map<std::string, long> sums;
        for (const Value& entry : doc.at("scripts").as_list())
            for (const auto& [key, value] : entry.at("summary").as_map()) sums[key.str()] += value.as_int();
        for (const auto& [key, value] : summary.as_map()) EXPECT_EQ(Value(sums[key.str()]), value) << key;
        size_t tests = 0;
        // The comparison yields a bool, which adds 0 or 1 to the count.
        for (const Value& r : records()) tests += r.at("section_type") == Value("testcase");
        EXPECT_EQ(tests, c.tests);
    }
}

// Every record links to the record just above it: parent_id is that
// record's id and parents is its parents followed by its number; numbers
// run 1, 2, 3, ... in list order across the scripts.
TEST_F(Robot, NumberingAndParents) {
    for (const char* run : {"single", "directory"}) {
        SCOPED_TRACE(run);
        parse(fixture(std::string(run) + "/output.xml"));
        // Each record is stored by its number, so a later child can look up its parent by number.
        std::map<long, Map> by_number;
        long expected = 0;
        for (const Value& v : records()) {
            const Map& r = v.as_map();
            long n = r.at("sequence_number").as_int();
            // Numbers start at 1 and rise by one across all scripts; they do not restart for each
            // script.
            EXPECT_EQ(n, ++expected);
            // The id is the decimal text of the sequence number.
            EXPECT_EQ(r.at("id"), Value(std::to_string(n)));
            const List& parents = r.at("parents").as_list();
            const std::string type(r.at("section_type").as_string());
            // The depth follows from the type alone: a script has no parents, a test case has one,
            // and any other section has two.
            EXPECT_EQ(parents.size(), type == "testscript" ? 0u : type == "testcase" ? 1u : 2u) << n;
            if (parents.empty()) {
                EXPECT_TRUE(r.at("parent_id").is_null());
            } else {
                // The last entry in parents is the direct parent's number. at() throws if that
                // parent has not appeared earlier in the list, so a parent must always come before
                // its child.
                const Map& up = by_number.at(parents.back().as_int());
                EXPECT_EQ(r.at("parent_id"), up.at("id"));
                List want = up.at("parents").as_list();
                want.push_back(up.at("sequence_number"));
                EXPECT_EQ(Value(parents), Value(want));
            }
            // The map is copied, so the stored record does not depend on the temporary list
            // returned by records().
            by_number[n] = r;
        }
    }
}

// ---------------------------------------------------------------- times and words

TEST(RobotTime, TimePairs) {
    struct Case {
        // start_text and stop_text are the expected text forms of each time, and run_time is the
        // expected text of stop minus start.
        const char *start, *stop, *start_text, *stop_text, *run_time;
    } cases[] = {
        {"20240131 08:15:02.250", "20240131 08:16:03.000", "2024-01-31 08:15:02.250000", "2024-01-31 08:16:03",
         "0:01:00.750000"},
        {"20240131 08:00:00.0", "20240201 10:00:00.000000", "2024-01-31 08:00:00", "2024-02-01 10:00:00",
         "1 day, 2:00:00"},
        {"20240228 23:00:00.5", "20240301 23:00:00.5", "2024-02-28 23:00:00.500000", "2024-03-01 23:00:00.500000",
         "2 days, 0:00:00"},
        {"20240131 08:00:00.500", "20240131 08:00:00.000", "2024-01-31 08:00:00.500000", "2024-01-31 08:00:00",
         "-1 day, 23:59:59.500000"},
        {"20240131 08:00:05.000", "20240131 08:00:00.000", "2024-01-31 08:00:05", "2024-01-31 08:00:00",
         "-1 day, 23:59:55"},
        {"20231231 23:59:59.999999", "20240101 00:00:00.000001", "2023-12-31 23:59:59.999999",
         "2024-01-01 00:00:00.000001", "0:00:00.000002"},
        {"20240131 08:00:00.123", "20240131 08:00:00.123", "2024-01-31 08:00:00.123000", "2024-01-31 08:00:00.123000",
         "0:00:00"},
    };
    // For example, 08:15:02.250 to 08:16:03.000 is 60.75 seconds, shown as 0:01:00.750000. A
    // fraction of zero is dropped from the text, and any other fraction is printed with six
    // digits. A stop that is 0.5 seconds before its start gives -1 day, 23:59:59.500000: a
    // negative whole day plus a non-negative remainder. One case crosses a leap day and comes to
    // exactly two days.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " -> " + c.stop);
        EXPECT_EQ(detail::robot_time_text(c.start), c.start_text);
        EXPECT_EQ(detail::robot_time_text(c.stop), c.stop_text);
        EXPECT_EQ(detail::robot_run_time(c.start, c.stop), c.run_time);
    }
}

TEST(RobotTime, OnlyTheRobotFormIsRead) {
    // Only the form of eight date digits, a space, two-digit HH:MM:SS and a fraction of one to six
    // digits is read. Every text below breaks that form or names an impossible day or time, and
    // each one must raise ValueError.
    for (const char* text : {
             "",
             "N/A",
             "20240131 08:15:02",            // no fraction
             "20240131 08:15:02.",           // empty fraction
             "20240131 08:15:02.1234567",    // seven fraction digits
             "2024-01-31T08:15:02.250000",   // the newer ISO form
             "20240131T08:15:02.250",
             "2024131 08:15:02.250",
             "20240131 8:15:02.250",
             " 20240131 08:15:02.250",
             "20240131 08:15:02.250 ",
             "20240131 08:15:02.25x",
             "20240230 08:15:02.250",        // no such day
             "20230229 08:15:02.250",        // not a leap year
             "20241301 08:15:02.250",
             "20240131 24:00:00.000",
             "20240131 23:60:00.000",
             "20240131 23:59:60.000",
             "00000131 08:15:02.250",
             "20240131 08:15:02.250+01:00",
         }) {
        SCOPED_TRACE(text);
        EXPECT_THROW(detail::robot_time(text), ValueError);
        // A run time with one unreadable end fails the same way, even when the other end is valid.
        EXPECT_THROW(detail::robot_run_time("20240131 08:15:02.250", text), ValueError);
    }
    // A one-digit fraction means tenths, so .9 is printed as .900000. A leap day in a leap year is
    // accepted.
    EXPECT_EQ(text_form(Value(detail::robot_time("20240229 23:59:59.9"))), "2024-02-29 23:59:59.900000");
}

TEST_F(Robot, ResultWords) {
    struct Case {
        // An empty string is also passed to status, which writes the attribute with an empty
        // value. It does not leave the attribute out.
        const char* attribute;  // null: no status attribute
        Value want;
    } cases[] = {
        {"PASS", "passed"}, {"FAIL", "failed"}, {"SKIP", "SKIP"}, {"NOT RUN", "NOT RUN"}, {"pass", "pass"}, {"", ""},
    };
    // Only PASS and FAIL are turned into words, passed and failed. Any other value is kept as
    // written, including lowercase pass and the empty string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        Value& doc = parse(document(R"(<test id="s1-t1" name="T"><kw name="K"><doc>d</doc>)" + status(c.attribute) +
                                    "</kw>" + status(c.attribute) + "</test>"));
        // Record 0 is the script, whose status is the PASS default from document. Record 1 is the
        // test, and record 2 is the documented keyword; both use the case's word.
        const List& sections = doc.at("scripts").as_list()[0].at("sections").as_list();
        EXPECT_EQ(sections[0].at("result"), Value("passed"));
        EXPECT_EQ(sections[1].at("result"), c.want);
        EXPECT_EQ(sections[2].at("result"), c.want);
    }
    // A status without the attribute is a missing key.
    EXPECT_THROW(parse_only(document(R"(<test id="s1-t1" name="T"><status starttime="20240131 08:15:03.000" endtime="20240131 08:15:04.000"/></test>)")),
                 KeyError);
}

// ---------------------------------------------------------------- summaries

TEST_F(Robot, Summaries) {
    // Two suite entries carry id s1. The case table shows that the first one, with 4 passes, is
    // used for the script summary, and the later entry is ignored.
    const std::string suite_stat = R"(<suite><stat pass="1" fail="0" skip="0" id="s0">Other</stat>
        <stat pass="4" fail="2" skip="3" id="s1">Suite</stat><stat pass="9" fail="9" id="s1">Later</stat></suite>)";
    struct Case {
        const char* name;
        std::string total;
        std::string suites;
        long pass, fail, skip, script_pass;
    } cases[] = {
        {"All Tests first", R"(<total><stat pass="5" fail="1" skip="2">All Tests</stat></total>)", suite_stat, 5, 1, 2, 4},
        {"All Tests second, after the older critical line",
         R"(<total><stat pass="3" fail="0">Critical Tests</stat><stat pass="5" fail="1">All Tests</stat></total>)",
         suite_stat, 5, 1, 0, 4},
        {"no All Tests", R"(<total><stat pass="3" fail="0">Critical Tests</stat><stat pass="5" fail="1">all tests</stat></total>)",
         suite_stat, 0, 0, 0, 4},
        {"text not trimmed", R"(<total><stat pass="5" fail="1"> All Tests</stat></total>)", suite_stat, 0, 0, 0, 4},
        {"blanks around a count", R"(<total><stat pass=" 5 " fail="+1" skip="0">All Tests</stat></total>)", suite_stat, 5, 1, 0, 4},
        {"suite without statistics entry", R"(<total><stat pass="5" fail="1" skip="2">All Tests</stat></total>)",
         R"(<suite><stat pass="1" fail="0" id="s0">Other</stat></suite>)", 5, 1, 2, 0},
        {"no suite statistics", R"(<total><stat pass="5" fail="1" skip="2">All Tests</stat></total>)", "", 5, 1, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value& doc = parse(document(R"(<test id="s1-t1" name="T">)" + status() + "</test>", c.total + c.suites));
        const Value& job = doc.at("summary");
        // Comparing the whole map through to_json also checks that every other job count is zero.
        EXPECT_EQ(to_json(job),
                  to_json(Value(Map{{"abort", 0}, {"applicable_tasks", c.pass + c.fail + c.skip}, {"block", 0},
                                    {"error", 0}, {"fail", c.fail}, {"never_ran", 0}, {"pass", c.pass}, {"passx", 0},
                                    {"skip", c.skip}, {"total_tasks", c.pass + c.fail + c.skip}, {"unknown", 0}})));
        EXPECT_EQ(doc.at("scripts").as_list()[0].at("summary").at("pass"), Value(c.script_pass));
    }
}

// ---------------------------------------------------------------- sections

TEST_F(Robot, SectionRules) {
    // Test A holds a documented keyword with a nested documented keyword, a keyword with an id and
    // an empty doc, a keyword without a doc, and a for loop. Test B has no id.
    Value& doc = parse(document(
        R"(<test id="s1-t1" name="A"><kw name="K1"><doc>first</doc><kw name="Inner"><doc>inner</doc>)" + status() +
        R"(</kw>)" + status() + R"(</kw><kw name="K2" id="k-2"><doc></doc>)" + status("FAIL") +
        R"(</kw><kw name="K3">)" + status() + R"(</kw><for flavor="IN">)" + status() +
        R"(</for><doc>about A</doc><tag>t</tag>)" + status("FAIL") + R"(</test>
        <test name="B"><kw name="K4">)" + status() + "</kw>" + status() + "</test>"));
    std::vector<std::string> outline;
    for (const Value& r : records())
        outline.push_back(std::string(r.at("id").as_string()) + " " + std::string(r.at("section_type").as_string()) + " " +
                          std::string(r.at("section_id").as_string()) + " [" +
                          std::string(r.at("description").as_string()) + "] " + std::string(r.at("result").as_string()) +
                          " " + to_json(r.at("parents")));
    // Only keywords directly under a test that carry a doc element become records, so Inner, K3
    // and the for loop produce no records. An id attribute replaces the keyword's name as its
    // section_id, as with k-2. A test without an id uses its name, as with B. The test takes its
    // description from its own doc.
    EXPECT_EQ(outline, (std::vector<std::string>{
                           "1 testscript s1 [] passed []",
                           "2 testcase s1-t1 [about A] failed [1]",
                           "3 testsection K1 [first] passed [1, 2]",
                           "4 testsection k-2 [] failed [1, 2]",
                           "5 testcase B [] passed [1]",
                       }));
    // The script meta takes the suite's id, name and source attributes.
    EXPECT_EQ(doc.at("scripts").as_list()[0].at("meta"),
              Value(Map{{"task_id", "s1"}, {"name", "Suite"}, {"path", "/t/suite.robot"}}));
}

TEST_F(Robot, BlankDocsAreKeptAsWritten) {
    // The test's doc appears after its keywords in the XML, yet its record still comes before
    // theirs.
    parse(document("<test id=\"s1-t1\" name=\"A\"><kw name=\"K1\"><doc>\t</doc>" + status() +
                   "</kw><kw name=\"K2\"><doc></doc>" + status() + "</kw><doc>  \n  </doc>" + status() + "</test>"));
    std::vector<std::string> descriptions;
    for (const Value& r : records()) descriptions.emplace_back(r.at("description").as_string());
    // The order is script, test, K1, K2. Whitespace-only docs are kept exactly as written, tabs
    // and newlines included.
    EXPECT_EQ(descriptions, (std::vector<std::string>{"", "  \n  ", "\t", ""}));
}

TEST_F(Robot, TwoTopLevelSuitesNumberOnAndTheFirstNamesTheJob) {
    const std::string xml = R"(<robot>
        <suite id="s1" name="First" source="a.robot"><test id="s1-t1" name="T">)" + status() + R"(</test>
          <status status="PASS" starttime="20240131 08:00:00.000" endtime="20240131 08:00:01.000"/></suite>
        <suite id="s2" name="Second" source="b.robot"><test id="s2-t1" name="T">)" + status() + R"(</test>
          <status status="FAIL" starttime="20240131 09:00:00.000" endtime="20240131 09:30:00.000"/></suite>
        <statistics><total/></statistics></robot>)";
    // Two suites sit directly under the root element.
    Value& doc = parse(xml);
    const Value& meta = doc.at("meta");
    EXPECT_EQ(meta.at("suite_name"), Value("First"));
    // The job name, suite name and run time all come from the first suite. Its status spans one
    // second, while the second suite's status is ignored for meta.
    EXPECT_EQ(meta.at("job"), Value("First"));
    EXPECT_EQ(meta.at("run_time"), Value("0:00:01"));
    const List& scripts = doc.at("scripts").as_list();
    ASSERT_EQ(scripts.size(), 2u);
    // Numbering continues across suites: the first suite uses 1 and 2, so the second suite's
    // script record is 3.
    EXPECT_EQ(scripts[1].at("sections").as_list()[0].at("id"), Value("3"));
    EXPECT_EQ(scripts[1].at("sections").as_list()[0].at("result"), Value("failed"));
}

TEST_F(Robot, JobRecordDefaults) {
    // No options are given, so the defaults below appear.
    Value& doc = parse(document(""));
    // Options that are not given become empty strings, except related_id, component and branch,
    // which become N/A. The times come from the suite's status, and job repeats the suite name.
    EXPECT_EQ(to_json(doc.at("meta")),
              to_json(Value(Map{{"suite_name", "Suite"}, {"result_id", ""}, {"result_format", "robot"},
                                {"submitter", ""}, {"testbed", ""}, {"start_time", "2024-01-31 08:15:02.250000"},
                                {"stop_time", "2024-01-31 08:16:03"}, {"run_time", "0:01:00.750000"},
                                {"qor_tree", ""}, {"exec_host", ""}, {"archive_location", "/srv/archives/run-42.zip"},
                                {"job", "Suite"}, {"related_id", "N/A"}, {"component", "N/A"}, {"branch", "N/A"},
                                {"created_by", ""}, {"meta_info", Map{}}})));
    // A suite without tests stays listed with its own record.
    ASSERT_EQ(doc.at("scripts").as_list().size(), 1u);
    EXPECT_EQ(doc.at("scripts").as_list()[0].at("sections").as_list().size(), 1u);
}

// Nesting depth comes from the input: suites nested far deeper than any
// call stack could follow are read without recursion.
TEST_F(Robot, DeeplyNestedSuites) {
    // The depth is far beyond what recursive descent could handle on a typical stack.
    const int depth = 100000;
    std::string xml = "<robot>";
    for (int i = 0; i < depth; ++i) xml += R"(<suite id="s)" + std::to_string(i) + R"(" name="S" source="d">)";
    xml += R"(<test id="deep-t1" name="T">)" + status() + "</test>";
    for (int i = 0; i < depth; ++i) xml += status() + "</suite>";
    xml += "<statistics><total/></statistics></robot>";
    Value& doc = parse(xml);
    const List& scripts = doc.at("scripts").as_list();
    ASSERT_EQ(scripts.size(), 1u);
    // Only the innermost suite, the one that holds the test, becomes a script here. The suites
    // that only wrap other suites produce none.
    EXPECT_EQ(scripts[0].at("meta").at("task_id"), Value("s" + std::to_string(depth - 1)));
    // The two records are that script and its test.
    EXPECT_EQ(scripts[0].at("sections").as_list().size(), 2u);
}

// ---------------------------------------------------------------- failures

TEST_F(Robot, Failures) {
    // A valid test, so the statistics cases fail only because of their statistics element.
    const std::string test = R"(<test id="s1-t1" name="T">)" + status() + "</test>";
    struct Case {
        const char* name;
        std::string xml;
        // The kind selects the exception expected from parsing.
        enum { key, value, error, file } kind;
    } cases[] = {
        {"N/A times", document("", "<total/>", R"(<status status="PASS" starttime="N/A" endtime="N/A"/>)"), Case::value},
        {"time without fraction",
         document("", "<total/>", R"(<status status="PASS" starttime="20240131 08:15:02" endtime="20240131 08:15:03.0"/>)"),
         Case::value},
        {"no suite", "<robot><statistics><total/></statistics></robot>", Case::value},
        {"no statistics", R"(<robot><suite id="s1" name="S" source="x">)" + status() + "</suite></robot>", Case::error},
        {"no total", document("", "<suite/>"), Case::error},
        {"suite without source", R"(<robot><suite id="s1" name="S">)" + status() + "</suite><statistics><total/></statistics></robot>",
         Case::key},
        {"test without status", document(R"(<test id="s1-t1" name="T"/>)"), Case::value},
        {"test without name", document(R"(<test id="s1-t1">)" + status() + "</test>"), Case::key},
        {"documented keyword without status",
         document(R"(<test id="s1-t1" name="T"><kw name="K"><doc>d</doc></kw>)" + status() + "</test>"), Case::value},
        {"count not an integer", document(test, R"(<total><stat pass="1.0" fail="0">All Tests</stat></total>)"),
         Case::value},
        {"skip not an integer", document(test, R"(<total><stat pass="1" fail="0" skip="x">All Tests</stat></total>)"),
         Case::value},
        {"count missing", document(test, R"(<total><stat pass="1">All Tests</stat></total>)"), Case::key},
        {"suite stat without id", document(test, R"(<total/><suite><stat pass="1" fail="0">S</stat></suite>)"),
         Case::key},
        {"not well-formed", "<robot><suite>", Case::value},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        switch (c.kind) {
        case Case::key: EXPECT_THROW(parse_only(c.xml), KeyError); break;
        case Case::value: EXPECT_THROW(parse_only(c.xml), ValueError); break;
        // This case accepts any exception type derived from Error.
        case Case::error: EXPECT_THROW(parse_only(c.xml), Error); break;
        case Case::file: break;
        }
    }
    // With output.xml removed, a fresh archive and parser over the same directory must fail with
    // FileNotFoundError when parsing starts.
    std::filesystem::remove(tmp.path() / "output.xml");
    DirArchive archive(tmp.path());
    RobotParser missing(archive);
    EXPECT_THROW(run_until_complete(missing.async_parse()), FileNotFoundError);
}

// An output of a newer schema (Robot Framework 7: version 5, times as
// `start` and `elapsed`) is refused whole with why, whether the root names
// its version or only its status times tell; the versions before stay read.
TEST_F(Robot, ANewerOutputSchemaIsRefusedSayingSo) {
    // Status times given as start and elapsed, instead of starttime and endtime, mark the newer
    // schema even when no version is named.
    const std::string newer_times =
        R"(<status status="PASS" start="2024-01-31T08:15:02.250000" elapsed="60.750"/>)";
    std::string versioned = document("", "<total/>");
    // The first seven characters are the bare robot opening tag, which is replaced by one that
    // names version 6.
    versioned.replace(0, 7, R"(<robot schemaversion="6">)");
    struct Case {
        const char* name;
        std::string xml;
        // The exact message expected from the refusal.
        std::string why;  // empty: read
    } cases[] = {
        {"a Robot Framework 7 output", fixture("robot7/output.xml"),
         "robot output schema version 5 is not read (only versions up to 4)"},
        {"a later version named, older times", versioned,
         "robot output schema version 6 is not read (only versions up to 4)"},
        {"newer times, no version named", document("", "<total/>", newer_times),
         "robot output with status times as 'start' and 'elapsed' (schema version 5 and later) is not read (only "
         "versions up to 4)"},
        {"version 4", fixture("single/output.xml"), ""},
        {"version 3", fixture("directory/output.xml"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse(c.xml);
            // Reaching this line means the parse succeeded, which is correct only for the cases
            // that are read.
            EXPECT_EQ(c.why, "") << "read";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.why);
            // A refusal must be a ValueError specifically, not just any Error.
            EXPECT_NE(dynamic_cast<const ValueError*>(&e), nullptr);
        }
    }
}

// ---------------------------------------------------------------- messages

// The keyword and test records of a parsed run show their messages through
// the section's robot log, in tests of nested suites too.
TEST_F(Robot, SectionsShowTheirMessages) {
    struct Case {
        const char* run;
        const char* section_name;
        std::vector<std::string> texts;
    } cases[] = {
        {"single", "Open Login Page", {"Opening browser 'headless' to base url 'http://localhost:7272'."}},
        {"single", "Input Username", {"Typing text 'demo' into text field 'username_field'.", "Field found\nafter 1 try"}},
        {"single", "Invalid Password",
         {"Typing password into text field 'password_field'.", "Element 'password_field' not visible after 0.5 seconds."}},
        {"single", "Skip", {"Not supported on this build"}},
        {"directory", "Open Login Page", {"Login page open"}},
        {"directory", "Valid Login", {"Login page open", "done"}},
        {"directory", "Check Banner", {"Banner was 'Welcome' instead of 'Locked'"}},
        {"directory", "Create User", {"User alice created"}},
        {"directory", "Users", {"User alice created", "Removal is disabled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.run) + ": " + c.section_name);
        parse(fixture(std::string(c.run) + "/output.xml"));
        std::string id;
        for (const Value& r : records())
            if (r.at("section_name") == Value(c.section_name) && id.empty()) id = r.at("id").as_string();
        ASSERT_FALSE(id.empty());
        // The section is found by the record's id through the parser that is still held from the
        // parse.
        auto section = parser_->get_section(id);
        ASSERT_NE(section, nullptr);
        // The range 0 to -1 is expected to return every message of the section, as the count check
        // below confirms.
        Value page = run_until_complete(section->read_logs(0, -1));
        std::vector<std::string> texts;
        // Each message is a list whose third element holds its text; multi-line texts keep their
        // newlines.
        for (const Value& m : page.at("file_content").as_list()) texts.push_back(text_form(m.as_list()[2]));
        EXPECT_EQ(texts, c.texts);
        // count must equal the number of messages returned.
        EXPECT_EQ(page.at("count"), Value(c.texts.size()));
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::robotreader
