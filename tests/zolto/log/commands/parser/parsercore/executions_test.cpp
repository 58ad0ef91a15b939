/*
 * Runs LogSection::child_execute over a task log written by the real TaskLogHandler, with raw
 * device lines appended between records. It checks the executions found: device, type, title, line
 * span, times, config logs and ping targets. The TaskLog fixture sets the process identity
 * overrides to 4242 and "testhost" so records name a known host. Its scan builds a one-section
 * results document, points the archive at that parser and runs the section's scan to completion,
 * so a test can write more lines and scan again. Standalone tests cover the line helpers and the
 * name-based identifiers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "facility/logging/logging.hpp"
#include "facility/process/process.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"
#include "zolto/log/varno/varno.hpp"

namespace zolto::log::commands::parser::parsercore {

using namespace viewcore;
namespace {

using testing::DirArchive;
using testing::TempDir;
namespace logging = facility::logging;
namespace process = facility::process;

// A section log written by the real task-log handler for host "testhost",
// with raw device lines appended between records as a device would.
class TaskLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Set first so each record the handler writes names testhost, the host that scan passes as
        // exec_host; TearDown resets the overrides with an empty set.
        process::set_identity_overrides({[] { return 4242; }, [] { return std::string("testhost"); }});
        path_ = tmp.write("logs/task.log", "");
        handler_ = std::make_shared<zolto::log::varno::TaskLogHandler>(path_);
        logger_.setLevel(logging::DEBUG);
        // Without propagation the records go only to the task log handler, not to handlers on
        // parent loggers.
        logger_.setPropagate(false);
        logger_.addHandler(handler_);
    }
    void TearDown() override {
        logger_.removeHandler(handler_);
        handler_->close();
        process::set_identity_overrides({});
    }
    void rec(const std::string& message) { logger_.info(logging::Msg(message.c_str())); }
    // Written without the handler's prefix, as a device's own output would be; binary mode keeps
    // the line ending a single newline.
    void raw(const std::string& line) { std::ofstream(path_, std::ios::app | std::ios::binary) << line << "\n"; }
    std::int64_t size() const { return static_cast<std::int64_t>(std::filesystem::file_size(path_)); }
    std::vector<std::string> lines() const {
        std::ifstream in(path_, std::ios::binary);
        std::vector<std::string> out;
        // getline drops the newline, so it is put back to compare against the exact bytes the
        // parser returns.
        for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
        return out;
    }

    // Scans the window [start, start + size) of the log as one section.
    Executions scan(std::int64_t start = 0, std::int64_t window = -1, Value host = "testhost") {
        // exec_host is the host record lines must name; it is a Value so tests can pass null, a
        // number or empty text.
        Map meta{{"result_format", "yaml"}, {"exec_host", std::move(host)}};
        // With the default log_size of -1 the window runs to the end of the file.
        Map rec{{"section_id", "sec"}, {"log_file", "logs/task.log"}, {"log_start", start}, {"log_size", window}, {"id", "1"}};
        // A fresh parser on each call, so the section sees the current file contents; the archive
        // is pointed at it so the section can reach the document.
        parser_ = std::make_unique<BaseResultsParser>(archive);
        parser_->set_results(Map{{"meta", meta},
                                 {"scripts", List{Map{{"meta", Map{{"task_id", "t"}}}, {"sections", List{rec}}}}},
                                 {"summary", Map{}}});
        archive.set_results(parser_.get());
        // Kept as a member, since tests later call get_execution and all_executions on it.
        section_ = parser_->get_section("1");
        return run_until_complete(section_->child_execute());
    }

    TempDir tmp;
    DirArchive archive{tmp.path()};
    std::unique_ptr<BaseResultsParser> parser_;
    std::shared_ptr<LogSection> section_;

private:
    std::string path_;
    std::shared_ptr<zolto::log::varno::TaskLogHandler> handler_;
    logging::Logger& logger_ = logging::getLogger("zolto.tests.executions");
};

TEST_F(TaskLog, CommandExecution) {
    rec("+++ R1: executing command 'show version' +++");
    raw("Version 1.2");
    raw("Uptime 3 days");
    rec("next step");
    Executions found = scan();
    ASSERT_EQ(found.size(), 1u);
    const LogExecute& e = found[0];
    auto file = lines();
    EXPECT_EQ(e.device, "R1");
    EXPECT_EQ(e.execute_type, "execute");
    EXPECT_EQ(e.title, "show version");
    EXPECT_EQ(e.start_line, 0);
    EXPECT_EQ(e.end_line, 3);
    // The time of day of the banner and closing lines, read off the
    // lines' date-time field here rather than by the scanner's helper.
    auto time_of = [](const std::string& line) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, std::regex(R"(: \d{4}-\d\d-\d\dT(\d\d:\d\d:\d\d[.\d]*)(T|: ))")))
            << line;
        return m.size() > 1 ? std::optional<std::string>(m[1].str()) : std::nullopt;
    };
    // start_time comes from the banner line and stop_time from the closing record.
    EXPECT_EQ(e.start_time, time_of(file[0]));
    EXPECT_EQ(e.stop_time, time_of(file[3]));
    EXPECT_TRUE(std::regex_match(*e.start_time, std::regex(R"(\d\d:\d\d:\d\d)")));
    // An execute-type execution carries no logs text; its output is read through read_logs.
    EXPECT_FALSE(e.logs);
    EXPECT_EQ(e.parent_id, Value("sec"));
    // The identifier depends on the full log path and the start line, so it is stable across
    // scans.
    EXPECT_EQ(e.execute_id, execute_id_for((tmp.path() / "logs/task.log").string(), 0));
    std::vector<std::string> keys;
    Value json = e.to_json();
    for (const auto& [k, v] : json.as_map()) keys.push_back(k.str());
    // The JSON form has exactly these keys in this order; stop_time, logs, parent_id and the line
    // span are left out of it here.
    EXPECT_EQ(keys, (std::vector<std::string>{"execute_id", "title", "execute_type", "device", "start_time"}));

    Value page = run_until_complete(e.read_logs());
    // count takes in four lines, banner through closing record, but file_content holds only the
    // first three.
    EXPECT_EQ(page.at("count"), Value(4));
    EXPECT_EQ(page.at("file_content"), Value(file[0] + file[1] + file[2]));

    // Every read scans anew and gives the same identifiers.
    Executions again = scan();
    EXPECT_EQ(again[0].execute_id, e.execute_id);
    auto got = run_until_complete(section_->get_execution(e.execute_id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->title, "show version");
    // An identifier no execution has gives an empty result, not an error.
    EXPECT_FALSE(run_until_complete(section_->get_execution("00000000-0000-0000-0000-000000000000")));
    Value all = run_until_complete(section_->all_executions());
    EXPECT_EQ(all, Value(List{e.to_json()}));
}

TEST_F(TaskLog, BannerForms) {
    // "configure command" maps to the config type, the quoted text becomes the title, and the
    // "(console)" tag after the device is not part of the device name.
    rec("+++ R1 (console): configure command 'hostname R1' +++");
    rec("+++ R2: execute command 'show ip 'x'' +++");
    rec("+++ R3: something else +++");
    rec("closing");
    Executions found = scan();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].device, "R1");
    EXPECT_EQ(found[0].execute_type, "config");
    EXPECT_EQ(found[0].title, "hostname R1");
    // Two banners in a row: the first ends where the second starts.
    EXPECT_EQ(found[0].end_line, found[1].start_line);
    // Inner quotes stay in the title.
    EXPECT_EQ(found[1].title, "show ip 'x'");
    EXPECT_EQ(found[1].execute_type, "execute");
}

TEST_F(TaskLog, ConfigLogsAndTruncation) {
    struct Case {
        int raw_lines;
        bool truncated;
    } cases[] = {{9, false}, {10, true}, {0, false}};
    for (const auto& c : cases) {
        // Emptying the file restarts each case, so lines count from zero again.
        tmp.write("logs/task.log", "");
        rec("+++ R1: config +++");
        // Trailing spaces on each line show that only the end of the whole text is trimmed; inner
        // lines keep theirs, and truncated text is not trimmed at all.
        for (int i = 0; i < c.raw_lines; ++i) raw("conf line " + std::to_string(i) + "  ");
        rec("done");
        Executions found = scan();
        ASSERT_EQ(found.size(), 1u);
        auto file = lines();
        std::string want;
        if (c.truncated) {
            for (int i = 0; i < 10; ++i) want += file[static_cast<size_t>(i)];
            want += "(truncate)";
        } else {
            for (int i = 0; i <= c.raw_lines; ++i) want += file[static_cast<size_t>(i)];
            while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
        }
        EXPECT_EQ(found[0].logs, want) << c.raw_lines;
        // Config executions have no title.
        EXPECT_FALSE(found[0].title);
        EXPECT_EQ(found[0].to_json().at("logs"), Value(want));
    }
}

TEST_F(TaskLog, Pings) {
    rec("+++ R2: ping +++");
    raw("Sending 5 pings");
    raw("Target IP address: 10.1.1.1");
    raw("!!!!!");
    rec("+++ R2: ping +++");
    raw("no target here");
    rec("done");
    Executions found = scan();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].execute_type, "ping");
    // The ping title is the address after "Target IP address:"; once a title is found, logs stay
    // empty.
    EXPECT_EQ(found[0].title, "10.1.1.1");
    EXPECT_FALSE(found[0].logs);
    EXPECT_FALSE(found[1].title);
    // A ping with no address keeps its output as logs instead.
    ASSERT_TRUE(found[1].logs);
    EXPECT_NE(found[1].logs->find("no target here"), std::string::npos);
}

// Lines are stripped of white space as Unicode counts it, so a no-break or
// ideographic space at a line's end does not hide a banner or an address.
TEST_F(TaskLog, UnicodeWhiteSpaceAroundLines) {
    rec("+++ R2: ping +++");
    raw("Target IP address: 10.9.9.9\xC2\xA0");
    rec("+++ R1: config +++\xE3\x80\x80");
    raw("\xE2\x80\x83hostname R1\xE2\x80\xA9");
    rec("done");
    Executions found = scan();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].title, "10.9.9.9");
    EXPECT_EQ(found[1].execute_type, "config");
    auto file = lines();
    // In the logs the banner line keeps its trailing space and the raw line its leading one; only
    // the end of the whole text is trimmed.
    EXPECT_EQ(found[1].logs, file[2] + "\xE2\x80\x83hostname R1");
}

TEST_F(TaskLog, OpenAtTheEndIsDropped) {
    rec("before");
    rec("+++ R1: executing command 'a' +++");
    raw("output");
    // With no closing line after it the execution never ends, so it is not reported.
    EXPECT_TRUE(scan().empty());
}

TEST_F(TaskLog, RawLineWithHostAndFourSeparatorsCloses) {
    rec("+++ R1: executing command 'a' +++");
    raw("output");
    raw("device says: testhost: a: b: c");
    raw("more");
    Executions found = scan();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].end_line, 2);
}

TEST_F(TaskLog, RecordWithoutTagsOpensNothing) {
    // It has the record layout and the host but lacks the handler's tags, so its banner opens
    // nothing.
    raw("7: testhost: 2024-05-01T10:00:00: %SCRIPT-6-INFO: +++ R1: executing command 'show version' +++");
    raw("output");
    rec("done");
    EXPECT_TRUE(scan().empty());
}

// The window reads one line past its end, so the record line that starts
// the next section closes the last execution of this one.
TEST_F(TaskLog, WindowEndClosesLastExecution) {
    rec("previous section");
    std::int64_t start = size();
    rec("+++ R1: executing command 'a' +++");
    raw("output");
    std::int64_t end = size();
    rec("next section starts");
    raw("its own output");
    // The window holds just the banner and its output; the next section's first record lies past
    // its end.
    Executions found = scan(start, end - start);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].start_line, 0);
    EXPECT_EQ(found[0].end_line, 2);
    Value page = run_until_complete(found[0].read_logs());
    // count takes in the closing line; file_content stops before it.
    EXPECT_EQ(page.at("count"), Value(3));
    auto file = lines();
    EXPECT_EQ(page.at("file_content"), Value(file[1] + file[2]));
}

TEST_F(TaskLog, HostNotTextFindsNothing) {
    rec("+++ R1: executing command 'a' +++");
    rec("done");
    // A host that is not text gives no executions rather than an error.
    EXPECT_TRUE(scan(0, -1, nullptr).empty());
    EXPECT_TRUE(scan(0, -1, 5).empty());
    // An empty host makes every line of five parts a record line.
    EXPECT_EQ(scan(0, -1, "").size(), 1u);
}

TEST_F(TaskLog, Failures) {
    rec("x");
    archive.fail_extract = true;
    // A failing extract surfaces from the scan as FileNotFoundError.
    EXPECT_THROW(scan(), FileNotFoundError);
    archive.fail_extract = false;
    std::filesystem::remove(tmp.path() / "logs/task.log");
    // So does a log file removed after extraction.
    EXPECT_THROW(scan(), FileNotFoundError);
    // A section without a log file has nothing to open.
    Value rec = Map{{"id", "2"}, {"log_file", ""}};
    // Built directly, without a parser; the empty log_file leaves nothing to open.
    LogSection none(archive, rec, "testhost");
    EXPECT_THROW(run_until_complete(none.child_execute()), FileNotFoundError);
}

TEST(LineHelpers, Table) {
    DirArchive archive{"/w"};
    Value rec = Map{};
    LogSection s(archive, rec, "testhost");
    const std::string line = "7: testhost: 2024-05-01T10:00:05: %SCRIPT-6-INFO: %[pid=4242]: msg";
    EXPECT_TRUE(s._has_line_prefix(line));
    EXPECT_FALSE(s._has_line_prefix("7: otherhost: 2024-05-01T10:00:05: %SCRIPT-6-INFO: msg"));
    // The host and three separators alone do not make a record prefix.
    EXPECT_FALSE(s._has_line_prefix("testhost: a: b: c"));
    // _get_time takes the third ": "-separated part and returns the text after its first "T" up to
    // the next "T" or the end; fewer parts or no "T" give nothing.
    EXPECT_EQ(LogSection::_get_time(line), "10:00:05");
    EXPECT_EQ(LogSection::_get_time("a: b"), std::nullopt);
    EXPECT_EQ(LogSection::_get_time("a: b: no time here"), std::nullopt);
    EXPECT_EQ(LogSection::_get_time("a: b: xT1T2: rest"), "1");
}

TEST(Identifiers, NameBasedVersion3) {
    // Name-based version 3 identifiers, so the same path and line give the same result each time;
    // the second case has non-ASCII path bytes.
    EXPECT_EQ(execute_id_for("/w/logs/task.log", 0), "c9ad5ddf-69fc-315a-adbc-ddd7264b002e");
    EXPECT_EQ(execute_id_for("log\xC3\xA9.txt", 12), "01426315-e436-395c-aa32-2c4ee92013d3");
}

}  // namespace
}  // namespace zolto::log::commands::parser::parsercore
