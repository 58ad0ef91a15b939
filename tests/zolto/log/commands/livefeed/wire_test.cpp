// The live view over its real Socket.IO endpoint, with long-polling viewers
// on loopback: viewers that leave while their command waits on the worker
// pool, and numbers that JSON has no double for.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <thread>

#include "server/http_server.hpp"
#include "server/socketio/packet.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/zolto/log/commands/livefeed/live_testutil.hpp"
#include "zolto/log/commands/livefeed/livefeed.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::log::commands::livefeed {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = zolto::test::http;
using namespace std::chrono_literals;
using tests::support::TempDir;
using tests::support::write_file;
using zolto::test::http_request;

// A viewer on long-polling, one HTTP request per packet batch.
class PollingViewer {
public:
    explicit PollingViewer(unsigned short port) : port_(port) {
        const auto open = http_request(port_, "/socket.io/?EIO=4&transport=polling");
        EXPECT_EQ(open.status, 200u) << open.body;
        sid_ = boost::json::parse(open.body.substr(1)).at("sid").as_string().c_str();
        post("40/liveview,");
    }
    void post(const std::string& body) {
        const auto r = http_request(port_, path(), http::verb::post, {}, body);
        EXPECT_EQ(r.status, 200u) << body << ": " << r.body;
    }
    // Polls until a packet holds `needle` or `limit` has passed; answers pings.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto r = http_request(port_, path());
            if (r.status != 200u) return false;
            for (std::string_view packet : server::socketio::split_payload(r.body)) {
                received.emplace_back(packet);
                if (packet == "2") post("3");
                if (packet.find(needle) != std::string_view::npos) return true;
            }
        }
        return false;
    }
    std::vector<std::string> received;

private:
    std::string path() const { return "/socket.io/?EIO=4&transport=polling&sid=" + sid_; }
    unsigned short port_;
    std::string sid_;
};

class LiveWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(runinfo);
        // Big enough that its tail start keeps a worker busy for a while.
        std::string log;
        const std::string line = std::string(99, 'x') + "\n";
        while (log.size() < 6 * 1024 * 1024) log += line;
        write_file(runinfo / "TaskLog.Task-1", log);
        reporter = std::make_unique<zolto::reporter::ReportServer>(
            ctx.get_executor(), (runinfo / "reporter.sock").string(),
            viewcore::parse_json(R"({"sections": [{"id": "1"}]})"));
        LiveOptions options = testing::quick_options();
        options.socketio.ping_interval = 300ms;
        view = std::make_unique<LiveViewSIO>(ctx.get_executor(), runinfo, false, options);
        view->attach(http);
        port = http.listen(asio::ip::make_address("127.0.0.1"), 0).port();
        loop = std::thread([this] { ctx.run(); });
        asio::co_spawn(ctx, http.startup(), asio::use_future).get();
    }
    void TearDown() override {
        asio::co_spawn(ctx, http.cleanup(), asio::use_future).get();
        on_loop([this] {
            view.reset();
            reporter.reset();
            ctx.stop();
            return 0;
        });
        loop.join();
        // The pool goes before the loop (members in reverse): no work of it
        // resumes on a loop that is gone.
    }
    template <class F>
    std::invoke_result_t<F&> on_loop(F fn) {
        return asio::post(ctx, asio::use_future(std::move(fn))).get();
    }

    TempDir scratch;
    fs::path runinfo = scratch.path() / "runs" / "run1";
    asio::io_context ctx{1};
    viewcore::WorkerPool workers;
    ::server::HttpServer http{ctx};
    std::unique_ptr<zolto::reporter::ReportServer> reporter;
    std::unique_ptr<LiveViewSIO> view;
    std::thread loop;
    unsigned short port = 0;
};

// Viewers that leave while their command's work runs on the pool, round
// after round, by leaving the namespace or closing the session, in the same
// request as the command or just after it. A cancellation that reached the
// pool's work item ended the process (std::terminate on a pool thread).
TEST_F(LiveWireTest, ViewersLeavingDuringPoolWorkNeverEndTheServer) {
    const char* commands[] = {R"(42/liveview,["liveview",{"cmd":"tasklog"}])",
                              R"(42/liveview,["liveview",{"cmd":"get_testsuite"}])"};
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        PollingViewer viewer(port);
        const std::string command = commands[round % 2];
        const std::string leave = (round / 2) % 2 ? "1" : "41/liveview,";
        if ((round / 4) % 2)
            viewer.post(command + "\x1e" + leave);
        else {
            viewer.post(command);
            viewer.post(leave);
        }
    }
    // The server still answers, and every follow of the viewers gone has ended.
    PollingViewer viewer(port);
    viewer.post(R"(42/liveview,["liveview",{"cmd":"get_testsuite"}])");
    EXPECT_TRUE(viewer.wait_for(R"("cmd": "get_testsuite")"));
    viewer.post(R"(42/liveview,["liveview",{"cmd":"tasklog"}])");
    EXPECT_TRUE(viewer.wait_for(R"("cmd": "tail_start")"));
    for (int i = 0; i < 200 && on_loop([this] { return view->follow_count(); }) > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(on_loop([this] { return view->follow_count(); }), 1u);
}

// A number beyond a double's range reads as an infinity; it still makes
// its way to the command's dispatcher, which answers it: Boost.JSON wrote
// it back as "Infinity", no JSON, and the event was dropped unanswered.
TEST_F(LiveWireTest, NumbersBeyondADoubleGetTheErrorReply) {
    struct Case {
        const char* event;
        const char* reply;
    };
    const Case cases[] = {
        {R"(42/liveview,["liveview",{"cmd":1e400}])", R"(["liveview",{"cmd": "error", "data": "cmd inf is not supported."}])"},
        {R"(42/liveview,["liveview",{"cmd":-1e400}])", R"(["liveview",{"cmd": "error", "data": "cmd -inf is not supported."}])"},
        {R"(42/liveview,["liveview",{"cmd":"nope","data":[1e999]}])", R"(["liveview",{"cmd": "error", "data": "cmd nope is not supported."}])"},
    };
    PollingViewer viewer(port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        viewer.post(c.event);
        EXPECT_TRUE(viewer.wait_for(c.reply, 3000ms)) << ::testing::PrintToString(viewer.received);
    }
}

// Messages that are no map, over and over: each gets its error reply, and
// none reaches the log of the Socket.IO layer (the handler never fails).
TEST_F(LiveWireTest, MessagesThatAreNoMapGetTheErrorReplyAndLogNothing) {
    tests::support::LoggerCapture layer_log(::server::socketio::LOGGER_NAME, facility::logging::WARNING);
    PollingViewer viewer(port);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        viewer.post(R"(42/liveview,["liveview","not a map )" + std::to_string(i) + R"("])");
        EXPECT_TRUE(viewer.wait_for("must be a map, not text", 3000ms)) << ::testing::PrintToString(viewer.received);
    }
    EXPECT_EQ(on_loop([&] { return layer_log.messages().size(); }), 0u) << ::testing::PrintToString(layer_log.messages());
}

}  // namespace
}  // namespace zolto::log::commands::livefeed
