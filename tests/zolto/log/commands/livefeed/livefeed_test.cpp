#include "zolto/log/commands/livefeed/livefeed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "facility/logging/logging.hpp"
#include "server/http_server.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/livefeed/live_testutil.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::log::commands::livefeed {

using namespace viewcore;
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tests::support::TempDir;
using tests::support::write_file;

// The live view with its replies captured instead of sent.
class CapturingLiveView : public LiveViewSIO {
public:
    using LiveViewSIO::LiveViewSIO;
    std::vector<std::pair<std::string, Value>> sent;
    std::vector<Value> sent_to(const std::string& sid) const {
        std::vector<Value> out;
        for (const auto& [to, m] : sent)
            if (to == sid) out.push_back(m);
        return out;
    }

protected:
    asio::awaitable<void> reply(const std::string& sid, Value message) override {
        sent.emplace_back(sid, std::move(message));
        co_return;
    }
};

using testing::quick_options;

class LiveViewTest : public ::testing::Test {
protected:
    TempDir scratch;
    fs::path root = scratch.path() / "run";
    asio::io_context ctx;
    // Shut down before the loop goes (members in reverse): no pool work of a
    // test resumes on a loop that is gone.
    viewcore::WorkerPool workers;
    std::unique_ptr<CapturingLiveView> view;

    void SetUp() override {
        fs::create_directory(root);
        write_file(root / "TaskLog.Task-1", "first\nsecond\n");
        view = std::make_unique<CapturingLiveView>(ctx.get_executor(), root, false, quick_options());
    }
    void TearDown() override {
        // A worker that handed a file read back may still be letting go of
        // the loop: keep the loop alive a moment longer.
        view.reset();
        ctx.restart();
        ctx.run_for(50ms);
    }

    // Starts a command as the Socket.IO layer would: in a task of its own.
    // `done` turns true when it has ended, `failure` holds what it threw.
    struct Running {
        bool done = false;
        std::string failure;
    };
    std::shared_ptr<Running> start(const std::string& sid, const std::string& json) {
        auto state = std::make_shared<Running>();
        asio::co_spawn(ctx, view->liveview(sid, parse_json(json)), [state](std::exception_ptr e) {
            state->done = true;
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                state->failure = ex.what();
            }
        });
        return state;
    }

    template <class Pred>
    bool run_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        return testing::run_until(ctx, pred, limit);
    }

    // Runs one command to its end and returns what it sent.
    std::vector<Value> command(const std::string& json, const std::string& sid = "A") {
        view->sent.clear();
        auto r = start(sid, json);
        EXPECT_TRUE(run_until([&] { return r->done; })) << json;
        EXPECT_EQ(r->failure, "") << json;
        return view->sent_to(sid);
    }
};

TEST(LiveViewSetUp, NothingWithoutRunInfoDirectory) {
    asio::io_context ctx;
    for (const auto& dir : {std::optional<fs::path>(), std::optional<fs::path>(fs::path())}) {
        LiveViewSIO plain(ctx.get_executor(), dir);
        EXPECT_FALSE(plain.sio);
        EXPECT_FALSE(plain.runinfo_handler);
        EXPECT_FALSE(plain.runinfo_dir);
    }
}

TEST(LiveViewSetUp, FrameworkLoggersTenAboveRoot) {
    asio::io_context ctx;
    auto& root = facility::logging::getLogger();
    const int before = root.level();
    for (int level : {facility::logging::WARNING, facility::logging::DEBUG}) {
        SCOPED_TRACE(level);
        root.setLevel(level);
        LiveViewSIO view(ctx.get_executor(), fs::path("runs/run1"), true);
        EXPECT_TRUE(view.sio);
        EXPECT_TRUE(view.keep_alive);
        EXPECT_EQ(view.runinfo_handler->socketpath, "runs/run1/reporter.sock");
        for (const char* name : {::server::LOGGER_NAME, ::server::socketio::LOGGER_NAME, ::server::socketio::TRANSPORT_LOGGER_NAME})
            EXPECT_EQ(facility::logging::getLogger(name).level(), level + 10) << name;
    }
    root.setLevel(before);
}

