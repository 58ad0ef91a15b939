/*
 * Exercises ScruboParser against YAML results text written into a temporary directory that a
 * DirArchive presents under a fixed archive path. Each test writes the text, builds a fresh parser
 * with optional ParserOptions and drives its asynchronous parse to completion. It then checks one
 * or more of four things: the JSON form of the document, a flattened outline of the numbered
 * section records, the parser's captured debug lines, or the type of error thrown. The one_device
 * and step builders splice small YAML fragments with fixed indentation, so each case can remove,
 * drop or replace a single key and see how the parser reacts.
 */
#include "zolto/log/commands/parser/scruboreader/scruboreader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "tests/zolto/log/commands/viewyaml/hostile.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "tests/support/tempdir.hpp"

namespace zolto::log::commands::parser::scruboreader {

using namespace viewcore;
namespace {

using parsercore::ParserOptions;
using parsercore::testing::DirArchive;
using parsercore::testing::TempDir;

// Reads a file from the directory named by SCRUBOREADER_FIXTURES; the name is joined with a single
// slash, so it must be relative to that directory.
std::string fixture(const std::string& name) { return tests::support::read_file(std::string(SCRUBOREADER_FIXTURES) + "/" + name); }

// A working directory holding CleanResultsDetails.yaml, a parser over it,
// and the parser's debug lines.
class Scrubo : public ::testing::Test {
protected:
    // Overwrites the results file named by RESULTS_FILE, so one test may write and parse several
    // texts in turn.
    void write(const std::string& yaml) { tmp.write(std::string(RESULTS_FILE), yaml); }
    // Each call destroys the previous parser, so a reference taken from an earlier parse, records
    // or outline must not be used after the next call.
    ScruboParser& parser(ParserOptions options = {}) {
        parser_ = std::make_unique<ScruboParser>(archive, std::move(options));
        return *parser_;
    }
    Value& parse(ParserOptions options = {}) {
        auto& p = parser(std::move(options));
        // The completed parse must hand back the parser itself; EXPECT rather than ASSERT lets the
        // caller still reach the results after a mismatch.
        EXPECT_EQ(run_until_complete(p.async_parse()), &p);
        return p.results();
    }
    // The records of every script entry, in order.
    std::vector<const Map*> records() const {
        // The pointers point into the current parser's results; parse must have run first, since
        // parser_ starts out empty.
        std::vector<const Map*> out;
        for (const Value& entry : parser_->results().at("scripts").as_list())
            for (const Value& r : entry.at("sections").as_list()) out.push_back(&r.as_map());
        return out;
    }
    // "id:name:parents:parent_id" of every record.
    std::vector<std::string> outline() const {
        // For example "3:connect:[1, 2]:2" is record 3, named connect, under parents 1 and 2 with
        // parent 2; a top-level record ends in "[]:None".
        std::vector<std::string> out;
        for (const Map* m : records())
            out.push_back(std::string(m->at("id").as_string()) + ":" + text_form(m->at("section_name")) + ":" +
                          to_json(m->at("parents")) + ":" + text_form(m->at("parent_id")));
        return out;
    }

