// The live view's reporter side against a real reporter on a Unix socket:
// the section feed, section stops, the run end with and without the
// run's archive, the feed's failures, "files" and "get_testsuite".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/capture.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "tests/zolto/log/commands/livefeed/live_testutil.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/livefeed/livefeed.hpp"

namespace zolto::log::commands::livefeed {

using namespace viewcore;
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tests::support::TempDir;
using tests::support::write_file;

// Broadcasts and replies captured, in the order sent, as "event to: json".
class FeedView : public LiveViewSIO {
public:
    using LiveViewSIO::LiveViewSIO;
    // Every broadcast and reply the view made, in the order it made them; tests index into it and
    // sometimes clear it between phases.
    std::vector<std::string> sent;
    // Each entry begins with its event name or "reply <sid>", so a prefix such as "terminate"
    // counts the terminate broadcasts, and a longer prefix counts one viewer's replies of a given
    // shape.
    std::size_t count(const std::string& prefix) const {
        return std::count_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.starts_with(prefix); });
    }

protected:
    // Records the broadcast instead of sending it; "*" marks an event meant for all viewers. It
    // completes at once, so entries keep the exact order the view issued them in.
    asio::awaitable<void> broadcast(const std::string& event, const Value& data) override {
        sent.push_back(event + " *: " + to_json(data));
        co_return;
    }
    // Records the reply with the viewer's session id, so the tests can tell which viewer each
    // answer went to.
    asio::awaitable<void> reply(const std::string& sid, Value message) override {
        sent.push_back("reply " + sid + ": " + to_json(message));
        co_return;
    }
};

// Builds a section record as the reporter would publish it. A stop_section gets result "passed"
// and a stop_time, and any other event gets "running" and null. log_start 0 with log_size 6 covers
// "line1\n", the first 6 bytes of the 12-byte task log.
Value section(const std::string& event, int id) {
    return Value(Map{{"event", event}, {"id", static_cast<std::int64_t>(id)}, {"log_file", "TaskLog.Task-1"},
                     {"log_start", 0}, {"log_size", 6}, {"result", event == "stop_section" ? "passed" : "running"},
                     {"stop_time", event == "stop_section" ? Value("t") : Value()}});
}
// The record that ends the run; the view treats it as the run end.
Value suite_end() { return Value(Map{{"event", "stop_testsuite"}, {"id", "suite"}}); }

class ReporterFeedTest : public ::testing::Test {
protected:
    // Holds the run-info directory at scratch/runs/run1; the archive search looks below
    // scratch/archive.
    TempDir scratch;
    fs::path runinfo = scratch.path() / "runs" / "run1";
    // Nothing runs on this loop unless a test drives it, through run_until, start_up or run_for.
    asio::io_context ctx;
    // Shut down before the loop goes (members in reverse): no pool work of a
    // test resumes on a loop that is gone.
    viewcore::WorkerPool workers;
    // Tests reset it to play a job that has ended: its socket closes and the feed stops.
    std::unique_ptr<zolto::reporter::ReportServer> reporter;
    std::unique_ptr<FeedView> view;
    // The archive paths passed to add_archive, in call order. Its size gives the result id.
    std::vector<fs::path> indexed;
    // Set before the run end to make add_archive throw, as a failed indexing would.
    bool index_fails = false;