TEST_F(LiveViewTest, DispatcherRepliesVerbatim) {
    struct Case {
        const char* message;
        const char* reply;
    };
    const Case cases[] = {
        {R"({})", R"({"cmd": "error", "data": "No cmd provided."})"},
        {R"({"cmd": ""})", R"({"cmd": "error", "data": "No cmd provided."})"},
        {R"({"cmd": null})", R"({"cmd": "error", "data": "No cmd provided."})"},
        {R"({"cmd": 0})", R"({"cmd": "error", "data": "No cmd provided."})"},
        {R"({"cmd": "TaskLog"})", R"({"cmd": "error", "data": "cmd TaskLog is not supported."})"},
        {R"({"cmd": 5})", R"({"cmd": "error", "data": "cmd 5 is not supported."})"},
        // Never answered, whatever the data.
        {R"({"cmd": "stop_tailing"})", nullptr},
        {R"({"cmd": "stop_tailing", "data": "x"})", nullptr},
        {R"({"cmd": "stop_tailing", "data": {"event_name": "tasklog"}})", nullptr},
        {R"({"cmd": "stop_tailing", "data": {"event_name": "tasklog", "name": "never"}})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto sent = command(c.message);
        if (!c.reply) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_json(sent[0]), c.reply);
    }
}

// A message that is no map gets the reply of a failed command; the
// handler itself does not fail (the layer would log that on its own).
TEST_F(LiveViewTest, MessageThatIsNoMapGetsTheFailedCommandReply) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(["tasklog"])", "list"}, {R"("tasklog")", "text"}, {"5", "integer"}, {"null", "null"}, {"true", "boolean"}};
    for (const auto& [message, kind] : cases) {
        SCOPED_TRACE(message);
        const auto sent = command(message);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_json(sent[0]), std::string(R"({"cmd": "error", "received_cmd": null, "data": )") +
                                        R"("Encounter exception while handling cmd None. A liveview message must be a map, not )" +
                                        kind + R"("})");
    }
}

