/*
 * Exercises the results-details XML reader from end to end. It covers the golden document built
 * from a realistic report, then the rules for runtimes, result ids and summaries, the failures
 * that end a parse, and section and step records. It also covers log-file confinement, declared
 * encodings, nested and overly deep steps, and the parser's place in the registry. Small builders
 * wrap a body in a namespaced report, then in one script, then in a common setup, so each case
 * writes only the part it checks. The Reader fixture writes ResultsDetails.xml into a temporary
 * directory behind a DirArchive and builds a fresh parser for every parse.
 */
#include "zolto/log/commands/parser/reportxml/reportxml.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "facility/logging/logging.hpp"
#include "tests/support/capture.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/regex.hpp"
#include "zolto/log/commands/parser/registry/registry.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "tests/support/tempdir.hpp"

namespace zolto::log::commands::parser::reportxml {

using namespace viewcore;
namespace {

using parsercore::ParserOptions;
using parsercore::testing::DirArchive;
using parsercore::testing::TempDir;

// Reads a fixture by name from the REPORTXML_FIXTURES directory.
std::string fixture(const std::string& name) { return tests::support::read_file(std::string(REPORTXML_FIXTURES) + "/" + name); }

// A report document in the report namespace around `suite_body`, the
// content of its one test suite.
std::string report(const std::string& suite_body, const std::string& root_attrs = "") {
    // root_attrs is placed straight after the namespace attribute, so it must start with a space,
    // as the Summaries test's extra namespace does.
    return "<report xmlns='" + settings::RESULTS_DETAILS_NAMESPACE + "'" + root_attrs + "><testsuite>" + suite_body +
           "</testsuite></report>";
}

// A minimal summary. skip must be present or the parse fails with a KeyError, so this one is
// reused wherever a suite or script needs a valid summary.
const std::string kSummary = "<summary><pass>1</pass><skip>0</skip></summary>";

// A test suite with one test script holding `script_body`.
std::string one_script(const std::string& script_body) {
    // The script's task id T1 and name s.py reach the script-level record; SectionEdgeCases sees
    // s.py as that record's source_file. The second summary closes the script after script_body.
    return report(kSummary + "<jobexecution><testscript><initinfo><taskid>T1</taskid><script><name>s.py</name>"
                             "</script></initinfo>" +
                  script_body + kSummary + "</testscript></jobexecution>");
}

// A common setup holding `steps`, with everything a section needs.
std::string setup_with_steps(const std::string& steps) {
    // The setup carries both logfile and xref, which FailuresEndTheParse shows every info block
    // requires.
    return one_script("<commonSetup><logfile>log</logfile><xref/>" + steps + "</commonSetup>");
}

class Reader : public ::testing::Test {
protected:
    // Replaces parser_, destroying the previous parser, so any reference to an earlier parser's
    // results is invalid after this call.
    VeskaXMLResultParser& parser(ParserOptions options = {}) {
        parser_ = std::make_unique<VeskaXMLResultParser>(archive, std::move(options));
        return *parser_;
    }
    // Overwrites the report file, builds a new parser and runs it to completion. The returned
    // reference belongs to parser_ and lives only until the next parse or parser call.
    Value& parse(const std::string& xml, ParserOptions options = {}) {
        tmp.write("ResultsDetails.xml", xml);
        auto& p = parser(std::move(options));
        EXPECT_EQ(run_until_complete(p.async_parse()), &p);
        return p.results();
    }
    // The steps of the first script's second record (its first section).
    const List& first_section_steps(const std::string& xml) {
        // Record 0 of a script is the script-level record, so index 1 is the first real section.
        const Value& section = parse(xml).at("scripts").as_list()[0].at("sections").as_list()[1];
        return section.at("steps").as_list();
    }