    // tmp is declared before archive because archive's initializer calls tmp.path(), and members
    // are built in declaration order.
    TempDir tmp;
    DirArchive archive{tmp.path(), "/archives/clean.zip"};
    std::unique_ptr<ScruboParser> parser_;
    // Captures messages at DEBUG level from the parser's logger; the tests count them to see how
    // many entries were skipped.
    tests::support::LoggerCapture debug_lines{std::string(LOGGER_NAME), facility::logging::DEBUG};
};

// The smallest document with one task, one device and the given steps.
std::string one_device(const std::string& steps) {
    // The steps text is appended right after the device's logfile line, so it must start at eight
    // spaces to land under device d.
    return "initinfo: {resultid: R1, submitter: bob, cli: clean, host: h}\n"
           "starttime: a\nstoptime: b\nruntime: c\n"
           "summary: {pass: 1, fail: 0, total: 1}\n"
           "tasks:\n"
           "  T:\n"
           "    starttime: a\n    stoptime: b\n    runtime: c\n    result: passed\n"
           "    logfile: {name: L, begin: 0, size: 10, begin_lines: 1, size_lines: 2}\n"
           "    summary: {pass: 1, fail: 0}\n"
           "    devices:\n"
           "      d:\n"
           "        starttime: a\n        stoptime: b\n        runtime: c\n        result: passed\n"
           "        logfile: {name: L, begin: 0, size: 10, begin_lines: 1, size_lines: 2}\n" +
           steps;
}

// A step entry under `steps`, with `drop` left out.
std::string step(const std::string& key, const std::string& drop = "") {
    // The key sits at ten spaces and its fields at twelve, one level below a "        steps:"
    // line.
    std::string out = "          " + key + ":\n";
    for (const char* line : {"name: step-", "starttime: a", "stoptime: b", "runtime: c", "result: passed",
                             "logfile: {name: L, begin: 2, size: 3, begin_lines: 1, size_lines: 1}"}) {
        std::string l = line;
        // The name field gets the key appended, so step("s1") is named step-s1 and the outline
        // shows which keys survived.
        if (l.starts_with("name: ")) l += key;
        // Only the start of the line is matched, so dropping "name" removes the name line but not
        // the name inside the logfile map.
        if (!drop.empty() && l.starts_with(drop + ":")) continue;
        out += "            " + l + "\n";
    }
    return out;
}

// ---------------------------------------------------------------- whole documents

TEST_F(Scrubo, TwoTaskFixtureGivesGoldenDocument) {
    write(fixture("CleanResultsDetails.yaml"));
    ParserOptions options = ParserOptions::from_map(
        Map{{"related_id", "REL-7"}, {"created_by", "carol"}, {"meta_info", Map{{"origin", "nightly"}}}});
    Value& doc = parse(std::move(options));
    // The golden file is indented for reading; compare the one-line form,
    // which keeps every map's key order.
    EXPECT_EQ(to_json(doc), to_json(parse_json(fixture("golden.json"))));
    // The step without stoptime and runtime is left out, and takes no number.
    EXPECT_EQ(outline(), (std::vector<std::string>{"1:Task-1:[]:None", "2:r1:[1]:1", "3:connect:[1, 2]:2",
                                                   "4:reload:[1, 2]:2", "5:r2:[1]:1", "6:Task-2:[]:None",
                                                   "7:sw1:[6]:6", "8:load image:[6, 7]:7"}));
    // The section dictionary has one entry per numbered record, eight like the outline, with the
    // skipped step absent.
    EXPECT_EQ(parser_->sections_dict().size(), 8u);
    // One debug line for the one skipped step; ASSERT keeps the next line from indexing an empty
    // list.
    ASSERT_EQ(debug_lines.messages().size(), 1u);
    EXPECT_NE(debug_lines.messages()[0].find("Step 2 of r1"), std::string::npos) << debug_lines.messages()[0];
}

TEST_F(Scrubo, LoaderTypingReachesTheRecordsUnchanged) {
    write(fixture("CleanResultsDetails.yaml"));
    const Value& meta = parse().at("meta");
    // Base 60: 1:05:30 is 3930 seconds, an integer.
    EXPECT_EQ(meta.at("run_time"), Value(3930));
    EXPECT_EQ(meta.at("result_id"), Value(2024050112));
    // Timestamps come out as DateTime values with their fractional part, not as the file's text.
    EXPECT_EQ(meta.at("start_time"), Value(DateTime{2024, 5, 1, 10, 0, 0, 0, std::nullopt}));
    EXPECT_EQ(meta.at("stop_time"), Value(DateTime{2024, 5, 1, 11, 5, 30, 250000, std::nullopt}));
    EXPECT_EQ(meta.at("cli"), Value("clean --testbed lab7.yaml --devices r1 r2 sw1 --image /images/os-17.3.bin"));

    // "no" is false, which gives the empty submitter; a quoted id stays text.
    write(fixture("fallback.yaml"));
    // A second file in the same test; meta from the first parse belongs to the destroyed parser
    // and is not read again.
    const Value& meta2 = parse().at("meta");
    EXPECT_EQ(meta2.at("submitter"), Value(""));
    EXPECT_EQ(meta2.at("result_id"), Value("0012345"));
    // user is also empty text for this file.
    EXPECT_EQ(meta2.at("user"), Value(""));
}

TEST_F(Scrubo, LineWindowKeysAreSpelledByRecordKind) {
    write(fixture("CleanResultsDetails.yaml"));
    parse();
    for (const Map* m : records()) {
        SCOPED_TRACE(m->at("id").as_string());
        // Each record must carry exactly one spelling of the line-window keys: log_line_start and
        // log_line_size for steps, and log_start_line, log_size_line and description for every
        // other record.
        bool is_step = m->at("section_type") == Value("step");
        EXPECT_EQ(m->contains("log_line_start"), is_step);
        EXPECT_EQ(m->contains("log_line_size"), is_step);
        EXPECT_EQ(m->contains("log_start_line"), !is_step);
        EXPECT_EQ(m->contains("log_size_line"), !is_step);
        EXPECT_EQ(m->contains("description"), !is_step);
        // source_line is empty text for steps and the integer 0 elsewhere.
        EXPECT_EQ(m->at("source_line"), is_step ? Value("") : Value(0));
    }
}

TEST_F(Scrubo, DocumentWithoutTasksIsOneScriptNamedAfterTheTestbed) {
    write(fixture("fallback.yaml"));
    EXPECT_EQ(to_json(parse()), to_json(parse_json(fixture("golden_fallback.json"))));

    // The entry's name when the test bed name is absent, empty or null, and
    // what the job record's testbed holds then.
    struct Case {
        const char* testbed_line;
        const char* task_id;
        Value testbed;
    } cases[] = {
        {"  testbed_name: lab3\n", "lab3", Value("lab3")},
        {"", "__dummy_testbed", Value("")},
        {"  testbed_name: ''\n", "__dummy_testbed", Value("")},
        {"  testbed_name: ~\n", "__dummy_testbed", Value()},
    };
    std::string base = fixture("fallback.yaml");
    // Removes the file's own testbed line once and keeps its offset, so each case reinserts its
    // own line at the same place; an empty line leaves the key absent.
    size_t at = base.find("  testbed_name: lab3\n");
    ASSERT_NE(at, std::string::npos);
    base.erase(at, std::string("  testbed_name: lab3\n").size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task_id + std::string(" / ") + c.testbed_line);
        std::string text = base;
        text.insert(at, c.testbed_line);
        write(text);
        Value& doc = parse();
        // Absent and empty both give empty text in the job meta, while ~ gives a null Value; only
        // a non-empty name replaces __dummy_testbed as the script's name.
        EXPECT_EQ(doc.at("meta").at("testbed"), c.testbed);
        const List& scripts = doc.at("scripts").as_list();
        ASSERT_EQ(scripts.size(), 1u);
        // The script meta's task_id and name are both the chosen name, and path is empty.
        EXPECT_EQ(scripts[0].at("meta"), Value(Map{{"task_id", c.task_id}, {"name", c.task_id}, {"path", ""}}));
        const Map& script = scripts[0].at("sections").as_list().at(0).as_map();
        EXPECT_EQ(script.at("section_id"), Value(c.task_id));
        EXPECT_EQ(script.at("log_size"), Value(900));
        // The top-level summary serves twice: the job's total is the file's,
        // the script's is pass + fail.
        EXPECT_EQ(doc.at("summary").at("total_tasks"), Value(1));
        EXPECT_EQ(scripts[0].at("summary").at("total_tasks"), Value(1));
    }
}

TEST_F(Scrubo, SummariesTakeTheFileTotalForTheJobAndAddPassAndFailForScripts) {
    write("initinfo: {resultid: R1, submitter: bob, cli: c, host: h}\n"
          "starttime: a\nstoptime: b\nruntime: c\n"
          "summary: {pass: 3, fail: 1, total: 5, skip: 4, abort: 2}\n"
          "tasks:\n"
          "  T:\n"
          "    starttime: a\n    stoptime: b\n    runtime: c\n    result: passed\n"
          "    logfile: {name: L, begin: 0, size: 10, begin_lines: 1, size_lines: 2}\n"
          "    summary: {pass: 3, fail: 1, total: 9, never_ran: 7}\n"
          "    devices: {}\n");
    Value& doc = parse();
    // applicable_tasks always equals total_tasks here, and every count other than pass, fail and
    // total is zero.
    auto summary = [](int pass, int fail, int total) {
        return Value(Map{{"abort", 0}, {"applicable_tasks", total}, {"block", 0}, {"error", 0}, {"fail", fail},
                         {"never_ran", 0}, {"pass", pass}, {"passx", 0}, {"skip", 0}, {"total_tasks", total},
                         {"unknown", 0}});
    };
    // The job's total is the file's 5 although pass + fail is 4, and the file's skip 4 and abort 2
    // still come out as 0.
    EXPECT_EQ(to_json(doc.at("summary")), to_json(summary(3, 1, 5)));
    // The script's total is 3 + 1 = 4; the task's own total of 9 and never_ran of 7 are not used.
    EXPECT_EQ(to_json(doc.at("scripts").as_list().at(0).at("summary")), to_json(summary(3, 1, 4)));
}

TEST_F(Scrubo, ConstructorResultIdWinsAndIsNotRequiredInTheFile) {
    std::string text = one_device("");
    // Removes resultid from initinfo, leaving the other three keys.
    text.replace(text.find("resultid: R1, "), std::string("resultid: R1, ").size(), "");
    write(text);
    // With resultid in neither the file nor the options, the parse raises KeyError.
    EXPECT_THROW(parse(), KeyError);
    ParserOptions options;
    options.result_id = "LOG0000004";
    // A result_id from the options is used even though the file has none.
    EXPECT_EQ(parse(std::move(options)).at("meta").at("result_id"), Value("LOG0000004"));
}

TEST_F(Scrubo, EmptyTaskMapGivesNoScriptsButAJobRecord) {
    std::string text = one_device("");
    // Cuts everything from tasks on and puts an empty map in its place.
    text = text.substr(0, text.find("tasks:\n")) + "tasks: {}\n";
    write(text);
    Value& doc = parse();
    // No scripts, while meta and summary still come from the top-level keys.
    EXPECT_EQ(doc.at("scripts"), Value(List{}));
    EXPECT_EQ(doc.at("meta").at("exec_host"), Value("h"));
    EXPECT_EQ(doc.at("summary").at("pass"), Value(1));
}

// ---------------------------------------------------------------- steps

TEST_F(Scrubo, StepsThatCannotBeReadWholeAreLeftOutWithoutGaps) {
    struct Case {
        const char* what;
        std::string steps;
        std::vector<std::string> outline;
        size_t logged;
    } cases[] = {
        {"all good", "        steps:\n" + step("s1") + step("s2"),
         {"1:T:[]:None", "2:d:[1]:1", "3:step-s1:[1, 2]:2", "4:step-s2:[1, 2]:2"}, 0},
        {"no steps", "", {"1:T:[]:None", "2:d:[1]:1"}, 0},
        {"empty steps", "        steps: {}\n", {"1:T:[]:None", "2:d:[1]:1"}, 0},
        {"no name", "        steps:\n" + step("s1") + step("s2", "name") + step("s3"),
         {"1:T:[]:None", "2:d:[1]:1", "3:step-s1:[1, 2]:2", "4:step-s3:[1, 2]:2"}, 1},
        {"no starttime", "        steps:\n" + step("s1", "starttime") + step("s2"),
         {"1:T:[]:None", "2:d:[1]:1", "3:step-s2:[1, 2]:2"}, 1},
        {"no stoptime", "        steps:\n" + step("s1") + step("s2", "stoptime") + step("s3"),
         {"1:T:[]:None", "2:d:[1]:1", "3:step-s1:[1, 2]:2", "4:step-s3:[1, 2]:2"}, 1},
        {"no runtime", "        steps:\n" + step("s1", "runtime"), {"1:T:[]:None", "2:d:[1]:1"}, 1},
        {"no result", "        steps:\n" + step("s1", "result") + step("s2"),
         {"1:T:[]:None", "2:d:[1]:1", "3:step-s2:[1, 2]:2"}, 1},
        {"not a map", "        steps:\n          s1: [1, 2]\n" + step("s2"),
         {"1:T:[]:None", "2:d:[1]:1", "3:step-s2:[1, 2]:2"}, 1},
        // A step list that is no map ends the device's steps.
        {"steps a list", "        steps: [a, b]\n", {"1:T:[]:None", "2:d:[1]:1"}, 1},
        {"steps null", "        steps:\n", {"1:T:[]:None", "2:d:[1]:1"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the capture so each case counts only its own debug lines.
        debug_lines.messages().clear();
        write(one_device(c.steps));
        parse();
        // A skipped step takes no number, so the next step gets the following id. A steps value
        // that is a list or null ends the device with one debug line, while an empty map logs
        // nothing.
        EXPECT_EQ(outline(), c.outline);
        EXPECT_EQ(debug_lines.messages().size(), c.logged);
    }
}

TEST_F(Scrubo, StepWithoutFullLogWindowKeepsItsNumberAndWhatItRead) {
    write(one_device("        steps:\n" + step("s1", "logfile") + step("s2")));
    parse();
    EXPECT_EQ(outline(), (std::vector<std::string>{"1:T:[]:None", "2:d:[1]:1", "3:step-s1:[1, 2]:2",
                                                   "4:step-s2:[1, 2]:2"}));
    // The third record is s1; it keeps id 3 and s2 still gets 4, unlike steps that lose other keys
    // in the cases above.
    const Map& partial = *records()[2];
    // The partial record keeps section_name but has neither log_file nor section_type.
    EXPECT_FALSE(partial.contains("log_file"));
    EXPECT_FALSE(partial.contains("section_type"));
    EXPECT_EQ(partial.at("section_name"), Value("step-s1"));
    // The partial step still logs one debug line.
    EXPECT_EQ(debug_lines.messages().size(), 1u);
}

TEST_F(Scrubo, StepIsNamedByItsNameNotItsKey) {
    write(one_device("        steps:\n          key-1:\n            name: Real name\n            starttime: a\n"
                     "            stoptime: b\n            runtime: c\n            result: passed\n"
                     "            logfile: {name: L, begin: 2, size: 3, begin_lines: 1, size_lines: 1}\n"));
    parse();
    // The step is the last record, after T and d.
    const Map& s = *records().back();
    EXPECT_EQ(s.at("section_name"), Value("Real name"));
    // Both section_name and section_id come from the name field, not from the key key-1.
    EXPECT_EQ(s.at("section_id"), Value("Real name"));
}

// ---------------------------------------------------------------- failures

TEST_F(Scrubo, MissingOrMistypedKeysFailTheParse) {
    // Changes only the first match; EXPECT_NE reports a pattern that no longer occurs in the
    // builder's text.
    auto without = [](std::string text, const std::string& what) {
        size_t at = text.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return text.erase(at, what.size());
    };
    auto replaced = [](std::string text, const std::string& what, const std::string& with) {
        size_t at = text.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return text.replace(at, what.size(), with);
    };
    // Because only the first match changes, "starttime: a\n" and "runtime: c\n" hit the top-level
    // keys, and the four-space "    result: passed\n" hits the task's result. The devices case
    // cuts the text just before the devices key, and erasing the empty string leaves it as is.
    const std::string good = one_device("");
    struct Case {
        const char* what;
        std::string text;
        const char* key;  // the KeyError's key; null for a TypeError
    } cases[] = {
        {"submitter", without(good, "submitter: bob, "), "submitter"},
        {"cli", without(good, "cli: clean, "), "cli"},
        {"host", without(good, ", host: h"), "host"},
        {"starttime", without(good, "starttime: a\n"), "starttime"},
        {"runtime", without(good, "runtime: c\n"), "runtime"},
        {"job total", without(good, ", total: 1"), "total"},
        {"task summary fail", replaced(good, "{pass: 1, fail: 0}\n    devices", "{pass: 1}\n    devices"), "fail"},
        {"task result", without(good, "    result: passed\n"), "result"},
        {"device logfile begin_lines", replaced(good, "begin_lines: 1, size_lines: 2}\n", "size_lines: 2}\n"),
         "begin_lines"},
        {"devices", without(good.substr(0, good.find("    devices:")), ""), "devices"},
        {"no initinfo", without(good, "initinfo: {resultid: R1, submitter: bob, cli: clean, host: h}\n"), "initinfo"},
        {"tasks null", good.substr(0, good.find("tasks:\n")) + "tasks:\n", nullptr},
        {"tasks a list", good.substr(0, good.find("tasks:\n")) + "tasks: [T]\n", nullptr},
        {"devices a list", good.substr(0, good.find("    devices:")) + "    devices: [d]\n", nullptr},
        {"top level a list", "- a\n- b\n", nullptr},
        {"empty file", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        try {
            parse();
            // A parse that succeeds fails the case.
            ADD_FAILURE() << "parsed";
        } catch (const KeyError& e) {
            // A KeyError must be expected by the case and name the key it lists.
            EXPECT_NE(c.key, nullptr) << e.what();
            if (c.key) {
                EXPECT_EQ(e.key(), c.key);
            }
        } catch (const TypeError& e) {
            // A TypeError fits only the cases with a null key: a null or a list where a map is
            // needed, or an empty file.
            EXPECT_EQ(c.key, nullptr) << e.what();
        } catch (const Error& e) {
            // Any other Error fails the case with its message.
            ADD_FAILURE() << e.what();
        }
    }
}

TEST_F(Scrubo, UnreadableInputGivesTheReadersError) {
    // Nothing has been written yet, so the results file does not exist and the reader raises
    // FileNotFoundError.
    EXPECT_THROW(parse(), FileNotFoundError);
    // A billion-node alias bomb and hostile nesting stop at the loader's
    // node budget and depth limit.
    for (const std::string& text : {commands::viewyaml::testing::alias_bomb(), commands::viewyaml::testing::deep_nesting(), std::string("a: [b\n")}) {
        write(text);
        // The unclosed flow sequence in "a: [b" also stops in the loader, with the same
        // ValueError.
        EXPECT_THROW(parse(), ValueError);
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::scruboreader