TEST_F(LiveViewTest, FailedCommandsGetTheErrorReplyAndNoTailStart) {
    write_file(scratch.path() / "outside", "secret\n");
    write_file(root / "empty", "");
    struct Case {
        const char* message;
        const char* cmd;
        const char* data_ends_with;  // after the fixed prefix and one blank
    };
    const Case cases[] = {
        {R"({"cmd": "section_log"})", "section_log", ""},
        {R"({"cmd": "section_log", "data": "x"})", "section_log", ""},
        {R"({"cmd": "section_log", "data": {"id": 11, "result": "passed", "stop_time": "t"}})", "section_log",
         "Logs file of section 11 is not provided."},
        {R"({"cmd": "section_log", "data": {"id": 11, "result": "running"}})", "section_log", ""},
        {R"({"cmd": "section_log", "data": {"id": 1, "log_file": "TaskLog.Task-1", "log_start": -1}})", "section_log", ""},
        // A live window starting past the end of its file holds nothing yet to show.
        {R"({"cmd": "section_log", "data": {"id": 1, "log_file": "TaskLog.Task-1", "log_start": 14, "result": "running"}})",
         "section_log", "start offset 14 lies beyond the end of the file (13 bytes)"},
        {R"({"cmd": "section_log", "data": {"id": 1, "log_file": "TaskLog.Task-1", "log_size": "5"}})", "section_log", ""},
        {R"({"cmd": "section_log", "data": {"id": 1, "log_file": "TaskLog.Task-1", "limit": 1.5}})", "section_log", ""},
        {R"({"cmd": "section_log", "data": {"id": 1, "log_file": "TaskLog.Task-1", "offset": true}})", "section_log", ""},
        {R"({"cmd": "section_log", "data": {"id": 1, "log_file": "../outside", "result": "passed", "stop_time": 1}})",
         "section_log", ""},
        {R"({"cmd": "tasklog", "data": "../outside"})", "tasklog", ""},
        {R"({"cmd": "tasklog", "data": "missing"})", "tasklog", ""},
        {R"({"cmd": "tasklog", "data": 7})", "tasklog", ""},
        {R"({"cmd": "readfile", "data": "/etc/passwd"})", "readfile", ""},
        {R"({"cmd": "files"})", "files", ""},
        {R"({"cmd": "get_testsuite"})", "get_testsuite", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto sent = command(c.message);
        ASSERT_EQ(sent.size(), 1u);
        const Map& reply = sent[0].as_map();
        EXPECT_EQ(reply.at("cmd"), Value("error"));
        EXPECT_EQ(reply.at("received_cmd"), Value(c.cmd));
        const std::string data(reply.at("data").as_string());
        const std::string prefix = std::string("Encounter exception while handling cmd ") + c.cmd + ". ";
        EXPECT_EQ(data.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(data.ends_with(c.data_ends_with)) << data;
    }
    EXPECT_EQ(view->follow_count(), 0u);
}

TEST_F(LiveViewTest, SectionReadOnceWholeAndPaged) {
    const std::string before = "before\n";
    const std::string window = "s1\ns2\ns3\ns4\n";
    write_file(root / "log", before + window + "after\n");
    const std::string section = R"("id": 11, "log_file": "log", "log_start": 7, "log_size": 12)";
    struct Case {
        std::string extra;
        const char* expected;
    };
    const Case cases[] = {
        {R"(, "result": "passed", "stop_time": "t")",
         R"({"cmd": "section_log", "section_id": "11", "status": "passed", "data": "s1\ns2\ns3\ns4\n"})"},
        {R"(, "result": "running", "stop_time": null, "limit": 2, "offset": 1)",
         R"({"cmd": "section_log", "section_id": "11", "status": "running", "data": "s2\ns3\n", "offset": 1, "limit": 2})"},
        {R"(, "result": "failed", "stop_time": "t", "offset": 3)",
         // A line window that ends exactly at a line end takes the next line too.
         R"({"cmd": "section_log", "section_id": "11", "status": "failed", "data": "s4\nafter\n", "offset": 3, "limit": 20})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const auto sent = command(R"({"cmd": "section_log", "data": {)" + section + c.extra + "}}");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_json(sent[0]), c.expected);
    }
}

TEST_F(LiveViewTest, SectionWindowNumbersCountFromTheEnd) {
    const std::string before = "before\n";
    write_file(root / "log", before + "s1\ns2\ns3\ns4\n" + "after\n");
    const std::string section = R"("id": 11, "log_file": "log", "log_start": 7, "result": "passed", "stop_time": "t")";
    struct Case {
        std::string extra;
        const char* data;
        const char* page;  // the offset and limit echoed, for a page
    };
    const Case cases[] = {
        // A size of zero or less reads to the end of the file.
        {R"(, "log_size": -1)", "s1\ns2\ns3\ns4\nafter\n", nullptr},
        {R"(, "log_size": 0)", "s1\ns2\ns3\ns4\nafter\n", nullptr},
        // Negative paging bounds count from the end of the window's lines.
        {R"(, "log_size": -1, "offset": -3, "limit": 2)", "s3\ns4\n", R"("offset": -3, "limit": 2)"},
        {R"(, "log_size": 12, "offset": 1, "limit": -3)", "s2\ns3\n", R"("offset": 1, "limit": -3)"},
        {R"(, "log_size": 12, "offset": -2)", "s4\nafter\n", R"("offset": -2, "limit": 20)"},
        {R"(, "log_size": -1, "offset": -2, "limit": 5)", "", R"("offset": -2, "limit": 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const auto sent = command(R"({"cmd": "section_log", "data": {)" + section + c.extra + "}}");
        ASSERT_EQ(sent.size(), 1u);
        std::string expected = R"({"cmd": "section_log", "section_id": "11", "status": "passed", "data": )" +
                               to_json(Value(c.data));
        if (c.page) expected += std::string(", ") + c.page;
        EXPECT_EQ(to_json(sent[0]), expected + "}");
    }
}

TEST_F(LiveViewTest, SectionStopWithSizeToTheEndGivesTheFinalAnswer) {
    write_file(root / "log", "setup\nstep one\n");
    auto r = start("A", R"({"cmd": "section_log", "data": {"id": 11, "log_file": "log", "log_start": 6, "result": "running"}})");
    ASSERT_TRUE(run_until([&] { return !view->sent.empty(); }));
    view->stop_section_follows(parse_json(R"({"event": "stop_section", "id": "11", "result": "passed", "log_start": 6, "log_size": -1})"));
    ASSERT_TRUE(run_until([&] { return r->done; }, 2000ms));
    EXPECT_EQ(r->failure, "");
    EXPECT_EQ(to_json(view->sent.back().second),
              R"({"cmd": "section_log", "section_id": "11", "status": "passed", "data": "step one\n"})");
}

TEST_F(LiveViewTest, SectionStoppedBeforeItsRequestIsAnsweredWithItsWindow) {
    write_file(root / "log", "setup\nstep one\nlater text\n");
    const std::string request =
        R"({"cmd": "section_log", "data": {"id": 11, "log_file": "log", "log_start": 6, "result": "running", "stop_time": null}})";
    // The reporter's stop came first, before any viewer followed the section.
    view->stop_section_follows(parse_json(R"({"event": "stop_section", "id": "11", "result": "passed", "log_start": 6, "log_size": 9})"));
    for (const char* sid : {"A", "B"}) {
        SCOPED_TRACE(sid);
        const auto sent = command(request, sid);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_json(sent[0]), R"({"cmd": "section_log", "section_id": "11", "status": "passed", "data": "step one\n"})");
        EXPECT_EQ(view->follow_count(), 0u);
    }
    // Another section is still followed live.
    auto other = start("A", R"({"cmd": "section_log", "data": {"id": 12, "log_file": "log", "log_start": 6, "result": "running"}})");
    ASSERT_TRUE(run_until([&] { return !view->sent_to("A").empty(); }));
    EXPECT_EQ(view->sent_to("A")[0].at("cmd"), Value("tail_start"));
    // A section the feed reports running again is followed live again.
    bool fed = false;
    asio::co_spawn(ctx, view->print_section(parse_json(R"({"event": "start_section", "id": 11, "result": "running"})")),
                   [&](std::exception_ptr) { fed = true; });
    ASSERT_TRUE(run_until([&] { return fed; }));
    view->sent.clear();
    auto again = start("B", request);
    ASSERT_TRUE(run_until([&] { return !view->sent_to("B").empty(); }));
    EXPECT_EQ(view->sent_to("B")[0].at("cmd"), Value("tail_start"));
    view->stop_all();
    ASSERT_TRUE(run_until([&] { return other->done && again->done; }, 2000ms));
}

TEST_F(LiveViewTest, FollowRecordsGoWhenTheirFollowsEnd) {
    // Follows that fail to start, long names that do not exist among them.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "missing-" + std::to_string(i) + "-" + std::string(1000, 'x');
        const auto sent = command(R"({"cmd": "readfile", "data": ")" + name + R"("})");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at("cmd"), Value("error"));
    }
    command(R"({"cmd": "tasklog", "data": "../outside"})");
    command(R"({"cmd": "section_log", "data": {"id": 5, "log_file": "missing", "result": "running"}})");
    EXPECT_TRUE(view->tailing_records.empty());

    // Follows that run, then end by their viewer's stop or its departure.
    auto stopped = start("A", R"({"cmd": "tasklog"})");
    auto left = start("B", R"({"cmd": "readfile"})");
    ASSERT_TRUE(run_until([&] { return view->sent_to("A").size() >= 2 && view->sent_to("B").size() >= 2; }));
    EXPECT_EQ(view->tailing_records.size(), 2u);
    command(R"({"cmd": "stop_tailing", "data": {"event_name": "tasklog", "name": "TaskLog.Task-1"}})", "A");
    view->disconnect("B");
    ASSERT_TRUE(run_until([&] { return stopped->done && left->done; }, 2000ms));
    EXPECT_TRUE(view->tailing_records.empty());
    EXPECT_EQ(view->follow_count(), 0u);
}

TEST_F(LiveViewTest, ErrorRepliesNameNoInternals) {
    // A reporter client whose socket is gone: the test-suite fetch fails to connect.
    view->reportclient = std::make_unique<zolto::reporter::ReportClient>(ctx.get_executor(), (root / "gone.sock").string());
    fs::create_directory(root / "dir");
    struct Case {
        const char* message;
        const char* data;  // after the fixed prefix
    };
    const Case cases[] = {
        {R"({"cmd": "tasklog", "data": "missing"})", "[Errno 2] No such file or directory: 'missing'"},
        {R"({"cmd": "section_log", "data": {"id": 3, "log_file": "sub/../missing", "result": "passed", "stop_time": 1}})",
         "[Errno 2] No such file or directory: 'missing'"},
        {R"({"cmd": "section_log", "data": {"id": 3, "log_file": "dir", "result": "passed", "stop_time": 1, "limit": 1}})",
         "[Errno 21] Is a directory: 'dir'"},
        {R"({"cmd": "get_testsuite"})", "[Errno 2] No such file or directory: 'gone.sock'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto sent = command(c.message);
        ASSERT_EQ(sent.size(), 1u);
        const std::string cmd(sent[0].at("received_cmd").as_string());
        EXPECT_EQ(sent[0].at("data"), Value("Encounter exception while handling cmd " + cmd + ". " + c.data));
    }
}

TEST_F(LiveViewTest, ErrorRepliesNameFilesRelativeToTheRunInfoDirectory) {
    // The run-info directory as the program may be given it: absolute,
    // absolute but not normal, and relative to the working directory.
    fs::create_directory(scratch.path() / "x");
    fs::create_directory(root / "sub");
    fs::create_symlink("loop", root / "loop");
    write_file(root / "long.log", std::string(20000, 'x') + "\n");
    // Lowered so that a page's failure names its file in a text of its own.
    struct PageBound {
        std::int64_t saved = settings::MAX_PAGE_BYTES;
        ~PageBound() { settings::MAX_PAGE_BYTES = saved; }
    } bound;
    settings::MAX_PAGE_BYTES = 8192;
    const std::string abs = root.string();
    const std::string forms[] = {abs, scratch.path().string() + "//./x/../run/",
                                 root.lexically_relative(fs::current_path()).string()};
    // A reporter to keep "files" going; its socket lies outside the directory.
    const std::string feed = (scratch.path() / "feed.sock").string();
    zolto::reporter::ReportServer reporter(ctx.get_executor(), feed, Value(Map{}));
    struct Case {
        bool gone;  // the directory no longer exists
        std::string message;
        const char* data;  // after the fixed prefix
    };
    const Case cases[] = {
        {false, R"({"cmd": "readfile", "data": "."})", "[Errno 21] Is a directory: '.'"},
        {false, R"({"cmd": "readfile", "data": "sub/"})", "[Errno 21] Is a directory: 'sub'"},
        {false, R"({"cmd": "tasklog", "data": "missing"})", "[Errno 2] No such file or directory: 'missing'"},
        {false, R"({"cmd": "readfile", "data": ")" + abs + R"(/sub/../missing"})",
         "[Errno 2] No such file or directory: 'missing'"},
        // Not a file error: the refusal echoes the name given, below the directory's absolute form.
        {false, R"({"cmd": "readfile", "data": ")" + abs + R"(/../outside"})",
         "Refused path outside the directory: '../outside'"},
        {false, R"({"cmd": "readfile", "data": "TaskLog.Task-1/x"})", "[Errno 20] Not a directory: 'TaskLog.Task-1/x'"},
        {false, R"({"cmd": "tasklog", "data": "loop"})", "[Errno 40] Too many levels of symbolic links: 'loop'"},
        {false, R"({"cmd": "section_log", "data": {"id": 3, "log_file": ".", "result": "passed", "stop_time": 1}})",
         "[Errno 21] Is a directory: '.'"},
        {false, R"({"cmd": "section_log", "data": {"id": 3, "log_file": "sub", "result": "passed", "stop_time": 1, "limit": 1}})",
         "[Errno 21] Is a directory: 'sub'"},
        {false, R"({"cmd": "tasklog", "data": "long.log"})",
         "a line of long.log exceeds the bound of 8192 bytes for one log page; ask for a smaller page"},
        {true, R"({"cmd": "files"})", "[Errno 2] No such file or directory: '.'"},
        {true, R"({"cmd": "readfile"})", "[Errno 2] No such file or directory: 'TaskLog.Task-1'"},
    };
    const fs::path gone = scratch.path() / "gone";
    for (const std::string& form : forms) {
        for (const Case& c : cases) {
            std::string dir = form;
            if (c.gone) dir.replace(dir.rfind("run"), 3, "gone");
            SCOPED_TRACE(dir + " " + c.message);
            view = std::make_unique<CapturingLiveView>(ctx.get_executor(), fs::path(dir), false, quick_options());
            view->reportclient = std::make_unique<zolto::reporter::ReportClient>(ctx.get_executor(), feed);
            view->reportclient->connect();
            const auto sent = command(c.message);
            ASSERT_EQ(sent.size(), 1u);
            const std::string data(sent[0].at("data").as_string());
            const std::string cmd(sent[0].at("received_cmd").as_string());
            EXPECT_EQ(data, "Encounter exception while handling cmd " + cmd + ". " + c.data);
            EXPECT_EQ(data.find(c.gone ? gone.string() : abs), std::string::npos);
            EXPECT_EQ(data.find(dir), std::string::npos);
        }
    }
}

TEST_F(LiveViewTest, RecordsOnePerKeysAndStopMarks) {
    auto first = view->_start_tailing("A", "f", "tasklog");
    EXPECT_EQ(view->_check_stop("A", "f", "tasklog"), nullptr);
    EXPECT_EQ(view->_check_stop("A", "g", "readfile"), nullptr);
    EXPECT_TRUE(view->tailing_records.find("readfile") == view->tailing_records.end());  // nothing created

    auto second = view->_start_tailing("A", "f", "tasklog");
    EXPECT_TRUE(first->stop_tailing);
    EXPECT_TRUE(first->replaced);
    EXPECT_FALSE(second->stop_tailing);

    second->stop_tailing = true;
    EXPECT_EQ(view->_check_stop("A", "f", "tasklog"), second);
    EXPECT_EQ(view->_check_stop("A", "f", "tasklog"), nullptr);  // removed

    // The reporter's stop reaches follows registered under the id's text form.
    auto a = view->_start_tailing("A", "11", "section_log");
    auto b = view->_start_tailing("B", "11", "section_log");
    auto other = view->_start_tailing("A", "12", "section_log");
    const Value parsed = parse_json(R"({"event": "stop_section", "id": 11, "result": "passed"})");
    view->stop_section_follows(parsed);
    for (const auto& r : {a, b}) {
        EXPECT_TRUE(r->stop_tailing);
        EXPECT_EQ(r->data, std::optional<Value>(parsed));
    }
    EXPECT_FALSE(other->stop_tailing);
}

// --- live follows with the real tail ------------------------------------------

TEST_F(LiveViewTest, TaskLogFollowStartsThenChunksAndStopsAtOnce) {
    auto r = start("A", R"({"cmd": "tasklog"})");
    ASSERT_TRUE(run_until([&] { return view->sent.size() >= 2; }));
    EXPECT_EQ(to_json(view->sent[0].second),
              R"({"cmd": "tail_start", "data": {"start_line": 0, "start_bytes": 0, "section_start_bytes": 0}, "filename": "TaskLog.Task-1"})");
    EXPECT_EQ(to_json(view->sent[1].second), R"({"cmd": "tasklog", "data": "first\nsecond\n", "task_name": "TaskLog.Task-1"})");
    EXPECT_EQ(view->follow_count(), 1u);

    // Another viewer's stop does nothing.
    EXPECT_TRUE(command(R"({"cmd": "stop_tailing", "data": {"event_name": "tasklog", "name": "TaskLog.Task-1"}})", "B").empty());
    run_until([] { return false; }, 200ms);
    EXPECT_FALSE(r->done);

    // The owner's stop ends a follow of a quiet file at once; nothing more is sent.
    view->sent.clear();
    auto stop = start("A", R"({"cmd": "stop_tailing", "data": {"event_name": "tasklog", "name": "TaskLog.Task-1"}})");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return r->done && stop->done; }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(r->failure, "");
    EXPECT_TRUE(view->sent.empty());
    EXPECT_EQ(view->follow_count(), 0u);
}

TEST_F(LiveViewTest, SecondFollowUnderTheSameKeysEndsTheFirst) {
    auto first = start("A", R"({"cmd": "readfile"})");
    ASSERT_TRUE(run_until([&] { return view->sent.size() >= 2; }));
    auto second = start("A", R"({"cmd": "readfile"})");
    ASSERT_TRUE(run_until([&] { return first->done; }, 1000ms));
    EXPECT_FALSE(second->done);
    EXPECT_EQ(view->follow_count(), 1u);
    view->disconnect("A");
    ASSERT_TRUE(run_until([&] { return second->done; }, 1000ms));
    EXPECT_EQ(view->follow_count(), 0u);
    EXPECT_TRUE(view->tailing_records["readfile"]["TaskLog.Task-1"].empty());
}

TEST_F(LiveViewTest, SectionStopEndsTheFollowWithTheStoppingWindow) {
    const std::string head = "setup line\n";
    write_file(root / "log", head + "step one\n");
    // A section that has just started: its window holds no line yet.
    auto r = start("A", R"({"cmd": "section_log", "data": {"id": 11, "log_file": "log", "log_start": )" +
                            std::to_string(head.size() + 9) + R"(, "result": "running", "stop_time": null}})");
    ASSERT_TRUE(run_until([&] { return !view->sent.empty(); }));
    EXPECT_EQ(to_json(view->sent[0].second.at("data")),
              R"({"start_line": 0, "start_bytes": 20, "section_start_bytes": 20})");
    {
        std::ofstream out(root / "log", std::ios::app);
        out << "step two\n";
    }
    ASSERT_TRUE(run_until([&] { return view->sent.size() >= 2; }));
    // tail starts one byte before the window: the newline ending the line before.
    EXPECT_EQ(to_json(view->sent[1].second),
              R"({"cmd": "section_log", "data": "\nstep two\n", "section_id": "11", "status": "running"})");

    view->stop_section_follows(parse_json(R"({"event": "stop_section", "id": "11", "result": "passed", "log_start": 11, "log_size": 9})"));
    ASSERT_TRUE(run_until([&] { return r->done; }, 1000ms));
    EXPECT_EQ(r->failure, "");
    ASSERT_EQ(view->sent.size(), 3u);
    EXPECT_EQ(to_json(view->sent[2].second), R"({"cmd": "section_log", "section_id": "11", "status": "passed", "data": "step one\n"})");
}

TEST_F(LiveViewTest, FollowCapsGiveTheErrorReply) {
    LiveOptions capped = quick_options();
    capped.max_follows_per_viewer = 1;
    capped.max_follows = 2;
    view = std::make_unique<CapturingLiveView>(ctx.get_executor(), root, false, capped);
    write_file(root / "other", "x\n");
    auto a = start("A", R"({"cmd": "tasklog"})");
    ASSERT_TRUE(run_until([&] { return view->sent.size() >= 2; }));
    const auto refused = command(R"({"cmd": "readfile", "data": "other"})", "A");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].at("cmd"), Value("error"));
    auto b = start("B", R"({"cmd": "tasklog"})");
    ASSERT_TRUE(run_until([&] { return view->sent_to("B").size() >= 2; }));
    const auto all = command(R"({"cmd": "tasklog"})", "C");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].at("data").as_string().ends_with("Too many live follows (at most 2).")) << to_json(all[0]);
    view->stop_all();
    ASSERT_TRUE(run_until([&] { return a->done && b->done; }, 1000ms));
}