    void SetUp() override {
        // The task log is "line1\nline2\n", 12 bytes, which the section records and the
        // section_log answers point into.
        fs::create_directories(runinfo);
        write_file(runinfo / "TaskLog.Task-1", "line1\nline2\n");
    }
    void TearDown() override {
        // The view goes before the reporter, and the loop then runs briefly after a restart. Any
        // completions these destructions post therefore still run while the loop and the pool
        // exist. restart is needed because an earlier run may have left the loop stopped.
        view.reset();
        reporter.reset();
        ctx.restart();
        ctx.run_for(50ms);
    }
    void serve() {
        // Listens on runinfo/reporter.sock and serves a one-section suite; that suite is what
        // get_testsuite answers with.
        reporter = std::make_unique<zolto::reporter::ReportServer>(
            ctx.get_executor(), (runinfo / "reporter.sock").string(), parse_json(R"({"sections": [{"id": "1"}]})"));
    }
    // keep_alive decides whether the run end searches for the run's archive. The tests with false
    // expect no call to add_archive.
    void make_view(bool keep_alive) {
        view = std::make_unique<FeedView>(ctx.get_executor(), runinfo, keep_alive, testing::quick_options());
        // The indexing hook records each zip and returns "LOG000000" followed by the count. The
        // first call therefore gives "LOG0000001".
        view->add_archive = [this](const fs::path& zip) -> std::string {
            if (index_fails) throw Error("bad zip");
            indexed.push_back(zip);
            return "LOG000000" + std::to_string(indexed.size());
        };
    }
    template <class Pred>
    bool run_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        // True once pred holds, false if the limit passed first.
        return testing::run_until(ctx, pred, limit);
    }
    // The start-up hook, run to its end; its failure text or "".
    std::string start_up() {
        std::string failure;
        bool done = false;
        // The handler captures locals by reference and only marks completion. Any exception is
        // rethrown so that its what() becomes the returned failure text.
        asio::co_spawn(ctx, view->connect_and_subscribe(), [&](std::exception_ptr e) {
            done = true;
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure = ex.what();
            }
        });
        EXPECT_TRUE(run_until([&] { return done; }, 120s));  // its fetch of a big suite is slow under the sanitizers
        return failure;
    }
    bool subscribed() {
        // Start-up finishing is not enough for the tests: the reporter must also report a
        // subscriber before a record is published, or the record could be missed.
        return run_until([&] { return reporter->subscriber_count() > 0; });
    }
    // A reporter, a live view of it started up and subscribed.
    void follow_run(bool keep_alive) {
        // The ASSERTs inside return only from this helper, which is why every caller wraps it in
        // ASSERT_NO_FATAL_FAILURE.
        serve();
        make_view(keep_alive);
        ASSERT_EQ(start_up(), "");
        ASSERT_TRUE(subscribed());
    }
};

