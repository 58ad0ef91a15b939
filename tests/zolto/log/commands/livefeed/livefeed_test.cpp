#include "zolto/log/commands/livefeed/livefeed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>

#include "facility/logging/logging.hpp"
#include "server/http_server.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/livefeed/live_testutil.hpp"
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
    asio::awaitable<void> reply(const std::string& sid, const Value& message) override {
        sent.emplace_back(sid, message);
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

TEST_F(LiveViewTest, MessageThatIsNoMapFailsBeforeAnyReply) {
    auto r = start("A", R"(["tasklog"])");
    ASSERT_TRUE(run_until([&] { return r->done; }));
    EXPECT_NE(r->failure, "");
    EXPECT_TRUE(view->sent.empty());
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

}  // namespace
}  // namespace zolto::log::commands::livefeed
