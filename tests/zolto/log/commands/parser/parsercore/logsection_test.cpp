/*
 * Builds LogSection objects straight from record maps and checks how they read their fields and
 * their log. log_start and log_size become a byte window, log_file becomes a path inside the
 * archive directory or stays empty, and with an advertised URL the record gains a
 * light_logviewer_url link. Each read calls the archive's extract_archive and returns a page map
 * of count and file_content. Whether a section reads the log file or robot messages follows the
 * result_format of the parser that built it. TearDown clears the advertised URL so a link case
 * cannot leak into later tests.
 */
#include <gtest/gtest.h>

#include <limits>

#include "molqa/results/settings/settings.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::parsercore {

using namespace viewcore;
namespace {

using testing::DirArchive;
using testing::TempDir;
namespace settings = molqa::results::settings;

class LogSectionTest : public ::testing::Test {
protected:
    void TearDown() override { settings::set_advertised_url(""); }
    TempDir tmp;
    DirArchive archive{tmp.path()};
};

TEST_F(LogSectionTest, WindowFromRecord) {
    using namespace std::string_literals;
    struct Case {
        Value log_start, log_size;  // null Value() here means "absent"
        bool start_given, size_given;
        std::int64_t want_start, want_size;
    } cases[] = {
        {"512", {}, true, false, 512, -1},
        {{}, {}, false, false, 0, -1},
        {" 7 ", "-1", true, true, 7, -1},
        {120, 3.9, true, true, 120, 3},
        {-0.5, 0, true, true, 0, 0},
        // Decimal text over the whole 64-bit range.
        {"9223372036854775807", "-9223372036854775808", true, true, std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::min()},
        {"+0001234567890123456", {}, true, false, 1234567890123456, -1},
    };
    // Keys are set only when given, so absent and null differ: absent gives the defaults 0 and -1,
    // while null is a TypeError.
    for (const auto& c : cases) {
        Value rec = Map{{"id", "1"}};
        if (c.start_given) rec.as_map().set("log_start", c.log_start);
        if (c.size_given) rec.as_map().set("log_size", c.log_size);
        LogSection s(archive, rec, "h");
        // Text is trimmed and read as a signed decimal; numbers are truncated toward zero, so 3.9
        // gives 3 and -0.5 gives 0.
        EXPECT_EQ(s.log_start, c.want_start);
        EXPECT_EQ(s.log_size, c.want_size);
    }
    Value null_start = Map{{"log_start", nullptr}};
    EXPECT_THROW(LogSection(archive, null_start, "h"), TypeError);
    Value list_size = Map{{"log_size", List{}}};
    EXPECT_THROW(LogSection(archive, list_size, "h"), TypeError);
    // Stray characters, empty or blank text, inner spaces and values one past the 64-bit range are
    // ValueErrors, not TypeErrors.
    for (const char* text : {"12a", "", " ", "9223372036854775808", "-9223372036854775809", "1 2"}) {
        Value text_start = Map{{"log_start", text}};
        EXPECT_THROW(LogSection(archive, text_start, "h"), ValueError) << text;
    }
}

TEST_F(LogSectionTest, LogFileStaysInsideTheWorkingDirectory) {
    using namespace std::string_literals;
    struct Case {
        Value log_file;
        std::string want;
    } cases[] = {
        {"logs/task.log", (tmp.path() / "logs/task.log").string()},
        {"a/../task.log", (tmp.path() / "a/../task.log").string()},
        {"", ""},
        {nullptr, ""},
        {"/etc/passwd", ""},
        {"../outside.log", ""},
        {"logs/../../outside.log", ""},
        {"logs/task.log\0/../../x"s, ""},
    };
    // Relative paths that stay under the archive directory are joined to it with their ".."
    // segments kept; absolute paths, paths that climb out and text with an embedded NUL give an
    // empty logfile.
    for (const auto& c : cases) {
        Value rec = Map{{"id", "1"}, {"log_file", c.log_file}};
        EXPECT_EQ(LogSection(archive, rec, "h").logfile, c.want) << text_form(c.log_file);
    }
    Value absent = Map{{"id", "1"}};
    EXPECT_EQ(LogSection(archive, absent, "h").logfile, "");
    Value not_text = Map{{"log_file", 5}};
    // A number is a TypeError, while null counts as no file.
    EXPECT_THROW(LogSection(archive, not_text, "h"), TypeError);
}

TEST_F(LogSectionTest, SectionLink) {
    struct Case {
        std::string base, result_id;
        Value id;
        bool has_id;
        std::optional<std::string> want;
    } cases[] = {
        {"", "R", "12", true, std::nullopt},
        {"http://res/", "", "12", true, std::nullopt},
        {"http://res/", "R", "12", true, "http://res/results/R/run-results/section/12"},
        {"http://res/", "R", {}, false, "http://res/results/R/run-results/section/"},
        {"http://res/", "a/b c?", "1/../x#", true, "http://res/results/a%2Fb%20c%3F/run-results/section/1%2F..%2Fx%23"},
        {"http://res/", "R", 12, true, "http://res/results/R/run-results/section/12"},
    };
    // With no advertised URL or no result id the old link stays; otherwise it is base +
    // results/<result id>/run-results/section/<id>, each part percent-encoded, slashes included,
    // and a missing id leaves the last part empty.
    for (const auto& c : cases) {
        settings::set_advertised_url(c.base);
        Value rec = Map{{"light_logviewer_url", "old"}, {"x", 1}};
        if (c.has_id) rec.as_map().set("id", c.id);
        LogSection s(archive, rec, "h", c.result_id);
        if (!c.want) {
            EXPECT_EQ(rec.at("light_logviewer_url"), Value("old"));
            continue;
        }
        EXPECT_EQ(rec.at("light_logviewer_url"), Value(*c.want));
        EXPECT_EQ(rec.as_map().begin()->first, "light_logviewer_url");  // overwritten in place
    }
    // A record without a link gets it after its other keys.
    settings::set_advertised_url("http://res/");
    Value fresh = Map{{"id", "3"}, {"x", 1}};
    LogSection s(archive, fresh, "h", "R");
    ASSERT_EQ(fresh.as_map().size(), 3u);
    EXPECT_EQ((fresh.as_map().end() - 1)->first, "light_logviewer_url");
    EXPECT_EQ(fresh.at("light_logviewer_url"), Value("http://res/results/R/run-results/section/3"));
}

// A parser whose document says which parser made it.
struct FormattedRun {
    // Sections built straight from a record on this archive read in this run's format; the archive
    // keeps only a raw pointer to parser.
    explicit FormattedRun(DirArchive& archive, const char* format) : parser(archive) {
        parser.set_results(Map{{"meta", Map{{"result_format", format}}}});
        archive.set_results(&parser);
    }
    BaseResultsParser parser;
};

TEST_F(LogSectionTest, ReadLogsAndLines) {
    FormattedRun run(archive, "yaml");
    // Section window: bytes 4 to 12, "b1\nb2\nb3\n".
    tmp.write("logs/task.log", "aaa\nb1\nb2\nb3\nccc\nddd\n");
    Value rec = Map{{"id", "7"}, {"log_file", "logs/task.log"}, {"log_start", 4}, {"log_size", 9}};
    LogSection s(archive, rec, "h");

    // With no arguments the whole 9-byte window is read.
    Value page = run_until_complete(s.read_logs());
    EXPECT_EQ(ordered(page), ordered(Map{{"count", 9}, {"file_content", "b1\nb2\nb3\n"}}));
    // Offset and limit count from the window start: 4 + 3 is byte 7, so four bytes give "b2\nb".
    page = run_until_complete(s.read_logs(3, 4));
    EXPECT_EQ(page.at("file_content"), Value("b2\nb"));
    // The window ends at a line end, so the next line belongs to it too.
    page = run_until_complete(s.read_log_lines());
    // Lines are b1, b2, b3 and ccc, so count is 4.
    EXPECT_EQ(ordered(page), ordered(Map{{"count", 4}, {"file_content", "b1\nb2\nb3\nccc\n"}}));
    // A negative offset counts lines back from the end: -2 is "b3\n", and limit 1 takes just that
    // one.
    page = run_until_complete(s.read_log_lines(-2, 1));
    EXPECT_EQ(page.at("file_content"), Value("b3\n"));
    // Each of the four reads called extract_archive once.
    EXPECT_EQ(archive.extract_calls, 4);

    archive.fail_extract = true;
    // Extraction runs on every read, so a failure surfaces even after earlier reads succeeded.
    EXPECT_THROW(run_until_complete(s.read_logs()), FileNotFoundError);
    archive.fail_extract = false;

    // A window from byte 13 to the end of the file: its byte pages count
    // from its start and stay inside it, and agree with its lines.
    Value tail_rec = Map{{"id", "9"}, {"log_file", "logs/task.log"}, {"log_start", 13}, {"log_size", -1}};
    LogSection tail(archive, tail_rec, "h");
    struct Case {
        std::int64_t offset, limit;
        const char* content;
    } cases[] = {{0, 0, "ccc\nddd\n"}, {4, -1, "ddd\n"}, {8, 10, ""}, {-13, 0, ""}, {-13, 15, "cc"}, {-13, -1, "ccc\nddd\n"}};
    // The range runs from offset to offset plus limit, clipped to the 8-byte window: -13 with
    // limit 15 ends at byte 2 and gives "cc", an offset at the end gives nothing, and limit -1
    // reads to the end; count stays 8 in every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.limit));
        EXPECT_EQ(ordered(run_until_complete(tail.read_logs(c.offset, c.limit))),
                  ordered(Map{{"count", 8}, {"file_content", c.content}}));
    }
    // A window that runs to the file end has no extra line to take.
    EXPECT_EQ(run_until_complete(tail.read_log_lines()).at("file_content"), Value("ccc\nddd\n"));