TEST_F(ReporterFeedTest, SectionsBroadcastInOrderThenTerminateWithoutKeepAlive) {
    // Captures INFO messages of the live view's logger; without keep-alive none are expected.
    tests::support::LoggerCapture log(LOGGER_NAME, facility::logging::INFO);
    ASSERT_NO_FATAL_FAILURE(follow_run(false));
    reporter->publish(section("start_section", 1));
    reporter->publish(section("stop_section", 1));
    reporter->publish(suite_end());
    ASSERT_TRUE(run_until([&] { return view->count("terminate") > 0; }));
    // Three published records give exactly three liveview broadcasts, then a single terminate.
    ASSERT_EQ(view->sent.size(), 4u);
    // The integer id 1 arrives at the viewers as the text "1".
    EXPECT_EQ(view->sent[0],
              R"(liveview *: {"cmd": "section", "data": {"event": "start_section", "id": "1", "log_file": "TaskLog.Task-1", "log_start": 0, "log_size": 6, "result": "running", "stop_time": null}})");
    // Only the prefix is compared, since result and stop_time differ for a stop.
    EXPECT_TRUE(view->sent[1].starts_with(R"(liveview *: {"cmd": "section", "data": {"event": "stop_section", "id": "1")"));
    EXPECT_EQ(view->sent[2], R"(liveview *: {"cmd": "section", "data": {"event": "stop_testsuite", "id": "suite"}})");
    EXPECT_EQ(view->sent[3], "terminate *: {}");
    EXPECT_FALSE(view->reportclient->connected());
    EXPECT_FALSE(view->res_uuid);
    // Without keep-alive nothing is searched or indexed, and terminate carries no result_id.
    EXPECT_TRUE(indexed.empty());  // no search without keep-alive
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(ReporterFeedTest, RunEndWithKeepAliveFindsOnlyThisRunsZip) {
    struct Case {
        const char* name;
        std::vector<const char*> zips;  // below <scratch>/archive
        const char* found;              // relative to it; null: none
    };
    // Only a file named exactly run1.zip, at any depth, is taken. "run1.zip/inner" makes run1.zip
    // a directory, which does not count. Neither do a ".part" suffix or a longer name.
    const Case cases[] = {
        {"direct", {"run1.zip"}, "run1.zip"},
        {"two levels down", {"a/b/run1.zip"}, "a/b/run1.zip"},
        {"other runs only", {"run2.zip", "run1.zip.part", "xrun1.zip", "run1.zip/inner"}, nullptr},
        // A name is compared as it stands, not as a pattern.
        {"pattern-like name", {"run?.zip", "run[1].zip"}, nullptr},
        {"no archive directory", {}, nullptr},
    };
    // Each case gets a fresh reporter and view, reset at its end so the next case can serve the
    // same socket path again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's zips; the case with no zips then has no archive directory at
        // all.
        fs::remove_all(scratch.path() / "archive");
        for (const char* z : c.zips) write_file(scratch.path() / "archive" / z, "zip");
        // Cleared so that a found archive yields LOG0000001 in every case.
        indexed.clear();
        tests::support::LoggerCapture log(LOGGER_NAME, facility::logging::INFO);
        ASSERT_NO_FATAL_FAILURE(follow_run(true));
        reporter->publish(suite_end());
        ASSERT_TRUE(run_until([&] { return view->count("terminate") > 0; }));
        if (c.found) {
            ASSERT_EQ(indexed.size(), 1u);
            EXPECT_EQ(indexed[0], scratch.path() / "archive" / c.found);
            EXPECT_EQ(view->res_uuid, "LOG0000001");
            EXPECT_EQ(view->sent.back(), R"(terminate *: {"result_id": "LOG0000001"})");
            const std::string path = indexed[0].string();
            // A found archive logs its path, the generated-archive line and the result id, in that
            // order.
            EXPECT_EQ(log.messages(), (std::vector<std::string>{path, "New archive generated at: " + path,
                                                                "Result id is LOG0000001"}));
        } else {
            // When nothing is found the search logs "None" and terminate carries no result_id.
            EXPECT_EQ(log.messages(), std::vector<std::string>{"None"});
            EXPECT_TRUE(indexed.empty());
            EXPECT_FALSE(view->res_uuid);
            EXPECT_EQ(view->sent.back(), "terminate *: {}");
        }
        EXPECT_FALSE(view->reportclient->connected());
        view.reset();
        reporter.reset();
    }
}

// The zip is written only after the run end's broadcast, so the first search finds nothing. The
// view keeps searching and still ends with the result id.
TEST_F(ReporterFeedTest, ZipAppearingLateIsFoundOnALaterTry) {
    ASSERT_NO_FATAL_FAILURE(follow_run(true));
    reporter->publish(suite_end());
    ASSERT_TRUE(run_until([&] { return view->count("liveview") > 0; }));
    write_file(scratch.path() / "archive" / "run1.zip", "zip");
    ASSERT_TRUE(run_until([&] { return view->count("terminate") > 0; }));
    EXPECT_EQ(view->sent.back(), R"(terminate *: {"result_id": "LOG0000001"})");
}

TEST_F(ReporterFeedTest, FailedIndexingStillTerminatesAndCloses) {
    write_file(scratch.path() / "archive" / "run1.zip", "zip");
    // Indexing throws, yet the view still terminates without a result_id and closes its client.
    index_fails = true;
    ASSERT_NO_FATAL_FAILURE(follow_run(true));
    reporter->publish(suite_end());
    ASSERT_TRUE(run_until([&] { return view->count("terminate") > 0; }));
    EXPECT_EQ(view->sent.back(), "terminate *: {}");
    EXPECT_FALSE(view->res_uuid);
    EXPECT_FALSE(view->reportclient->connected());
}