    TempDir tmp;
    // This location is what every parse reports as meta.archive_location.
    DirArchive archive{tmp.path(), "/archives/run.zip"};
    std::unique_ptr<VeskaXMLResultParser> parser_;
};

const Regex& uuid4() {
    // Compiled once. It requires version nibble 4 and a variant nibble of 8, 9, a or b.
    static const Regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return re;
}

// Replaces every step id by a marker after checking it is a v4 UUID not
// seen before; returns the ids.
std::set<std::string> mask_step_ids(Value& doc) {
    std::set<std::string> ids;
    for (Value& script : doc.at("scripts").as_list())
        for (Value& section : script.at("sections").as_list()) {
            Value& steps = section.at("steps");
            // A section with no steps holds an empty string instead of a list, as SectionEdgeCases
            // shows, so it is skipped.
            if (!steps.is_list()) continue;
            for (Value& step : steps.as_list()) {
                // A step record that could not be read at all is an empty map with no id, so it is
                // skipped rather than failing the lookup.
                if (!step.as_map().contains("id")) continue;
                const std::string id(step.at("id").as_string());
                EXPECT_TRUE(uuid4().match(id)) << id;
                EXPECT_TRUE(ids.insert(id).second) << "repeated " << id;
                // The marker replaces the random id so the golden comparison does not depend on
                // fresh UUIDs.
                step.at("id") = Value("<uuid4>");
            }
        }
    return ids;
}

// ---------------------------------------------------------------- the document

TEST_F(Reader, RealisticReportGivesTheGoldenDocument) {
    // Copied out of the parser, because the second parse below destroys the parser that owns the
    // first results.
    Value doc = parse(fixture("ResultsDetails.xml"), ParserOptions{.component = "routing"});
    std::set<std::string> ids = mask_step_ids(doc);
    // The fixture holds five steps that carry ids, each checked to be distinct.
    EXPECT_EQ(ids.size(), 5u);
    // The golden file is indented for reading; compare the one-line form,
    // which keeps key order.
    EXPECT_EQ(to_json(doc), to_json(parse_json(fixture("golden.json"))));

    // Sections are indexed by id, numbered across both scripts.
    EXPECT_EQ(parser_->sections_dict().size(), 12u);
    // The index is keyed by the record id as a string; "12" is the last record, the second
    // script's cleanup.
    EXPECT_EQ(parser_->get_section("12")->at("section_name"), Value("cleanup"));

    // Step ids are new on every parse.
    Value again = parse(fixture("ResultsDetails.xml"));
    // Only the ids are compared, so this parse may omit the component option.
    for (const auto& id : mask_step_ids(again)) EXPECT_FALSE(ids.contains(id)) << id;
}

TEST_F(Reader, MinimalReportJobRecord) {
    // Runtime 0:10:00 becomes 600.0 seconds. There is no stoptime, so stop_time comes out as an
    // empty string.
    const std::string xml = report(
        "<initinfo><name>smoke</name></initinfo><runtime>0:10:00</runtime><starttime>2024-05-01T10:00:00Z</starttime>"
        "<summary><pass>2</pass><skip>0</skip></summary>"
        "<jobexecution><testscript><initinfo><taskid>Task-1</taskid><script><name>demo.py</name><path>/ws/demo</path>"
        "</script></initinfo><summary><pass>2</pass><skip>0</skip></summary></testscript></jobexecution>");
    const Value& doc = parse(xml);
    Value meta = Map{{"suite_name", "smoke"}, {"result_id", ""}, {"result_format", "veska"}, {"submitter", ""},
                     {"user", ""}, {"testbed", ""}, {"run_time", 600.0}, {"start_time", "2024-05-01T10:00:00Z"},
                     {"stop_time", ""}, {"qor_tree", ""}, {"exec_host", ""}, {"archive_location", "/archives/run.zip"},
                     {"job", "smoke"}, {"related_id", "N/A"}, {"component", "N/A"}, {"branch", "N/A"},
                     {"created_by", ""}, {"meta_info", Map{}}};
    EXPECT_EQ(to_json(doc.at("meta")), to_json(meta));
    // total_tasks is the sum of the counters (2 + 0 = 2), and applicable_tasks is that total minus
    // skip (2 - 0 = 2).
    Value summary = Map{{"pass", 2}, {"skip", 0}, {"total_tasks", 2}, {"applicable_tasks", 2}};
    EXPECT_EQ(to_json(doc.at("summary")), to_json(summary));
    const Value& script = doc.at("scripts").as_list().at(0);
    EXPECT_EQ(to_json(script.at("meta")), to_json(Value(Map{{"task_id", "Task-1"}, {"name", "demo.py"}, {"path", "/ws/demo"}})));
    // The script's summary follows the same rules as the job's.
    EXPECT_EQ(script.at("summary"), summary);
    // Keys in the order the document is filled.
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.as_map()) keys.push_back(k.str());
    // meta is filled first, then summary, then scripts.
    EXPECT_EQ(keys, (std::vector<std::string>{"meta", "summary", "scripts"}));
}

TEST_F(Reader, RootOfAnyNameAndFirstMatchesAcrossSuites) {
    // The root's name and prefix do not matter; only the namespace of the testsuite elements and
    // their children is checked.
    const std::string xml =
        "<o:anything xmlns:o='urn:other' xmlns:x='" + settings::RESULTS_DETAILS_NAMESPACE +
        "'>"
        "<x:testsuite><x:initinfo><x:name>first</x:name><x:jobid></x:jobid></x:initinfo>" + kSummary.substr(0, 0) +
        "<x:summary><x:pass>1</x:pass><x:skip>0</x:skip></x:summary>"
        "<x:jobexecution><x:testscript><x:summary><x:skip>0</x:skip></x:summary></x:testscript></x:jobexecution>"
        "</x:testsuite>"
        "<x:testsuite><x:initinfo><x:jobid>run-9876543</x:jobid><x:user>   </x:user></x:initinfo>"
        "<x:summary><x:pass>7</x:pass><x:skip>0</x:skip></x:summary>"
        "<x:jobexecution><x:testscript><x:initinfo><x:taskid>T2</x:taskid></x:initinfo>"
        "<x:summary><x:skip>0</x:skip></x:summary></x:testscript></x:jobexecution>"
        "</x:testsuite></o:anything>";
    const Value& doc = parse(xml);
    const Value& meta = doc.at("meta");
    // Each meta value comes from the first match across all suites, so the name is taken from the
    // first suite.
    EXPECT_EQ(meta.at("suite_name"), Value("first"));
    // The first jobid element is empty: later matches are never consulted.
    EXPECT_EQ(meta.at("result_id"), Value(""));
    // Blanks are a text.
    EXPECT_EQ(meta.at("user"), Value("   "));
    // The summary, too, is the first one found, 1 pass from the first suite, not the second
    // suite's 7.
    EXPECT_EQ(doc.at("summary").at("pass"), Value(1));
    const List& scripts = doc.at("scripts").as_list();
    // Scripts from every suite are collected in document order.
    ASSERT_EQ(scripts.size(), 2u);
    // A script without initinfo gets empty strings for all three meta fields.
    EXPECT_EQ(scripts[0].at("meta"), Value(Map{{"task_id", ""}, {"name", ""}, {"path", ""}}));
    EXPECT_EQ(scripts[1].at("meta").at("task_id"), Value("T2"));
    // The first script has only its script record, id 1, so the second script's script record is
    // numbered 2.
    EXPECT_EQ(scripts[1].at("sections").as_list()[0].at("id"), Value("2"));
}

// ---------------------------------------------------------------- value rules

TEST(ReportRules, Runtimes) {
    struct Case {
        const char* text;
        Value want;  // null: a ValueError
    } cases[] = {
        {"1:02:03", 3723.0}, {"-1:00:00", -3600.0}, {"0:01:05", 65.0},  {"25:90:00", 95400.0},
        {"0:00:01.5", 1.5},  {" 0 : 00 : 07 ", 7.0}, {"12:34", "12:34"}, {"1:2:3:4", "1:2:3:4"},
        {"65", "65"},        {"", ""},               {"::", Value()},     {"0:1.5:00", Value()},
        {"a:b:c", Value()},  {"0:00:nan", Value()},
    };
    // The rule the cases show: an H:M:S text becomes seconds with no bound on any field. For
    // example 25:90:00 gives 25*3600 + 90*60 = 95400. Blanks around fields are allowed, and only
    // the seconds may be fractional. A text without exactly three fields comes back unchanged as a
    // string. Three fields that do not parse as numbers raise ValueError, including an empty
    // field, fractional minutes and nan seconds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.want.is_null()) {
            EXPECT_THROW(VeskaXMLResultParser::_process_runtime(c.text), ValueError);
        } else {
            Value got = VeskaXMLResultParser::_process_runtime(c.text);
            EXPECT_EQ(got, c.want);
            // The kind check separates a real 3723.0 from a text that merely compares equal.
            EXPECT_EQ(got.kind(), c.want.kind());
        }
    }
}