    Value gone = Map{{"id", "8"}, {"log_file", "logs/missing.log"}};
    LogSection missing(archive, gone, "h");
    // A missing file fails on read, not when the section is built.
    EXPECT_THROW(run_until_complete(missing.read_logs()), FileNotFoundError);
}

TEST_F(LogSectionTest, NoLogFileFailsWithTheSectionId) {
    FormattedRun run(archive, "yaml");
    Value rec = Map{{"id", "7"}, {"log_file", ""}};
    LogSection s(archive, rec, "h");
    // Both read forms must fail with the plain error naming section 7, not with a missing-key
    // error.
    for (bool lines : {false, true}) {
        SCOPED_TRACE(lines ? "lines" : "bytes");
        try {
            run_until_complete(lines ? s.read_log_lines() : s.read_logs());
            ADD_FAILURE() << "no error";
        } catch (const KeyError&) {
            ADD_FAILURE() << "a missing-key error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Section 7 doesn't have a logfile.");
        }
    }
    Value no_id = Map{{"log_file", "../x"}};
    LogSection anonymous(archive, no_id, "h");
    // "../x" leaves no log file, and with no id to name the read fails with KeyError instead.
    EXPECT_THROW(run_until_complete(anonymous.read_log_lines()), KeyError);
}

TEST_F(LogSectionTest, RobotRunReadsMessagesNotTheLogFile) {
    FormattedRun run(archive, "robot");
    tmp.write("task.log", "not this\n");
    tmp.write("output.xml", R"(<robot><suite><test id="t1"><kw name="k"><msg timestamp="ts" level="INFO">hello</msg></kw></test></suite></robot>)");
    Value rec = Map{{"id", "1"}, {"section_type", "testscript"}, {"log_file", "task.log"}};
    LogSection s(archive, rec, "h");
    // Robot format reads output.xml messages as [timestamp, level, text] rows and ignores
    // task.log.
    Value page = run_until_complete(s.read_logs(0, -1));
    EXPECT_EQ(ordered(page), ordered(Map{{"count", 1}, {"file_content", List{List{"ts", "INFO", "hello"}}}}));
    Value robot_rec = Map{{"id", "2"}, {"section_type", "testcase"}, {"log_file", ""}};
    LogSection no_file(archive, robot_rec, "h");
    // A robot testcase with no log file fails with the base Error kind.
    EXPECT_EQ(error_kind([&] { run_until_complete(no_file.read_log_lines()); }), "Error");
}