TEST_F(ReporterFeedTest, SectionStopEndsEveryViewersFollowWithItsFinalAnswer) {
    ASSERT_NO_FATAL_FAILURE(follow_run(false));
    // Each flag is shared with its completion handler and set when that viewer's liveview
    // coroutine ends.
    std::vector<std::shared_ptr<bool>> done;
    for (const char* sid : {"A", "B"}) {
        auto flag = std::make_shared<bool>(false);
        done.push_back(flag);
        asio::co_spawn(ctx,
                       view->liveview(sid, parse_json(R"({"cmd": "section_log", "data": {"id": 7, "log_file": "TaskLog.Task-1", "log_start": 0, "result": "running", "stop_time": null}})")),
                       [flag](std::exception_ptr) { *flag = true; });
    }
    // Both follows must be registered and have had their first replies before the stop is
    // published.
    ASSERT_TRUE(run_until([&] { return view->follow_count() == 2 && view->count("reply") >= 2; }));
    // The stop for section 7 carries log_size 6, so each final answer reads bytes 0 to 6,
    // "line1\n", with status "passed".
    reporter->publish(section("stop_section", 7));
    ASSERT_TRUE(run_until([&] { return *done[0] && *done[1]; }));
    for (const char* sid : {"A", "B"}) {
        SCOPED_TRACE(sid);
        EXPECT_EQ(view->count(std::string("reply ") + sid + R"(: {"cmd": "section_log", "section_id": "7", "status": "passed", "data": "line1\n"})"), 1u);
    }
    // The broadcast went out before the follows were marked.
    const auto broadcast = std::find_if(view->sent.begin(), view->sent.end(), [](const std::string& s) { return s.starts_with("liveview *"); });
    // The first reply carrying "passed" is a follow's final answer.
    const auto first_answer = std::find_if(view->sent.begin(), view->sent.end(), [](const std::string& s) { return s.find("\"passed\"") != std::string::npos && s.starts_with("reply"); });
    EXPECT_LT(broadcast - view->sent.begin(), first_answer - view->sent.begin());
    // Both follows are removed once answered.
    EXPECT_EQ(view->follow_count(), 0u);
}

TEST_F(ReporterFeedTest, FeedThatEndsEarlyTellsTheViewers) {
    ASSERT_NO_FATAL_FAILURE(follow_run(false));
    // A record the live view cannot use is skipped; the feed goes on.
    reporter->publish(parse_json(R"({"id": 3})"));
    reporter->publish(parse_json(R"({"event": "stop_section"})"));
    reporter->publish(section("start_section", 2));
    ASSERT_TRUE(run_until([&] { return view->count("liveview") >= 2; }));
    // With the reporter gone the feed ends without a stop_testsuite. The view still broadcasts
    // terminate with empty data and disconnects.
    reporter.reset();  // the job dies
    ASSERT_TRUE(run_until([&] { return view->count("terminate") > 0; }));
    EXPECT_EQ(view->sent.back(), "terminate *: {}");
    // The last broadcast before terminate is the start_section for id 2, published after the
    // unusable records.
    EXPECT_TRUE(view->sent[view->sent.size() - 2].find(R"("event": "start_section", "id": "2")") != std::string::npos);
    EXPECT_FALSE(view->reportclient->connected());
}

TEST_F(ReporterFeedTest, StartUpFailsWhenNoReporterListens) {
    make_view(false);
    // With no socket to connect to, start-up fails with a non-empty text.
    EXPECT_NE(start_up(), "");
    // A reporter that comes up while the client retries is taken.
    make_view(false);
    std::thread late([this] {
        std::this_thread::sleep_for(40ms);
        serve();
    });
    EXPECT_EQ(start_up(), "");
    late.join();
}

