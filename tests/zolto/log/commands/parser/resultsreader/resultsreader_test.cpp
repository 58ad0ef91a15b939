/*
 * Tests YamlResultParser, which reads results.json or results.yaml from an archive directory and
 * builds one document. The document holds a meta record, a summary and a list of scripts whose
 * section records are numbered in document order. The Reader fixture writes input files into a
 * temporary directory, wraps it in a DirArchive and builds a fresh parser on each call, so each
 * parse sees only what was last written. Builder helpers make small maps that the parser accepts,
 * and outline flattens the records into strings that show numbering and ancestry at a glance.
 * Value rules are tested by calling them on the class directly, and the last test joins a real
 * task log to the parser core.
 */
#include "zolto/log/commands/parser/resultsreader/resultsreader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "facility/logging/logging.hpp"
#include "facility/process/process.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/varno/varno.hpp"
#include "tests/support/tempdir.hpp"

namespace zolto::log::commands::parser::resultsreader {

using namespace viewcore;
namespace {

using parsercore::ParserOptions;
using parsercore::testing::DirArchive;
using parsercore::testing::TempDir;

// Reads a fixture file by name from the directory named by the RESULTSREADER_FIXTURES macro, which
// the build has to define.
std::string fixture(const std::string& name) { return tests::support::read_file(std::string(RESULTSREADER_FIXTURES) + "/" + name); }

// A working directory with the given files, and a parser over it.
class Reader : public ::testing::Test {
protected:
    // Replaces any earlier parser, so a reference from a previous call dangles once this runs
    // again; parser_ keeps the newest one alive for checks such as sections_dict and get_section.
    YamlResultParser& parser(ParserOptions options = {}) {
        parser_ = std::make_unique<YamlResultParser>(archive, std::move(options));
        return *parser_;
    }
    // Parses and returns the document.
    Value& parse(ParserOptions options = {}) {
        auto& p = parser(std::move(options));
        // The coroutine's result must be the parser it ran on; results() then holds the built
        // document.
        EXPECT_EQ(run_until_complete(p.async_parse()), &p);
        return p.results();
    }
    // Writes results.json holding {"report": report}.
    void report(const Value& report) { tmp.write("results.json", to_json(Map{{"report", report}})); }