// A section reads the way the parser that built it says, not the way the
// parser the archive holds at the moment would.
TEST_F(LogSectionTest, ModeFollowsTheBuildingParser) {
    tmp.write("task.log", "from the log\n");
    tmp.write("output.xml", R"(<robot><suite><test id="t1"><kw name="k"><msg timestamp="ts" level="INFO">from robot</msg></kw></test></suite></robot>)");
    auto run = [](const char* format) {
        List sections{Map{{"id", "1"}, {"section_type", "testcase"}, {"section_id", "t1"}, {"log_file", "task.log"}},
                      Map{{"id", "2"}, {"section_type", "testsection"}, {"section_id", "k"}, {"section_name", "k"},
                          {"parent_id", "1"}, {"log_file", "task.log"}}};
        return Map{{"meta", Map{{"result_format", format}, {"exec_host", "h"}}},
                   {"scripts", List{Map{{"meta", Map{{"task_id", "t"}}}, {"sections", sections}}}}};
    };
    // Both parsers share one archive and the same records, differing only in result_format.
    BaseResultsParser robot(archive), yaml(archive);
    robot.set_results(run("robot"));
    yaml.set_results(run("yaml"));
    auto robot_case = robot.get_section("1");
    auto robot_step = robot.get_section("2");
    auto yaml_case = yaml.get_section("1");
    const Value robot_page = Map{{"count", 1}, {"file_content", List{List{"ts", "INFO", "from robot"}}}};
    const Value log_page = Map{{"count", 13}, {"file_content", "from the log\n"}};
    // The archive's held parser changes each pass, down to none, and no page may change with it.
    for (BaseResultsParser* current : {&robot, &yaml, static_cast<BaseResultsParser*>(nullptr)}) {
        SCOPED_TRACE(current == &robot ? "robot held" : current ? "yaml held" : "none held");
        archive.set_results(current);
        EXPECT_EQ(ordered(run_until_complete(robot_case->read_logs(0, -1))), ordered(robot_page));
        // The testsection finds its test through its own parser's testcase.
        EXPECT_EQ(ordered(run_until_complete(robot_step->read_logs(0, -1))), ordered(robot_page));
        // The yaml testcase reads task.log as bytes: 13 of them.
        EXPECT_EQ(ordered(run_until_complete(yaml_case->read_logs())), ordered(log_page));
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::parsercore