TEST(ReportRules, ResultIds) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"abc12345def7654321", "7654321"},
        {"run-123456", "123456"},
        {"12345678901234567890", "12345678901234567890"},
        {"job-12345", "job-12345"},
        {"", ""},
        // Every Unicode decimal digit counts.
        {"id-\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"},
    };
    // As the cases show, a run of at least six digits is returned as the id: 7654321 is taken and
    // the five-digit 12345 is passed over. A text with no such run, such as job-12345, comes back
    // whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VeskaXMLResultParser::_parse_result_id(c.text), Value(c.want));
    }
}

TEST_F(Reader, ConstructorResultIdWinsOverTheJobId) {
    const std::string xml = report("<initinfo><jobid>run-7654321</jobid></initinfo>" + kSummary);
    // Without an option the id comes from the jobid's digits; with result_id in the options that
    // value is used unchanged.
    EXPECT_EQ(parse(xml).at("meta").at("result_id"), Value("7654321"));
    EXPECT_EQ(parse(xml, ParserOptions{.result_id = "LOG0000001"}).at("meta").at("result_id"), Value("LOG0000001"));
}

TEST_F(Reader, Summaries) {
    const std::string other = " xmlns:o='urn:other'";
    struct Case {
        const char* name;
        std::string children;
        std::string want;  // JSON of the summary, or the error kind
    } cases[] = {
        {"the example", "<pass>3</pass><fail>1</fail><skip>1</skip><total>9</total><success_rate>60.0</success_rate>",
         R"({"pass": 3, "fail": 1, "skip": 1, "success_rate": 60.0, "total_tasks": 5, "applicable_tasks": 4})"},
        {"skip alone", "<skip>0</skip>", R"({"skip": 0, "total_tasks": 0, "applicable_tasks": 0})"},
        {"repeated and computed names", "<pass>2</pass><skip>1</skip><pass>3</pass><total_tasks>4</total_tasks>",
         R"({"pass": 3, "skip": 1, "total_tasks": 10, "applicable_tasks": 9})"},
        {"success rate read as a real", "<skip> 0 </skip><success_rate> 66.67 </success_rate><success_rate>60</success_rate>",
         R"({"skip": 0, "success_rate": 60.0, "total_tasks": 0, "applicable_tasks": 0})"},
        {"another namespace keeps its tag", "<o:flaky>2</o:flaky><skip>0</skip>",
         R"({"{urn:other}flaky": 2, "skip": 0, "total_tasks": 2, "applicable_tasks": 2})"},
        {"no children", "", "KeyError"},
        {"skip in another namespace", "<o:skip>0</o:skip>", "KeyError"},
        {"a real counter", "<pass>3.0</pass><skip>0</skip>", "ValueError"},
        {"a bad success rate", "<success_rate>high</success_rate><skip>0</skip>", "ValueError"},
        {"a counter without text", "<pass/><skip>0</skip>", "TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra namespace on the summary lets a child in that namespace keep its full tag.
        const std::string xml = report("<summary" + other + ">" + c.children + "</summary>");
        tmp.write("ResultsDetails.xml", xml);
        auto& p = parser();
        // The cases show how a summary is counted. Every counter element, repeats included, adds
        // to total_tasks, and the last value of a name is the one stored. So pass 2, skip 1, pass
        // 3 and total_tasks 4 give pass 3 and a total of 2+1+3+4 = 10, with applicable 10 - 1 = 9.
        // A total element and success_rate are not counted, and total is not stored. success_rate
        // is read as a real, last value winning.
        try {
            run_until_complete(p.async_parse());
            EXPECT_EQ(to_json(p.results().at("summary")), c.want);
        } catch (const KeyError& e) {
            EXPECT_EQ(c.want, "KeyError") << e.what();
            // A missing skip is reported as a KeyError on that exact key.
            EXPECT_EQ(e.key(), "skip");
        } catch (const ValueError& e) {
            EXPECT_EQ(c.want, "ValueError") << e.what();
        } catch (const TypeError& e) {
            EXPECT_EQ(c.want, "TypeError") << e.what();
        }
    }
}

// ---------------------------------------------------------------- failures

TEST_F(Reader, FailuresEndTheParse) {
    const std::string ns = settings::RESULTS_DETAILS_NAMESPACE;
    struct Case {
        const char* name;
        std::string xml;  // empty: no file
        const char* kind;
    } cases[] = {
        {"no file", "", "FileNotFoundError"},
        {"wrong namespace", "<report xmlns='urn:wrong'><testsuite>" + kSummary + "</testsuite></report>", "Error"},
        {"no namespace", "<report><testsuite>" + kSummary + "</testsuite></report>", "Error"},
        {"malformed", "<report xmlns='" + ns + "'><testsuite></report>", "ParseError"},
        {"invalid UTF-8", report("<initinfo><name>\xFF</name></initinfo>" + kSummary), "ParseError"},
        {"two document elements", report(kSummary) + "<report/>", "ParseError"},
        {"suite without summary", report("<initinfo/>"), "Error"},
        {"script without summary", report(kSummary + "<jobexecution><testscript/></jobexecution>"), "Error"},
        {"job runtime of two colons", report("<runtime>::</runtime>" + kSummary), "ValueError"},
        {"section runtime not numeric", one_script("<testcase><initinfo><logfile/><xref/></initinfo>"
                                                   "<runtime>a:b:c</runtime></testcase>"),
         "ValueError"},
        {"test case without initinfo", one_script("<testcase><result>passed</result></testcase>"), "Error"},
        {"info without logfile", one_script("<commonSetup><xref/></commonSetup>"), "Error"},
        {"info without xref", one_script("<commonSetup><logfile/></commonSetup>"), "Error"},
        {"subtest info without logfile",
         one_script("<testcase><initinfo><logfile/><xref/></initinfo><subtest><initinfo><xref/></initinfo></subtest>"
                    "</testcase>"),
         "Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory persists across cases, so the file is removed first; otherwise the no-file
        // case would read the previous case's report.
        std::filesystem::remove(tmp.path() / "ResultsDetails.xml");
        if (!c.xml.empty()) tmp.write("ResultsDetails.xml", c.xml);
        // A fresh parser per case, so parsed() reflects only this attempt.
        auto& p = parser();
        std::string got = "nothing";
        try {
            // The handlers are tried in this order, so any kind listed above takes precedence over
            // the general Error.
            run_until_complete(p.async_parse());
        } catch (const FileNotFoundError&) {
            got = "FileNotFoundError";
        } catch (const xmltools::ParseError&) {
            got = "ParseError";
        } catch (const ValueError&) {
            got = "ValueError";
        } catch (const KeyError&) {
            got = "KeyError";
        } catch (const TypeError&) {
            got = "TypeError";
        } catch (const Error&) {
            got = "Error";
        }
        EXPECT_EQ(got, c.kind);
        // No failure, whatever its kind, leaves the parser marked as parsed.
        EXPECT_FALSE(p.parsed());
    }
}

TEST_F(Reader, WrongNamespaceStillStoresAnEmptyJobRecord) {
    tmp.write("ResultsDetails.xml", "<report xmlns='urn:wrong'><testsuite><initinfo><name>n</name></initinfo>"
                                    "<runtime>1:00:00</runtime></testsuite></report>");
    auto& p = parser();
    // The namespace mismatch raises Error, yet results keeps the meta record stored before the
    // failure.
    EXPECT_THROW(run_until_complete(p.async_parse()), Error);
    const Value& meta = p.results().at("meta");
    // The name and runtime in the wrong namespace are not read, so both stay empty strings, and no
    // summary key is added.
    EXPECT_EQ(meta.at("suite_name"), Value(""));
    EXPECT_EQ(meta.at("run_time"), Value(""));
    EXPECT_FALSE(p.results().as_map().contains("summary"));
}

// ---------------------------------------------------------------- sections

TEST_F(Reader, SectionEdgeCases) {
    const std::string xml = one_script(
        "<commonSetup><id name=''/><logfile begin='1024' size='512'>log</logfile><xref><file>f</file></xref>"
        "</commonSetup>"
        "<commonSetup><name>ignored</name><logfile/><xref/></commonSetup>"
        "<testcase><initinfo><logfile/><xref><line>7</line></xref></initinfo>"
        "<step><result>passed</result><logfile/><xref/></step>"
        "<subtest><initinfo><name>st</name><logfile/><xref/></initinfo>"
        "<subtest><result>x</result><initinfo><logfile/><xref/></initinfo></subtest></subtest>"
        "</testcase>");
    // Five records: the script record, the first common setup, the test case, its subtest and its
    // test section. The second commonSetup yields no record.
    const List& s = parse(xml).at("scripts").as_list()[0].at("sections").as_list();
    ASSERT_EQ(s.size(), 5u);
    const Value& setup = s[1];
    EXPECT_EQ(setup.at("section_name"), Value("commonSetup"));
    // The id element's name attribute is empty, so the element's tag is used as both section name
    // and id.
    EXPECT_EQ(setup.at("section_id"), Value("commonSetup"));
    // The log offsets are kept as the attribute strings.
    EXPECT_EQ(setup.at("log_start"), Value("1024"));
    EXPECT_EQ(setup.at("log_size"), Value("512"));
    // Without an xref line, source_line is the number 0; when present it is the line's text, as in
    // the test case below.
    EXPECT_EQ(setup.at("source_line"), Value(0));
    // A section with no steps holds an empty string, not an empty list.
    EXPECT_EQ(setup.at("steps"), Value(""));
    const Value& testcase = s[2];
    EXPECT_EQ(testcase.at("section_name"), Value("initinfo"));
    EXPECT_EQ(testcase.at("section_id"), Value("initinfo"));
    EXPECT_EQ(testcase.at("log_start"), Value(0));
    // With no offsets, log_start is the number 0 and log_size the number -1.
    EXPECT_EQ(testcase.at("log_size"), Value(-1));
    EXPECT_EQ(testcase.at("source_line"), Value("7"));
    EXPECT_EQ(testcase.at("result"), Value(""));
    // The subtest comes before the test case's own test section (a step
    // element with a result), and a nested subtest is read as nothing.
    EXPECT_EQ(s[3].at("section_type"), Value("subtest"));
    // Ids run from 1 for the script record. parents lists the script (1) and the test case (3) as
    // numbers, while parent_id below is the string "3".
    EXPECT_EQ(s[3].at("parents"), Value(List{1, 3}));
    EXPECT_EQ(s[4].at("section_name"), Value("step"));
    EXPECT_EQ(s[4].at("section_type"), Value("testsection"));
    EXPECT_EQ(s[4].at("parent_id"), Value("3"));
    EXPECT_EQ(s[0].at("source_file"), Value("s.py"));
}

TEST_F(Reader, ClimbingLogFileNamesStayInsideTheWorkingDirectory) {
    tmp.write("outside.log", "secret\n");
    const std::string xml = one_script(
        "<commonSetup><logfile>../../../../../etc/passwd</logfile><xref/></commonSetup>"
        "<commonCleanup><logfile>TaskLog</logfile><xref/></commonCleanup>");
    tmp.write("TaskLog", "inside\n");
    parse(xml);
    // Record 1 is the script, so "2" is the setup whose log name climbs out of the directory and
    // "3" is the cleanup.
    auto climbing = parser_->get_section("2");
    ASSERT_NE(climbing, nullptr);
    // A log name that leaves the working directory is cleared to an empty string, and reading its
    // logs raises Error.
    EXPECT_EQ(climbing->logfile, "");
    EXPECT_THROW(run_until_complete(climbing->read_logs()), Error);
    auto inside = parser_->get_section("3");
    // A plain name is read relative to the archive's directory.
    EXPECT_EQ(run_until_complete(inside->read_logs()).at("file_content"), Value("inside\n"));
}

// ---------------------------------------------------------------- steps

TEST_F(Reader, StepRecordsKeepWhatCouldBeRead) {
    // Captures this module's log at DEBUG level so the warning for a partly read step can be
    // checked.
    tests::support::LoggerCapture capture("zolto.log.commands.parser.reportxml", facility::logging::DEBUG);
    const std::string full = "<id name='attr'>s1</id><name>n</name><starttime>a</starttime><stoptime>b</stoptime>"
                             "<runtime>0:01:05</runtime><result>PASSED</result>"
                             "<logfile begin='5' size='6'>log</logfile><xref><file>f.py</file><line>3</line></xref>";
    struct Case {
        const char* name;
        std::string step;
        std::vector<std::string> keys;
    } cases[] = {
        {"complete", full,
         {"step_id", "step_name", "start_time", "stop_time", "run_time", "result", "log_file", "log_start", "log_size",
          "source_file", "source_line", "id"}},
        {"no logfile", "<runtime>1</runtime>",
         {"step_id", "step_name", "start_time", "stop_time", "run_time", "result", "log_file"}},
        {"no xref", "<logfile/>",
         {"step_id", "step_name", "start_time", "stop_time", "run_time", "result", "log_file", "log_start",
          "log_size"}},
        {"bad runtime", "<runtime>a:b:c</runtime><logfile/><xref/>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.messages().clear();
        // Each case puts one step into a common setup; the setup is section 2 because the script
        // record is 1.
        const List& steps = first_section_steps(setup_with_steps("<step>" + c.step + "</step>"));
        ASSERT_EQ(steps.size(), 1u);
        std::vector<std::string> keys;
        for (const auto& [k, v] : steps[0].as_map()) keys.push_back(k.str());
        // Keys are filled in a fixed order, and reading stops at the first element that cannot be
        // read, keeping the keys set so far. A bad runtime stops it before any key is set. The
        // generated id is added last, and only to a complete record.
        EXPECT_EQ(keys, c.keys);
        // Only the complete case has all twelve keys; every shorter record must log exactly one
        // warning.
        if (c.keys.size() == 12) {
            EXPECT_TRUE(capture.messages().empty());
        } else {
            ASSERT_EQ(capture.messages().size(), 1u);
            EXPECT_EQ(capture.messages()[0].find("Step 1 of section 2 could not be read completely"), 0u)
                << capture.messages()[0];
        }
    }
    const List& steps = first_section_steps(setup_with_steps("<step>" + full + "</step>"));
    const Value& s = steps[0];
    EXPECT_EQ(s.at("step_id"), Value("s1"));
    // 0:01:05 is read as 65.0 seconds.
    EXPECT_EQ(s.at("run_time"), Value(65.0));
    // The result word is lower-cased.
    EXPECT_EQ(s.at("result"), Value("passed"));
    // Step offsets, like section offsets, stay strings.
    EXPECT_EQ(s.at("log_start"), Value("5"));
    EXPECT_EQ(s.at("source_line"), Value("3"));
    // Fractional seconds are read, not dropped.
    EXPECT_EQ(first_section_steps(setup_with_steps("<step><runtime>0:00:01.5</runtime><logfile/><xref/></step>"))[0]
                  .at("run_time"),
              Value(1.5));
}

TEST_F(Reader, ResultWordsAreLowerCasedLetterByLetter) {
    // \xc3\x89 is a capital E with an acute accent, \xce\xa3 a capital sigma.
    const std::string xml = one_script(
        "<commonSetup><result>\xc3\x89" "CHEC</result><logfile>log</logfile><xref/>"
        "<step><result>\xce\xa3\xce\xa6\xce\x91\xce\x9b\xce\x9c\xce\x91\xce\xa3</result><logfile/><xref/></step>"
        "</commonSetup>");
    // Index 1 is the common setup, the first section after the script record.
    const Value& setup = parse(xml).at("scripts").as_list()[0].at("sections").as_list()[1];
    EXPECT_EQ(setup.at("result"), Value("\xc3\xa9" "chec"));
    EXPECT_EQ(setup.at("steps").as_list()[0].at("result"), Value("\xcf\x83\xcf\x86\xce\xb1\xce\xbb\xce\xbc\xce\xb1\xcf\x82"));
}

TEST_F(Reader, ReportsAreReadInTheEncodingTheyDeclare) {
    for (const char* encoding : {"ISO-8859-15", "windows-1252", "ISO-8859-1"}) {
        SCOPED_TRACE(encoding);
        // \xe9 is a small e with an acute accent in all three.
        const std::string xml = std::string("<?xml version='1.0' encoding='") + encoding + "'?>\n" +
                                report("<initinfo><name>r\xe9sum\xe9</name></initinfo>" + kSummary);
        // The suite name comes back as UTF-8 whatever encoding was declared.
        EXPECT_EQ(parse(xml).at("meta").at("suite_name"), Value("r\xc3\xa9sum\xc3\xa9"));
    }
}

TEST_F(Reader, NestedStepsFlattenInPreOrder) {
    // Builds a complete step with the given id, optionally wrapping inner steps.
    auto step = [](const std::string& id, const std::string& inner = "") {
        return "<step><id>" + id + "</id><logfile/><xref/>" + inner + "</step>";
    };
    // The two shapes nest D differently, once beside A and once inside A. Both must flatten to the
    // same list, so the list does not keep nesting.
    for (const std::string& steps : {step("A", step("B", step("C"))) + step("D"),
                                     step("A", step("B", step("C")) + step("D"))}) {
        SCOPED_TRACE(steps);
        std::vector<std::string> ids;
        for (const Value& s : first_section_steps(setup_with_steps(steps))) ids.emplace_back(s.at("step_id").as_string());
        EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C", "D"}));
    }
    // A damaged step spoils neither its nested steps nor its siblings.
    const List& damaged = first_section_steps(setup_with_steps(
        "<step><runtime>x:y:z</runtime>" + step("inner") + "</step>" + step("sibling")));
    // The damaged step still takes a place in the list as an empty record, followed by its nested
    // step and its sibling.
    ASSERT_EQ(damaged.size(), 3u);
    EXPECT_TRUE(damaged[0].as_map().empty());
    EXPECT_EQ(damaged[1].at("step_id"), Value("inner"));
    EXPECT_EQ(damaged[2].at("step_id"), Value("sibling"));
}

TEST_F(Reader, DeeplyNestedStepsFailTheParseWithoutCrashing) {
    for (int depth : {VeskaXMLResultParser::kMaxStepDepth, 100000}) {
        SCOPED_TRACE(depth);
        std::string steps;
        // Each level adds 23 characters of opening tags and 7 of closing tag, so 40 per level
        // reserves enough.
        steps.reserve(static_cast<size_t>(depth) * 40);
        for (int i = 0; i < depth; ++i) steps += "<step><logfile/><xref/>";
        for (int i = 0; i < depth; ++i) steps += "</step>";
        tmp.write("ResultsDetails.xml", setup_with_steps(steps));
        auto& p = parser();
        // Exactly kMaxStepDepth levels parse into that many flat steps. Anything deeper raises
        // ValueError before the parse completes.
        if (depth <= VeskaXMLResultParser::kMaxStepDepth) {
            run_until_complete(p.async_parse());
            EXPECT_EQ(p.results().at("scripts").as_list()[0].at("sections").as_list()[1].at("steps").as_list().size(),
                      static_cast<size_t>(depth));
        } else {
            EXPECT_THROW(run_until_complete(p.async_parse()), ValueError);
        }
    }
}

// ---------------------------------------------------------------- registry

TEST(ReportRegistry, RegisteredAfterTheResultsDocument) {
    std::vector<std::string> names;
    for (const auto& [name, cls] : FILE2PARSER) names.push_back(name);
    auto at = std::find(names.begin(), names.end(), "ResultsDetails.xml");
    ASSERT_NE(at, names.end());
    // ResultsDetails.xml must come after results.yaml in the registry's order.
    EXPECT_GT(at - names.begin(), std::find(names.begin(), names.end(), "results.yaml") - names.begin());
    TempDir tmp;
    DirArchive archive(tmp.path());
    // The registry entry at the same index builds a parser for the archive, which must be the
    // report reader.
    auto made = FILE2PARSER[static_cast<size_t>(at - names.begin())].second.make(archive, Map{});
    EXPECT_NE(dynamic_cast<VeskaXMLResultParser*>(made.get()), nullptr);
}

}  // namespace
}  // namespace zolto::log::commands::parser::reportxml