// A viewer still joined when the live view goes is disconnected (by the
// Socket.IO server's end) while what disconnect() uses is still there; the
// sanitizers see a use after free otherwise.
TEST(LiveViewTeardown, ViewerJoinedAtTheEndLeavesBeforeTheMembersGo) {
    TempDir scratch;
    const fs::path root = scratch.path() / "run";
    fs::create_directory(root);
    asio::io_context ctx{1};
    ::server::HttpServer http{ctx};
    auto view = std::make_unique<LiveViewSIO>(ctx.get_executor(), root, false, quick_options());
    view->attach(http);
    const unsigned short port = http.listen(asio::ip::make_address("127.0.0.1"), 0).port();
    std::thread loop([&ctx] { ctx.run(); });
    auto on_loop = [&ctx](auto fn) { return asio::post(ctx, asio::use_future(std::move(fn))).get(); };

    const auto open = zolto::test::http_request(port, "/socket.io/?EIO=4&transport=polling");
    EXPECT_EQ(open.status, 200u) << open.body;
    if (open.status == 200) {
        const std::string sid = boost::json::parse(open.body.substr(1)).at("sid").as_string().c_str();
        const auto joined = zolto::test::http_request(port, "/socket.io/?EIO=4&transport=polling&sid=" + sid,
                                                      zolto::test::http::verb::post, {}, "40/liveview,");
        EXPECT_EQ(joined.status, 200u);
        EXPECT_EQ(on_loop([&view] { return view->sio->client_count(NAMESPACE); }), 1u);
    }
    on_loop([&view] {
        view.reset();
        return 0;
    });
    on_loop([&] {
        http.stop();
        ctx.stop();
        return 0;
    });
    loop.join();
}