TEST_F(ReporterFeedTest, FilesLoopRepeatsOnePerViewerAndEndsAtTheRunEnd) {
    // Before start-up there is no reporter: the error reply.
    make_view(false);
    bool done = false;
    // With no reporter connected, files gets the error reply naming the received command.
    asio::co_spawn(ctx, view->liveview("A", parse_json(R"({"cmd": "files"})")), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(view->count(R"(reply A: {"cmd": "error", "received_cmd": "files")"), 1u);

    ASSERT_NO_FATAL_FAILURE(follow_run(false));
    done = false;
    asio::co_spawn(ctx, view->liveview("A", parse_json(R"({"cmd": "files"})")), [&](std::exception_ptr) { done = true; });
    // At least two files replies to A show that the list is sent repeatedly.
    ASSERT_TRUE(run_until([&] { return view->count(R"(reply A: {"cmd": "files")") >= 2; }));
    // sent[0] is the first files reply, since follow_run made a new view with an empty log.
    EXPECT_TRUE(view->sent[0].find(R"("file_name": "TaskLog.Task-1")") != std::string::npos) << view->sent[0];
    // One loop per viewer: a second command takes over from the first.
    bool second_done = false;
    // A second files command for the same viewer ends the first loop, and only the second keeps
    // running.
    asio::co_spawn(ctx, view->liveview("A", parse_json(R"({"cmd": "files"})")), [&](std::exception_ptr) { second_done = true; });
    ASSERT_TRUE(run_until([&] { return done; }, 1000ms));
    EXPECT_FALSE(second_done);
    // The run end stops the remaining loop.
    reporter->publish(suite_end());
    ASSERT_TRUE(run_until([&] { return second_done; }, 1000ms));
    // Running the loop 100 ms longer must add no files replies once the run has ended.
    const std::size_t lists = view->count(R"(reply A: {"cmd": "files")");
    ctx.restart();
    ctx.run_for(100ms);
    EXPECT_EQ(view->count(R"(reply A: {"cmd": "files")"), lists);
    // After the run end: no reply at all.
    view->sent.clear();
    done = false;
    asio::co_spawn(ctx, view->liveview("A", parse_json(R"({"cmd": "files"})")), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_TRUE(view->sent.empty());
}

TEST_F(ReporterFeedTest, GetTestsuiteRepliesWithTheSuitesSections) {
    serve();
    make_view(false);
    ASSERT_EQ(start_up(), "");
    // Asking twice gives the same reply, wrapping the served suite with event "get_testsuite".
    for (int i = 0; i < 2; ++i) {
        view->sent.clear();
        bool done = false;
        asio::co_spawn(ctx, view->liveview("A", parse_json(R"({"cmd": "get_testsuite"})")), [&](std::exception_ptr) { done = true; });
        ASSERT_TRUE(run_until([&] { return done; }));
        ASSERT_EQ(view->sent.size(), 1u);
        EXPECT_EQ(view->sent[0], R"(reply A: {"cmd": "get_testsuite", "data": {"event": "get_testsuite", "sections": [{"id": "1"}]}})");
    }
}

// The suite's answer is one line: a big suite passes the bound of a
// section record, and is read whole up to a bound of its own. Past that
// the viewer's reply and an error line name the bound.
TEST_F(ReporterFeedTest, GetTestsuiteReadsABigSuiteWholeUpToItsBound) {
    List sections;
    // 40000 sections make the suite's JSON longer than MAX_LINE, the reporter's bound for a
    // section record.
    for (int i = 0; i < 40000; ++i)
        sections.emplace_back(Map{{"id", std::to_string(i)}, {"name", "section " + std::to_string(i)}});
    const std::string suite = to_json(Value(Map{{"sections", Value(sections)}}));
    ASSERT_GT(suite.size(), zolto::reporter::MAX_LINE);
    reporter = std::make_unique<zolto::reporter::ReportServer>(ctx.get_executor(), (runinfo / "reporter.sock").string(),
                                                               parse_json(suite));
    const std::string whole =
        "reply A: " + to_json(Value(Map{{"cmd", "get_testsuite"},
                                        {"data", Value(Map{{"event", "get_testsuite"}, {"sections", Value(sections)}})}}));
    struct Case {
        std::size_t bound;  // 0: the default
        std::string reply;
        bool logged;  // an error line; else nothing at warning or above
    };
    // One byte below the suite's length, so the suite exceeds that bound by exactly one byte.
    const std::string lowered = std::to_string(suite.size() - 1);
    const Case cases[] = {
        {0, whole, false},
        {suite.size() - 1,
         R"(reply A: {"cmd": "error", "received_cmd": "get_testsuite", "data": "Encounter exception while handling cmd get_testsuite. The reporter's test-suite answer is longer than the bound of )" +
             lowered + R"( bytes."})",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        // Captures the reporter library's logger at WARNING and above.
        tests::support::LoggerCapture log(zolto::reporter::LOGGER_NAME, facility::logging::WARNING);
        LiveOptions options = testing::quick_options();
        // A bound of 0 leaves quick_options' default in place.
        if (c.bound) options.reporter.max_testsuite = c.bound;
        view = std::make_unique<FeedView>(ctx.get_executor(), runinfo, false, options);
        ASSERT_EQ(start_up(), "");
        // The start-up's own fetch, which fails alike.
        if (c.logged) ASSERT_TRUE(run_until([&] { return log.handler().records.size() == 1; }, 120s));
        log.handler().clear();
        view->sent.clear();
        bool done = false;
        asio::co_spawn(ctx, view->liveview("A", parse_json(R"({"cmd": "get_testsuite"})")), [&](std::exception_ptr) { done = true; });
        ASSERT_TRUE(run_until([&] { return done; }, 120s));  // a big suite: slow under the sanitizers
        ASSERT_EQ(view->sent.size(), 1u);
        // Compared with == so that a failure prints only the first 300 characters of the large
        // reply.
        EXPECT_TRUE(view->sent[0] == c.reply) << view->sent[0].substr(0, 300);
        if (!c.logged) {
            EXPECT_TRUE(log.messages().empty());
            continue;
        }
        ASSERT_EQ(log.handler().records.size(), 1u);
        EXPECT_EQ(log.handler().records[0].level, facility::logging::ERROR);
        EXPECT_EQ(log.handler().records[0].message,
                  "The reporter " + (runinfo / "reporter.sock").string() + " answered a test suite longer than the bound of " +
                      lowered + " bytes; it is not read.");
    }
}

// Once the job has ended its socket is gone: the reply names it, as the
// other replies name their files, relative to the run-info directory.
TEST_F(ReporterFeedTest, GetTestsuiteAfterTheJobEndedNamesTheGoneSocket) {
    ASSERT_NO_FATAL_FAILURE(follow_run(false));
    reporter->publish(suite_end());
    ASSERT_TRUE(run_until([&] { return view->count("terminate") > 0; }));
    reporter.reset();
    // The reporter's destruction removed its socket, and the error reply names it relative to
    // runinfo.
    ASSERT_FALSE(fs::exists(runinfo / "reporter.sock"));
    view->sent.clear();
    bool done = false;
    asio::co_spawn(ctx, view->liveview("A", parse_json(R"({"cmd": "get_testsuite"})")), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(run_until([&] { return done; }));
    ASSERT_EQ(view->sent.size(), 1u);
    EXPECT_EQ(view->sent[0],
              R"(reply A: {"cmd": "error", "received_cmd": "get_testsuite", "data": "Encounter exception while handling cmd get_testsuite. [Errno 2] No such file or directory: 'reporter.sock'"})");
}

TEST_F(ReporterFeedTest, CleanUpClosesTheClientTwiceSafely) {
    ASSERT_NO_FATAL_FAILURE(follow_run(false));
    for (int i = 0; i < 2; ++i) {
        bool done = false;
        // done is set only when the coroutine ends without an exception, so both calls, the second
        // on a closed client, must complete cleanly.
        asio::co_spawn(ctx, view->unsubscribe_and_disconnect(), [&](std::exception_ptr e) { done = !e; });
        ASSERT_TRUE(run_until([&] { return done; }));
    }
    EXPECT_FALSE(view->reportclient->subscribed);
    EXPECT_FALSE(view->reportclient->connected());
    ctx.restart();
    ctx.run_for(100ms);
    // Closing the client from this side must not count as the feed ending early.
    EXPECT_EQ(view->count("terminate"), 0u);  // the server's own end is no early end of the feed
}

// A job stopped with SIGSTOP: its reporter takes connections and never
// answers. Each viewer's get_testsuite fails after the request timeout
// without holding a worker meanwhile (follows still start), and a viewer
// that leaves ends its request at once.
TEST_F(ReporterFeedTest, StoppedReporterNeitherHoldsWorkersNorViewers) {
    using local = asio::local::stream_protocol;
    // Accepts connections on the reporter's path and never reads or answers, like a stopped job.
    local::acceptor mute(ctx, local::endpoint((runinfo / "reporter.sock").string()));
    std::vector<std::shared_ptr<local::socket>> held;
    // Each accept re-arms the next one, and the held sockets stay open so that requests wait
    // rather than fail.
    std::function<void()> take = [&] {
        auto socket = std::make_shared<local::socket>(ctx);
        mute.async_accept(*socket, [&, socket](const boost::system::error_code& ec) {
            if (ec) return;
            held.push_back(socket);
            take();
        });
    };
    take();
    view = std::make_unique<FeedView>(ctx.get_executor(), runinfo, false, [] {
        LiveOptions o = testing::quick_options();
        // The error text later reports this same 3000 ms.
        o.reporter.request_timeout = 3000ms;
        return o;
    }());
    ASSERT_EQ(start_up(), "");

    // More waiting requests than the pool has workers.
    const std::size_t viewers = std::thread::hardware_concurrency() + 4;
    std::vector<std::string> sids;
    // Sized up front, one signal per viewer, and bound to each viewer's coroutine by its slot.
    std::vector<asio::cancellation_signal> leave(viewers);
    // Shared with every completion handler and counts the viewers whose request has ended.
    auto ended = std::make_shared<std::size_t>(0);
    for (std::size_t i = 0; i < viewers; ++i) {
        sids.push_back("V" + std::to_string(i));
        asio::co_spawn(ctx, view->liveview(sids.back(), parse_json(R"({"cmd": "get_testsuite"})")),
                       asio::bind_cancellation_slot(leave[i].slot(), [ended](std::exception_ptr) { ++*ended; }));
    }
    ctx.restart();
    // Lets every request start and wait on the mute socket.
    ctx.run_for(100ms);
    // A follow's tail start runs on the pool meanwhile.
    asio::co_spawn(ctx, view->liveview("F", parse_json(R"({"cmd": "tasklog"})")), [&](std::exception_ptr) {});
    // The tasklog follow still gets its tail_start within a second, although more requests are
    // waiting than the pool has workers.
    EXPECT_TRUE(run_until([&] { return view->count(R"(reply F: {"cmd": "tail_start")") == 1; }, 1000ms));
    // The first viewer leaves: its request ends now, not at the timeout.
    leave[0].emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(run_until([&] { return *ended == 1; }, 500ms));
    // The others get the error reply once the timeout has passed.
    EXPECT_TRUE(run_until([&] { return *ended == viewers; }, 8000ms));
    for (std::size_t i = 1; i < viewers; ++i) {
        SCOPED_TRACE(sids[i]);
        EXPECT_EQ(view->count("reply " + sids[i] + R"(: {"cmd": "error", "received_cmd": "get_testsuite", "data": "Encounter exception while handling cmd get_testsuite. The run's reporter did not answer within 3000 ms."})"), 1u);
    }
    // The viewer that left gets no reply at all.
    EXPECT_EQ(view->count("reply " + sids[0]), 0u);
    // Ends the remaining follows, then runs the loop so that their ends complete before teardown.
    view->stop_all();
    ctx.restart();
    ctx.run_for(100ms);
}

}  // namespace
}  // namespace zolto::log::commands::livefeed