    TempDir tmp;
    // The archive serves files straight from the temporary directory, and its second argument is
    // what meta reports as archive_location.
    DirArchive archive{tmp.path(), "/archives/run.zip"};
    std::unique_ptr<YamlResultParser> parser_;
};

// The smallest report every builder accepts.
Map minimal_report() {
    // A report without summary throws KeyError (see JobAndTaskSummaryFallback), and one passed
    // count keeps the job total above zero, so no plugin summary replaces it.
    return Map{{"name", "job"},        {"id", "run-1234567"},      {"submitter", "bob"},
               {"runtime", 1.5},       {"starttime", "2024-05-01 10:00:00"}, {"stoptime", "2024-05-01 10:00:01"},
               {"summary", Map{{"passed", 1}}}};
}

// The id doubles as the name; with no sections the task still yields its own record, as
// ScriptInfoNamesAndPaths relies on.
Map task(const std::string& id, List sections = {}) {
    return Map{{"id", id},
               {"name", id},
               {"type", "Task"},
               {"starttime", "2024-05-01 10:00:00"},
               {"stoptime", "2024-05-01 10:00:01"},
               {"runtime", 1},
               {"summary", Map{{"passed", 1}}},
               {"sections", std::move(sections)}};
}

// Has no id, so the record's section_id is taken from the name (plain gets section_id plain); the
// default type TestCase becomes section_type testcase.
Map section(const std::string& name, const std::string& type = "TestCase") {
    return Map{{"type", type},
               {"name", name},
               {"starttime", "2024-05-01 10:00:00"},
               {"stoptime", "2024-05-01 10:00:01"},
               {"runtime", 1}};
}

// Has no id, yet processor p1 gets fullid T.tc.p1, so the name stands in for the missing id.
Map processor(const std::string& name) { return Map{{"type", "Pre"}, {"name", name}}; }

// Every record of the document in order: "id:name:parents:parent_id".
std::vector<std::string> outline(const Value& doc) {
    std::vector<std::string> out;
    for (const auto& entry : doc.at("scripts").as_list()) {
        const Value* sections = entry.as_map().find("sections");
        // Scripts without a sections key, such as a bare job plugin, add nothing to the outline.
        if (!sections) continue;
        for (const auto& r : sections->as_list()) {
            const Map& m = r.as_map();
            // Top-level records carry a parent_id whose text form is None; a record without the
            // key shows -.
            out.push_back(std::string(m.at("id").as_string()) + ":" + text_form(m.at("section_name")) + ":" +
                          to_json(m.at("parents")) + ":" + (m.contains("parent_id") ? text_form(m.at("parent_id")) : "-"));
        }
    }
    return out;
}

// ---------------------------------------------------------------- whole documents

TEST_F(Reader, JsonFixtureGivesGoldenDocument) {
    tmp.write("results.json", fixture("results.json"));
    // The golden file is indented for reading; compare the one-line form.
    std::string golden = to_json(parse_json(fixture("golden.json")));
    // These options fill related_id, created_by and meta_info in meta, which the golden file has
    // to match.
    Value& doc = parse(ParserOptions::from_map(Map{{"related_id", "REL-1"}, {"created_by", "alice"}, {"meta_info", Map{{"k", "v"}}}}));
    EXPECT_EQ(to_json(doc), golden);
    // This fixture is expected to give twenty entries in sections_dict.
    EXPECT_EQ(parser_->sections_dict().size(), 20u);
}

TEST_F(Reader, YamlTwinDiffersOnlyInItsTimestamps) {
    tmp.write("results.yaml", fixture("results.yaml"));
    Value& doc = parse(ParserOptions::from_map(Map{{"related_id", "REL-1"}, {"created_by", "alice"}, {"meta_info", Map{{"k", "v"}}}}));
    // The YAML start of verify_routes is a bare date, which has no text
    // form as a time: null. Everything else matches the JSON document.
    Value want = parse_json(fixture("golden.json"));
    // Nulls start_time on the verify_routes record of the golden document; patched proves that
    // record exists, so the comparison cannot pass without testing it.
    bool patched = false;
    for (auto& entry : want.at("scripts").as_list())
        if (Value* sections = entry.as_map().find("sections"))
            for (auto& r : sections->as_list())
                if (r.at("section_name") == Value("verify_routes")) r.at("start_time") = Value(), patched = true;
    ASSERT_TRUE(patched);
    EXPECT_EQ(to_json(doc), to_json(want));
}

TEST_F(Reader, FileChoice) {
    // Both present: the JSON file is the one read; the YAML is never opened.
    report(minimal_report());
    // The unclosed YAML would fail if read, so a successful parse shows the JSON was used;
    // result_format still reads yaml.
    tmp.write("results.yaml", "report: [unclosed\n");
    EXPECT_EQ(parse().at("meta").at("result_format"), Value("yaml"));

    // A malformed JSON file fails even beside a good YAML file.
    tmp.write("results.json", "{\"report\": ");
    tmp.write("results.yaml", "report: {name: x}\n");
    EXPECT_THROW(run_until_complete(parser().async_parse()), ValueError);

    // With neither file present, parsing throws FileNotFoundError with a fixed message.
    std::filesystem::remove(tmp.path() / "results.json");
    std::filesystem::remove(tmp.path() / "results.yaml");
    auto& p = parser();
    try {
        run_until_complete(p.async_parse());
        FAIL() << "parsed without a results file";
    } catch (const FileNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Cannot find results.json or reuslts.yaml");
    }
    // A failed parse leaves results() as an empty map rather than a partial document.
    EXPECT_EQ(p.results(), Value(Map{}));
}

TEST_F(Reader, UnusableFilesFail) {
    // A map without report fails as a report without name does, with a KeyError for name; a list
    // at the top or as the report, an empty YAML file, a YAML stream of two documents and a node
    // tagged as a Python object have to fail with TypeError or ValueError.
    struct Case {
        const char* file;
        const char* content;
        const char* missing_key;  // KeyError naming it, else TypeError/ValueError
    } cases[] = {
        {"results.json", R"({"other": {}})", "name"},
        {"results.json", R"({"report": {"suite_name": "s"}})", "name"},
        {"results.json", R"([1, 2])", nullptr},
        {"results.json", R"({"report": [1]})", nullptr},
        {"results.yaml", "", nullptr},
        {"results.yaml", "report: {name: a}\n---\nreport: {name: b}\n", nullptr},
        {"results.yaml", "report: !!python/object:os.system {name: a}\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content);
        // Both files are removed each round so that only the case's file exists, since JSON is
        // read whenever it is present.
        std::filesystem::remove(tmp.path() / "results.json");
        std::filesystem::remove(tmp.path() / "results.yaml");
        tmp.write(c.file, c.content);
        try {
            run_until_complete(parser().async_parse());
            ADD_FAILURE() << "parsed";
        } catch (const KeyError& e) {
            // A KeyError in a case that expects none compares against (none) and so fails with the
            // key shown.
            EXPECT_EQ(c.missing_key ? c.missing_key : "(none)", e.key());
        } catch (const TypeError&) {
            // TypeError and ValueError pass only for cases with no missing key.
            EXPECT_EQ(c.missing_key, nullptr);
        } catch (const ValueError&) {
            EXPECT_EQ(c.missing_key, nullptr);
        }
    }
}

// ---------------------------------------------------------------- value rules

TEST(ValueRules, ProcessDatetime) {
    // DateTime values become ISO text: microseconds show as six digits only when non-zero (4500
    // gives .004500), an offset in minutes becomes a signed hh:mm (-90 gives -01:30, 0 gives
    // +00:00), and an empty offset adds nothing. Text has only its first blank turned into T, and
    // text with no blank is returned unchanged. Date, numbers, bools, null and lists give null.
    struct Case {
        Value in, want;
    } cases[] = {
        {DateTime{2024, 5, 1, 10, 2, 3, 0, {}}, "2024-05-01T10:02:03"},
        {DateTime{2024, 5, 1, 10, 2, 3, 4500, -90}, "2024-05-01T10:02:03.004500-01:30"},
        {DateTime{2024, 5, 1, 0, 0, 0, 0, 0}, "2024-05-01T00:00:00+00:00"},
        {"2024-05-01 10:02:03", "2024-05-01T10:02:03"},
        {"2024-05-01 10:02:03 +0200", "2024-05-01T10:02:03 +0200"},
        {"2024-05-01T10:02:03", "2024-05-01T10:02:03"},
        {"2024 05-01 10:02", "2024T05-01 10:02"},  // the first blank, not the one at 10
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 x",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9Tx"},  // characters, not bytes
        {"2024-05-01", "2024-05-01"},
        {"2024-05-01x", "2024-05-01x"},
        {"", ""},
        {Date{2024, 5, 1}, Value()},
        {12, Value()},
        {1.5, Value()},
        {true, Value()},
        {Value(), Value()},
        {List{}, Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_form(c.in));
        EXPECT_EQ(YamlResultParser::_process_datetime(c.in), c.want);
    }
    // _process_runtime returns text as it is given.
    EXPECT_EQ(YamlResultParser::_process_runtime(Value("1:30")), Value("1:30"));
}

TEST(ValueRules, ParseResultId) {
    // The first digit run long enough is cut out. In run-0042-20240501123 the four digits 0042 are
    // passed over for the eleven-digit run, and a123b4567890c yields the seven digits 4567890.
    // Short runs such as the five digits in abc12345 leave the text whole.
    struct Case {
        Value in, want;
    } cases[] = {
        {"run-0042-20240501123", "20240501123"},
        {"abc12345", "abc12345"},
        {"x12345678y", "12345678"},
        {"a123b4567890c", "4567890"},
        {"123456", "123456"},
        {"", ""},
        {"id-\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"},
        // Numbers are searched in their decimal form instead of failing.
        {12345678, "12345678"},
        {42, "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_form(c.in));
        EXPECT_EQ(YamlResultParser::_parse_result_id(c.in), c.want);
    }
    // Null and lists have no decimal form, so they throw TypeError.
    EXPECT_THROW(YamlResultParser::_parse_result_id(Value()), TypeError);
    EXPECT_THROW(YamlResultParser::_parse_result_id(Value(List{})), TypeError);
}

TEST(Summaries, ParseSummary) {
    // Input keys passed, failed, skipped and blocked map to pass, fail, skip and block, and absent
    // counters default to 0. total_tasks is a given total or else the sum of every key but
    // success_rate, and applicable_tasks is total minus skip. For example passed 2, failed 1 and
    // skipped 1 sum to 4 and give 3 applicable; never_run is not subtracted.
    struct Case {
        const char* input;
        const char* want;
        // When set, this checks that a computed total is written back into the input map as total.
        const char* input_after;
    } cases[] = {
        {R"({})",
         R"({"pass": 0, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 0, "applicable_tasks": 0})",
         R"({"total": 0})"},
        {R"({"passed": 2, "failed": 1, "skipped": 1, "success_rate": 66.7})",
         R"({"pass": 2, "passx": 0, "fail": 1, "skip": 1, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 66.7, "never_run": 0, "total_tasks": 4, "applicable_tasks": 3})",
         R"({"passed": 2, "failed": 1, "skipped": 1, "success_rate": 66.7, "total": 4})"},
        // Every key but success_rate counts into a computed total.
        {R"({"passed": 1, "never_run": 2, "other": 3, "success_rate": 50})",
         R"({"pass": 1, "passx": 0, "fail": 0, "skip": 0, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 50, "never_run": 2, "total_tasks": 6, "applicable_tasks": 6})",
         nullptr},
        // A given total is taken as it is.
        {R"({"total": 10, "passed": 3, "skipped": 2})",
         R"({"pass": 3, "passx": 0, "fail": 0, "skip": 2, "unknown": 0, "block": 0, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 10, "applicable_tasks": 8})",
         nullptr},
        // Reals make the arithmetic real; a present null stays null.
        {R"({"passed": 1.0, "failed": 1, "blocked": null, "total": 2.5})",
         R"({"pass": 1.0, "passx": 0, "fail": 1, "skip": 0, "unknown": 0, "block": null, "abort": 0, "error": 0, "success_rate": 0, "never_run": 0, "total_tasks": 2.5, "applicable_tasks": 2.5})",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Value in = parse_json(c.input);
        EXPECT_EQ(to_json(YamlResultParser::_parse_summary(in)), c.want);
        if (c.input_after) {
            EXPECT_EQ(to_json(in), c.input_after);
        }
    }
    // Text counters and a null summary throw TypeError.
    Value text_counter = parse_json(R"({"passed": "1"})");
    EXPECT_THROW(YamlResultParser::_parse_summary(text_counter), TypeError);
    Value null_summary;
    EXPECT_THROW(YamlResultParser::_parse_summary(null_summary), TypeError);
}

TEST_F(Reader, JobAndTaskSummaryFallback) {
    // When the parsed summary totals zero, counted or given as total 0.0, a present pluginsummary
    // replaces it, for the job and for each task alike. So passed 0 with pluginsummary passed 1
    // gives pass 1 and total 1. A non-zero total keeps its own summary, and a pluginsummary
    // holding text keeps the zero summary instead of failing.
    struct Case {
        Value summary;
        Value pluginsummary;  // null: absent
        const char* want_pass;
        const char* want_total;
    } cases[] = {
        {Map{{"passed", 0}}, Map{{"passed", 1}}, "1", "1"},
        {Map{{"passed", 0}}, Value(), "0", "0"},
        {Map{{"total", 0.0}}, Map{{"passed", 1}}, "1", "1"},
        {Map{{"passed", 0}}, Map{{"passed", "x"}}, "0", "0"},
        {Map{{"passed", 2}}, Map{{"passed", 1}}, "2", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_json(c.summary) + " / " + to_json(c.pluginsummary));
        Map r = minimal_report();
        Map t = task("T");
        r.set("summary", c.summary);
        t.set("summary", c.summary);
        if (!c.pluginsummary.is_null()) r.set("pluginsummary", c.pluginsummary), t.set("pluginsummary", c.pluginsummary);
        r.set("tasks", List{t});
        report(r);
        Value& doc = parse();
        // Checks the job summary and the first script's summary with the same expectations.
        for (const Value* s : {&doc.at("summary"), &doc.at("scripts").as_list()[0].at("summary")}) {
            EXPECT_EQ(text_form(s->at("pass")), c.want_pass);
            EXPECT_EQ(text_form(s->at("total_tasks")), c.want_total);
        }
    }
    // A report without summary throws KeyError.
    Map r = minimal_report();
    r.erase("summary");
    report(r);
    EXPECT_THROW(run_until_complete(parser().async_parse()), KeyError);
}

// A job-level plugin's summary is taken as it is: a total of 0 does not
// fall back to a plugin summary, not even one the plugin carries.
TEST_F(Reader, JobPluginSummaryTotallingZeroStays) {
    Map r = minimal_report();
    Map plugin = section("jp", "PreJobPlugin");
    plugin.set("summary", Map{{"passed", 0}, {"failed", 0}});
    plugin.set("pluginsummary", Map{{"passed", 4}});
    r.set("pluginsummary", Map{{"passed", 5}});
    r.set("plugins", Map{{"pre", List{plugin}}});
    report(r);
    Value& doc = parse();
    ASSERT_EQ(doc.at("scripts").as_list().size(), 1u);
    const Value& summary = doc.at("scripts").as_list()[0].at("summary");
    EXPECT_EQ(summary.at("total_tasks"), Value(0));
    EXPECT_EQ(summary.at("pass"), Value(0));
    EXPECT_EQ(summary.at("applicable_tasks"), Value(0));
}

// ---------------------------------------------------------------- job record

TEST_F(Reader, JobRecordRules) {
    // Meta fills defaults for absent keys: related_id N/A, created_by empty, meta_info {},
    // exec_host and qor_tree empty, testbed and totaltasks null. A text result gives an empty
    // result, and job repeats the report name.
    Map r = minimal_report();
    r.set("id", 987654321);  // a number: searched in its text form
    r.set("user", Value());
    r.set("result", "passed");
    r.set("jobfile_hash", "");
    report(r);
    const Value& meta = parse(ParserOptions::from_map(Map{{"component", "C"}, {"branch", "B"}})).at("meta");
    EXPECT_EQ(to_json(meta),
              R"({"suite_name": "job", "result_id": "987654321", "result_format": "yaml", "submitter": "bob", )"
              R"("user": null, "testbed": null, "run_time": 1.5, "start_time": "2024-05-01T10:00:00", )"
              R"("stop_time": "2024-05-01T10:00:01", "qor_tree": "", "exec_host": "", "extra": null, "job": "job", )"
              R"("result": "", "jobfile": "", "archive_location": "/archives/run.zip", "totaltasks": null, )"
              R"("related_id": "N/A", "component": null, "branch": null, "image": null, "release": null, )"
              R"("label": null, "request_id": null, "backend": null, "created_by": "", "meta_info": {}})");
    // A report without tasks gives an empty scripts list.
    EXPECT_EQ(to_json(parse().at("scripts")), "[]");

    // The constructor's result_id wins and the report may lack an id; a
    // result map with only a value gives null reason and data.
    r.erase("id");
    // A map result gives its value as text (value 3 gives "3") and adds result_reason and
    // result_data, null when absent.
    r.set("result", Map{{"value", 3}});
    report(r);
    const Value& meta2 = parse(ParserOptions::from_map(Map{{"result_id", "R-1"}})).at("meta");
    EXPECT_EQ(meta2.at("result_id"), Value("R-1"));
    EXPECT_EQ(meta2.at("result"), Value("3"));
    EXPECT_EQ(meta2.at("result_reason"), Value());
    EXPECT_EQ(meta2.at("result_data"), Value());

    // The same report parsed without a result_id option has no id to fall back on.
    report(r);
    EXPECT_THROW(run_until_complete(parser().async_parse()), KeyError);  // no id, no ctor result_id
    r.set("id", "x");
    r.set("extra", Value());
    report(r);
    EXPECT_THROW(run_until_complete(parser().async_parse()), TypeError);  // extra present but null
}

// ---------------------------------------------------------------- numbering and the section tree

TEST_F(Reader, JobPluginAndTaskNumbering) {
    // Scripts come in the order job pre plugins, tasks, job post plugins. Record ids run 1, 2 and
    // so on across all of them, parents lists ancestor ids, and top-level records have parent
    // None.
    Map r = minimal_report();
    Map pre = section("Setup", "PreJobPlugin");
    pre.set("sections", List{section("child", "PluginSection")});
    // A post plugin with only a name still yields a script, holding meta alone, and takes a place
    // in get_task_names.
    r.set("plugins", Map{{"pre", List{pre}}, {"post", List{Map{{"name", "Bare"}}}}});
    r.set("tasks", List{task("T1", List{section("tc")})});
    report(r);
    Value& doc = parse();
    EXPECT_EQ(outline(doc), (std::vector<std::string>{"1:Setup:[]:None", "2:child:[1]:1", "3:T1:[]:None", "4:tc:[3]:3"}));
    const List& scripts = doc.at("scripts").as_list();
    ASSERT_EQ(scripts.size(), 3u);
    // Plugin scripts use the plugin name as task_id, with empty name and path.
    EXPECT_EQ(to_json(scripts[0].at("meta")), R"({"task_id": "Setup", "name": "", "path": ""})");
    EXPECT_EQ(to_json(scripts[2]), R"({"meta": {"task_id": "Bare", "name": "", "path": ""}})");
    // Records under a job plugin carry steps as an empty list, while task records lack steps and
    // carry an empty processors map.
    EXPECT_EQ(scripts[0].at("sections").as_list()[0].at("steps"), Value(List{}));
    EXPECT_FALSE(scripts[1].at("sections").as_list()[0].as_map().contains("steps"));
    EXPECT_EQ(scripts[1].at("sections").as_list()[0].at("processors"), Value(Map{}));
    // sequence_number counts scripts from 0 and is separate from the record ids, which start at 1.
    EXPECT_EQ(to_json(parser_->get_task_names()),
              R"([{"task_id": "Setup", "sequence_number": 0}, {"task_id": "T1", "sequence_number": 1}, )"
              R"({"task_id": "Bare", "sequence_number": 2}])");
}

// The copy tc2 gets fresh ids 5 and 6: numbering continues from the first task instead of
// restarting, and parents never reach past the task's own record.
TEST_F(Reader, TwoTasksNumberedAcrossTheDocument) {
    Map r = minimal_report();
    Map tc = section("tc");
    tc.set("sections", List{section("sub", "TestSection")});
    Map tc2 = tc;
    r.set("tasks", List{task("A", List{tc}), task("B", List{tc2})});
    report(r);
    EXPECT_EQ(outline(parse()), (std::vector<std::string>{"1:A:[]:None", "2:tc:[1]:1", "3:sub:[1, 2]:2", "4:B:[]:None",
                                                          "5:tc:[4]:4", "6:sub:[4, 5]:5"}));
}

// Within a task the order is the task record, task plugins, task pre processors, then sections.
// Within a section it is the section record, its pre processors, its children, then its post
// processors. Processors take the section as parent, and a null post list is skipped.
TEST_F(Reader, ProcessorsAroundChildren) {
    Map r = minimal_report();
    Map tc = section("tc");
    tc.set("processors", Map{{"pre", List{processor("p1"), processor("p2")}}, {"post", List{processor("q")}}});
    Map child = section("child", "TestSection");
    child.set("sections", List{section("grandchild", "TestSection")});
    tc.set("sections", List{child});
    Map t = task("T", List{tc});
    t.set("processors", Map{{"pre", List{processor("tp")}}, {"post", Value()}});
    Map tplug = section("HC", "PreTaskPlugin");
    t.set("plugins", Map{{"pre", List{tplug}}});
    r.set("tasks", List{t});
    report(r);
    Value& doc = parse();
    EXPECT_EQ(outline(doc), (std::vector<std::string>{"1:T:[]:None", "2:HC:[1]:1", "3:tp:[1]:1", "4:tc:[1]:1",
                                                      "5:p1:[1, 4]:4", "6:p2:[1, 4]:4", "7:child:[1, 4]:4",
                                                      "8:grandchild:[1, 4, 7]:7", "9:q:[1, 4]:4"}));
    const List& recs = doc.at("scripts").as_list()[0].at("sections").as_list();
    EXPECT_EQ(recs[1].at("fullid"), Value("HC"));  // plugin: its own id, no prefix
    EXPECT_EQ(recs[3].at("fullid"), Value("T.tc"));
    EXPECT_EQ(recs[4].at("fullid"), Value("T.tc.p1"));
    // fullid joins ids with dots from the task down to the record.
    EXPECT_EQ(recs[7].at("fullid"), Value("T.tc.child.grandchild"));
}

TEST_F(Reader, TransparentTypes) {
    Map r = minimal_report();
    // Only exactly "Task" is transparent among the task spellings; the
    // job-plugin types are transparent everywhere; other "...plugin" types
    // only under a plugin.
    Map lower_task = section("lower", "task");
    Map jobplug = section("jp", "PostJobPlugin");
    jobplug.set("sections", List{section("in_jp", "TestSection")});
    Map otherplug = section("op", "FooPlugin");
    Map t = task("T", List{lower_task, jobplug, otherplug});
    Map plug = section("P", "PostTaskPlugin");
    Map inner = section("inner_plugin", "FooPlugin");
    inner.set("sections", List{section("deep", "PluginSection")});
    plug.set("sections", List{inner});
    t.set("plugins", Map{{"post", List{plug}}});
    r.set("tasks", List{t});
    report(r);
    // A transparent record is dropped, but its children are kept under the dropped record's
    // parent: in_jp has parents [1], and deep has [1, 5], skipping inner_plugin; lower and op stay
    // as records.
    EXPECT_EQ(outline(parse()), (std::vector<std::string>{"1:T:[]:None", "2:lower:[1]:1", "3:in_jp:[1]:1",
                                                          "4:op:[1]:1", "5:P:[1]:1", "6:deep:[1, 5]:5"}));
}

TEST_F(Reader, ProcessorRecords) {
    Map r = minimal_report();
    Map tc = section("tc");
    // The section's own empty fullid is not used for its children; the processor prefix below is
    // still T.tc.
    tc.set("fullid", "");
    // Type PRE is lowered to pre, and the explicit null id gives section_id null and a fullid
    // ending in None. The result map splits into result, result_reason and a null result_data, and
    // logs give log_file with log_start 0 and log_size -1.
    Map full = Map{{"returned", Map{{"x", 1}}},
                   {"type", "PRE"},
                   {"name", "check"},
                   {"id", Value()},
                   {"details", List{"d"}},
                   {"starttime", "2024-05-01 10:00:00"},
                   {"result", Map{{"value", "passed"}, {"reason", "fine"}}},
                   {"logs", Map{{"file", "log.txt"}}}};
    // Keeps its own fullid and the logs text untouched, gets empty text for absent times, type,
    // name and id, and its text result becomes empty.
    Map bare = Map{{"logs", "not a map"}, {"result", "passed"}, {"fullid", "mine"}};
    tc.set("processors", Map{{"pre", List{full, bare}}});
    r.set("tasks", List{task("T", List{tc})});
    report(r);
    const List& recs = parse().at("scripts").as_list()[0].at("sections").as_list();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(to_json(recs[2]),
              R"({"returned": {"x": 1}, "id": "3", "details": ["d"], "result": "passed", "start_time": "2024-05-01T10:00:00", )"
              R"("stop_time": "", "run_time": "", "log_file": "log.txt", "log_start": 0, "log_size": -1, "parent_id": "2", )"
              R"("parents": [1, 2], "result_reason": "fine", "result_data": null, "section_type": "pre", )"
              R"("section_name": "check", "section_id": null, "sequence_number": 3, "fullid": "T.tc.None"})");
    EXPECT_EQ(to_json(recs[3]),
              R"({"logs": "not a map", "result": "", "fullid": "mine", "start_time": "", "stop_time": "", "run_time": "", )"
              R"("parent_id": "2", "parents": [1, 2], "section_type": "", "section_name": "", "section_id": "", )"
              R"("sequence_number": 4, "id": "4"})");
}

TEST_F(Reader, SectionRecordKeys) {
    Map r = minimal_report();
    Map tc = section("tc");
    // An explicit null id gives section_id null and fullid T.None, while plain, having no id,
    // takes its name.
    tc.set("id", Value());
    // A map result keeps its value's type here: 1 stays the number 1, whereas meta turned its
    // value into text.
    tc.set("result", Map{{"value", 1}});
    tc.set("logs", Map{{"file", "l.txt"}});
    // source_hash is copied from xref; source_file and source_line default to empty and 0.
    tc.set("xref", Map{{"source_hash", "h"}});
    tc.set("testcase_type", "smoke");
    Map plain = section("plain", "TestSection");
    // An empty logs map adds no log keys, whereas a non-empty one without file throws KeyError.
    plain.set("logs", Map{});
    plain.set("result", "passed");
    r.set("tasks", List{task("T", List{tc, plain})});
    report(r);
    const List& recs = parse().at("scripts").as_list()[0].at("sections").as_list();
    EXPECT_EQ(to_json(recs[1]),
              R"({"result": 1, "result_reason": null, "result_data": null, "log_file": "l.txt", "log_start": 0, )"
              R"("log_size": -1, "source_file": "", "source_line": 0, "source_hash": "h", )"
              R"("start_time": "2024-05-01T10:00:00", "stop_time": "2024-05-01T10:00:01", "run_time": 1, )"
              R"("description": "", "parents": [1], "details": null, "extra": null, "section_type": "testcase", )"
              R"("section_id": null, "section_name": "tc", "testcase_type": "smoke", "fullid": "T.None", "parent_id": "1", )"
              R"("sequence_number": 2, "id": "2", "processors": {}})");
    EXPECT_EQ(to_json(recs[2]),
              R"({"result": "", "start_time": "2024-05-01T10:00:00", "stop_time": "2024-05-01T10:00:01", "run_time": 1, )"
              R"("description": "", "parents": [1], "details": null, "extra": null, "section_type": "testsection", )"
              R"("section_id": "plain", "section_name": "plain", "fullid": "T.plain", "parent_id": "1", )"
              R"("sequence_number": 3, "id": "3", "processors": {}})");
}

TEST_F(Reader, ScriptInfoNamesAndPaths) {
    // The meta name is the task name with .py appended unless it already ends in lower-case .py,
    // so a.PY becomes a.PY.py. The path is the testscript's directory: / for a file at the root,
    // //x for //x//t.py, and empty for a bare file name or no testscript.
    struct Case {
        const char* name;
        Value testscript;  // null: absent
        const char* want_name;
        const char* want_path;
    } cases[] = {
        {"setup", "/x/y/t.py", "setup.py", "/x/y"},
        {"a.py", "t.py", "a.py", ""},
        {"a.PY", "/t.py", "a.PY.py", "/"},
        {"b", "//x//t.py", "b.py", "//x"},
        {"c", Value(), "c.py", ""},
    };
    Map r = minimal_report();
    List tasks;
    for (const auto& c : cases) {
        Map t = task("T");
        t.set("name", c.name);
        if (!c.testscript.is_null()) t.set("testscript", c.testscript);
        tasks.push_back(t);
    }
    r.set("tasks", tasks);
    report(r);
    const List& scripts = parse().at("scripts").as_list();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(scripts[i].at("meta").at("name"), Value(cases[i].want_name));
        EXPECT_EQ(scripts[i].at("meta").at("path"), Value(cases[i].want_path));
        // The task's own record keeps the raw name, without .py.
        EXPECT_EQ(scripts[i].at("sections").as_list()[0].at("section_name"), Value(cases[i].name));
    }
}

TEST_F(Reader, MalformedTreesFail) {
    struct Case {
        const char* what;
        Value tasks;
        const char* kind;
    } cases[] = {
        {"section without type", List{task("T", List{Map{{"name", "x"}}})}, "KeyError"},
        {"section without starttime", List{task("T", List{Map{{"type", "TestCase"}, {"name", "x"}}})}, "KeyError"},
        {"logs without file", List{task("T", List{[] { Map s = section("x"); s.set("logs", Map{{"begin", 1}}); return s; }()})},
         "KeyError"},
        {"processors not a map", List{[] { Map t = task("T"); t.set("processors", List{}); return t; }()}, "TypeError"},
        {"sections not a list", List{[] { Map t = task("T"); t.set("sections", "abc"); return t; }()}, "TypeError"},
        {"task without id", List{[] { Map t = task("T"); t.erase("id"); return t; }()}, "KeyError"},
        {"plugin type not text", List{[] { Map t = task("T"); Map p = section("p", "x"); p.set("type", 1);
                                           t.set("plugins", Map{{"pre", List{p}}}); return t; }()}, "TypeError"},
        {"tasks not a list", Map{}, "TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Map r = minimal_report();
        r.set("tasks", c.tasks);
        report(r);
        // The name given by error_kind for the thrown exception has to equal kind.
        EXPECT_EQ(error_kind([&] { run_until_complete(parser().async_parse()); }), c.kind);
    }
}

// ---------------------------------------------------------------- with the parser core

// A task log written by the real task-log handler, a results.json whose
// section windows point into it, and the parser core on top.
TEST_F(Reader, EndToEndWithTaskLog) {
    namespace logging = facility::logging;
    // Pins the process id and host name seen by the log handler, and clears them once the log is
    // written.
    facility::process::set_identity_overrides({[] { return 4242; }, [] { return std::string("testhost"); }});
    std::string log_path = tmp.write("TaskLog.T1", "");
    auto handler = std::make_shared<zolto::log::varno::TaskLogHandler>(log_path);
    logging::Logger& logger = logging::getLogger("zolto.tests.resultsreader");
    logger.setLevel(logging::DEBUG);
    logger.setPropagate(false);
    logger.addHandler(handler);
    // Offsets come from the file size, so each size() call marks where the next write begins.
    auto size = [&] { return static_cast<std::int64_t>(std::filesystem::file_size(log_path)); };
    logger.info(logging::Msg("task starts"));
    // tc_start is the byte just after the task starts line, and tc_size spans both banners with
    // their output up to testcase done.
    std::int64_t tc_start = size();
    logger.info(logging::Msg("+++ R1: executing command 'show version' +++"));
    // Output is appended to the file directly, outside the logger.
    std::ofstream(log_path, std::ios::app) << "Version 24.1\nUptime 3 days\n";
    logger.info(logging::Msg("+++ R1: config +++"));
    std::ofstream(log_path, std::ios::app) << "hostname R1\n";
    logger.info(logging::Msg("testcase done"));
    std::int64_t tc_size = size() - tc_start;
    logger.info(logging::Msg("task ends"));
    // The handler is detached and closed before parsing, so the sizes read afterwards are those of
    // the finished file.
    logger.removeHandler(handler);
    handler->close();
    facility::process::set_identity_overrides({});

    Map r = minimal_report();
    r.set("host", "testhost");
    r.set("id", "job-7654321");
    Map tc = section("tc_show");
    // The section's log window is begin and size, in bytes, taken from the sizes recorded above.
    tc.set("logs", Map{{"file", "TaskLog.T1"}, {"begin", tc_start}, {"size", tc_size}});
    Map t = task("T1", List{tc});
    t.set("logfile", "TaskLog.T1");
    r.set("tasks", List{t});
    report(r);
    parse(ParserOptions::from_map(Map{{"related_id", "REL"}}));

    Value overview = parser_->get_overview();
    // result_id is the digit run cut from job-7654321, and exec_host comes from the report's host.
    EXPECT_EQ(overview.at("result_id"), Value("7654321"));
    EXPECT_EQ(overview.at("exec_host"), Value("testhost"));
    EXPECT_EQ(overview.at("summary").at("pass"), Value(1));

    // Record 1 is the task, whose log page covers the whole file.
    auto whole = parser_->get_section("1");
    ASSERT_NE(whole, nullptr);
    Value task_page = run_until_complete(whole->read_logs());
    EXPECT_EQ(task_page.at("count"), Value(size()));

    // Record 2 is tc_show, limited to its window, so the task starts and task ends lines fall
    // outside it.
    auto sec = parser_->get_section("2");
    ASSERT_NE(sec, nullptr);
    Value page = run_until_complete(sec->read_logs());
    EXPECT_EQ(page.at("count"), Value(tc_size));
    const std::string text(page.at("file_content").as_string());
    EXPECT_NE(text.find("executing command 'show version'"), std::string::npos);
    EXPECT_EQ(text.find("task starts"), std::string::npos);
    EXPECT_EQ(text.find("task ends"), std::string::npos);

    // child_execute finds the two +++ banners in the window. The first gives device R1, type
    // execute and the command as title; the second gives type config. The first carries the
    // section's id tc_show as parent_id.
    auto executions = run_until_complete(sec->child_execute());
    ASSERT_EQ(executions.size(), 2u);
    EXPECT_EQ(executions[0].device, "R1");
    EXPECT_EQ(executions[0].execute_type, "execute");
    EXPECT_EQ(executions[0].title, "show version");
    EXPECT_EQ(executions[0].parent_id, Value("tc_show"));
    EXPECT_EQ(executions[1].execute_type, "config");
    Value lines = run_until_complete(executions[1].read_logs());
    EXPECT_NE(lines.at("file_content").as_string().find("hostname R1"), std::string::npos);
    // Only two records exist, so id 3 finds no section.
    EXPECT_EQ(parser_->get_section("3"), nullptr);
}

}  // namespace
}  // namespace zolto::log::commands::parser::resultsreader