// --- the per-viewer cap of running commands, over real long-polling requests ---

// The live view that counts the "tail_start" replies handed to the
// Socket.IO layer: a follow past that point has its tail start and waits
// only on the layer.
class TailStartCountingView : public LiveViewSIO {
public:
    using LiveViewSIO::LiveViewSIO;
    int tail_starts = 0;

protected:
    asio::awaitable<void> reply(const std::string& sid, Value message) override {
        if (message.at("cmd") == Value("tail_start")) ++tail_starts;
        co_await LiveViewSIO::reply(sid, std::move(message));
    }
};

class LiveViewCapTest : public ::testing::Test {
protected:
    static constexpr std::size_t cap = 3;
    void SetUp() override {
        fs::create_directory(root);
        write_file(root / "TaskLog.Task-1", "first\nsecond\n");
        LiveOptions options = quick_options();
        options.socketio.max_tasks_per_client = cap;
        // A poll with nothing to take returns at the next ping: no test waits long for a reply that never comes.
        options.socketio.ping_interval = 300ms;
        options.socketio.ping_timeout = 60s;
        view = std::make_unique<TailStartCountingView>(ioc.get_executor(), root, false, options);
        http = std::make_unique<::server::HttpServer>(ioc);
        view->attach(*http);
        port = http->listen(asio::ip::make_address("127.0.0.1"), 0).port();
        loop = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        asio::post(ioc, [this] { asio::co_spawn(ioc, http->cleanup(), [this](std::exception_ptr) { ioc.stop(); }); });
        loop.join();
        http.reset();
        view.reset();
        ioc.restart();
        ioc.run_for(50ms);
    }
    template <class F>
    std::invoke_result_t<F&> on_loop(F fn) {
        return asio::post(ioc, asio::use_future(std::move(fn))).get();
    }
    template <class Pred>
    bool wait_on_loop(Pred pred) {
        for (int i = 0; i < 300; ++i) {
            if (on_loop(pred)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A polling session joined to "/liveview" that at once sends the
    // commands given, in the same request body.
    std::string join(const std::vector<std::string>& commands) {
        const auto open = zolto::test::http_request(port, "/socket.io/?EIO=4&transport=polling");
        EXPECT_EQ(open.status, 200u) << open.body;
        const std::string sid = boost::json::parse(open.body.substr(1)).at("sid").as_string().c_str();
        std::string body = "40/liveview,";
        for (const std::string& c : commands) body += "\x1e" "42/liveview,[\"liveview\"," + c + "]";
        post(sid, body);
        return sid;
    }
    void post(const std::string& sid, const std::string& body) {
        const auto r = zolto::test::http_request(port, "/socket.io/?EIO=4&transport=polling&sid=" + sid,
                                                 zolto::test::http::verb::post, {}, body);
        EXPECT_EQ(r.status, 200u) << r.body;
    }
    // Polls until what arrived holds `text` (or about three seconds have
    // passed), answering the pings that come meanwhile.
    std::string poll_for(const std::string& sid, const std::string& text) {
        std::string all;
        for (int i = 0; i < 10 && all.find(text) == std::string::npos; ++i) {
            const std::string body = zolto::test::http_request(port, "/socket.io/?EIO=4&transport=polling&sid=" + sid).body;
            all += body;
            std::size_t pos = 0;
            for (std::size_t end; pos <= body.size(); pos = end + 1) {
                end = std::min(body.find('\x1e', pos), body.size());
                if (body.compare(pos, end - pos, "2") == 0) post(sid, "3");
            }
        }
        return all;
    }

    TempDir scratch;
    fs::path root = scratch.path() / "run";
    asio::io_context ioc{1};
    std::unique_ptr<TailStartCountingView> view;
    std::unique_ptr<::server::HttpServer> http;
    std::thread loop;
    unsigned short port = 0;
};

// The viewer's connect handler (its reply not yet polled) and two follows
// hold the cap; what comes next finds no free slot.
TEST_F(LiveViewCapTest, CommandPastTheCapGetsTheErrorReplyAndStopsStillStop) {
    const std::string sid = join({R"({"cmd": "tasklog"})", R"({"cmd": "readfile"})"});
    ASSERT_TRUE(wait_on_loop([this] { return view->tail_starts == 2; }));
    post(sid, "42/liveview,[\"liveview\",{\"cmd\":\"get_testsuite\"}]\x1e"
              "42/liveview,[\"liveview\",{\"cmd\":\"stop_tailing\",\"data\":{\"event_name\":\"tasklog\",\"name\":\"TaskLog.Task-1\"}}]");
    const std::string got = poll_for(sid, "Too many");
    // The stopped follow ends once its "tail_start" is off its queue.
    EXPECT_TRUE(wait_on_loop([this] { return view->follow_count() == 1; }));
    EXPECT_NE(got.find(R"("received_cmd": "get_testsuite", "data": "Encounter exception while handling cmd get_testsuite. )"
                       R"(Too many commands of this viewer are running (at most 3).")"),
              std::string::npos)
        << got;
}

TEST_F(LiveViewCapTest, DisconnectRequestPastTheCapDisconnects) {
    const std::string sid = join({R"({"cmd": "tasklog"})", R"({"cmd": "readfile"})"});
    ASSERT_TRUE(wait_on_loop([this] { return view->tail_starts == 2; }));
    post(sid, "42/liveview,[\"disconnect_request\"]");
    EXPECT_TRUE(wait_on_loop([this] { return view->sio->client_count(NAMESPACE) == 0 && view->follow_count() == 0; }));
}

}  // namespace
}  // namespace zolto::log::commands::livefeed
