// The live view over its real Socket.IO endpoint, with long-polling viewers
// on loopback: viewers that leave while their command waits on the worker
// pool, big replies written on the pool in their viewer's order, and
// numbers that JSON has no double for.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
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
#include "zolto/log/commands/viewcore/logread.hpp"

// Heap blocks taken and given back on one thread (the loop's) while
// counting is on: a tree copied or freed there costs a block per node.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::thread::id> counted_thread;
std::atomic<std::size_t> counted_blocks{0};
void count_block() {
    if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() == counted_thread.load(std::memory_order_relaxed))
        counted_blocks.fetch_add(1, std::memory_order_relaxed);
}
void* take_block(std::size_t n) {
    count_block();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return take_block(n); }
void* operator new[](std::size_t n) { return take_block(n); }
void operator delete(void* p) noexcept {
    if (p) count_block();
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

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
    // Polls once (at the latest the next ping ends the poll); answers pings.
    std::vector<std::string> poll_once() {
        const auto r = http_request(port_, path());
        EXPECT_EQ(r.status, 200u) << r.body;
        std::vector<std::string> got;
        for (std::string_view packet : server::socketio::split_payload(r.body)) {
            got.emplace_back(packet);
            if (packet == "2") post("3");
        }
        return got;
    }
    // The viewer's session id in the namespace, as the live view knows it.
    std::string namespace_sid() {
        const std::string connected = "40/liveview,";
        EXPECT_TRUE(wait_for(connected));
        for (const std::string& packet : received)
            if (packet.starts_with(connected))
                return boost::json::parse(packet.substr(connected.size())).at("sid").as_string().c_str();
        return {};
    }
    std::vector<std::string> received;

private:
    std::string path() const { return "/socket.io/?EIO=4&transport=polling&sid=" + sid_; }
    unsigned short port_;
    std::string sid_;
};

// Holds every worker of the pool until released (at the latest when it goes).
class HeldWorkers {
public:
    explicit HeldWorkers(std::size_t workers) {
        for (std::size_t i = 0; i < workers; ++i)
            asio::post(viewcore::worker_pool(), [state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->started;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->started == workers; });
    }
    ~HeldWorkers() { release(); }
    void release() {
        const std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t started = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The live view with its reply open to the tests.
class WireView : public LiveViewSIO {
public:
    using LiveViewSIO::LiveViewSIO;
    using LiveViewSIO::reply;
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
        view = std::make_unique<WireView>(ctx.get_executor(), runinfo, false, options);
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
    // Of a known size, so that a test can hold every worker.
    static constexpr std::size_t kWorkers = 2;
    viewcore::WorkerPool workers{kWorkers};
    ::server::HttpServer http{ctx};
    std::unique_ptr<zolto::reporter::ReportServer> reporter;
    std::unique_ptr<WireView> view;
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

// A reply too big to write on the loop (a whole suite) is written on a
// worker while the loop serves the other viewers, and the viewer's next
// reply waits for it. With every worker held, another viewer gets its
// reply while neither the big one nor the one after it is queued; once the
// workers are free both arrive, in the order they were made. The suite was
// written (and freed) on the loop, stalling every viewer's follows.
TEST_F(LiveWireTest, BigReplyIsWrittenOnAWorkerAndKeepsItsPlaceInTheViewersOrder) {
    PollingViewer a(port), b(port);
    const std::string a_sid = a.namespace_sid(), b_sid = b.namespace_sid();
    ASSERT_FALSE(a_sid.empty());
    ASSERT_FALSE(b_sid.empty());
    viewcore::List sections;
    for (int i = 0; i < 12000; ++i)
        sections.emplace_back(viewcore::Map{{"id", std::to_string(i)}, {"name", "section " + std::to_string(i)}});
    viewcore::Value suite(viewcore::Map{{"cmd", "get_testsuite"}, {"data", viewcore::Value(std::move(sections))}});
    ASSERT_GT(viewcore::to_json(suite).size(), static_cast<std::size_t>(viewcore::LOOP_READ_BYTES));
    auto small = [](std::string data) { return viewcore::Value(viewcore::Map{{"cmd", "error"}, {"data", std::move(data)}}); };
    // Made in this order: the suite, then a small reply to the same viewer, then one to another viewer.
    std::vector<std::pair<std::string, viewcore::Value>> replies;
    replies.emplace_back(a_sid, std::move(suite));
    replies.emplace_back(a_sid, small("after the suite"));
    replies.emplace_back(b_sid, small("to the other viewer"));
    std::vector<std::future<void>> sent;
    {
        HeldWorkers held(kWorkers);
        sent = on_loop([&] {
            std::vector<std::future<void>> out;
            for (auto& r : replies) {
                auto send = [v = view.get(), sid = r.first, message = std::move(r.second)]() mutable -> asio::awaitable<void> {
                    co_await v->reply(sid, std::move(message));
                };
                out.push_back(asio::co_spawn(ctx, std::move(send), asio::use_future));
            }
            return out;
        });
        EXPECT_TRUE(b.wait_for("to the other viewer")) << ::testing::PrintToString(b.received);
        for (const std::string& packet : a.poll_once()) {
            EXPECT_EQ(packet.find("get_testsuite"), std::string::npos) << packet.substr(0, 200);
            EXPECT_EQ(packet.find("after the suite"), std::string::npos) << packet;
        }
    }
    EXPECT_TRUE(a.wait_for("after the suite"));
    // Where the packet holding `needle` came among the viewer's packets.
    const auto at = [&](const std::string& needle) {
        return std::find_if(a.received.begin(), a.received.end(),
                            [&](const std::string& p) { return p.find(needle) != std::string::npos; }) -
               a.received.begin();
    };
    const auto suite_at = at(R"("cmd": "get_testsuite")");
    EXPECT_LT(suite_at, at("after the suite"));
    EXPECT_LT(suite_at, static_cast<std::ptrdiff_t>(a.received.size()));
    for (auto& f : sent) f.get();
}

// The suite of a get_testsuite reply is read, parsed, put in its reply,
// written and freed without a block per section taken or given back on
// the loop: the reply copied it twice there (a braced list of entries) and
// freed it there, seconds of a busy loop for a big suite.
TEST_F(LiveWireTest, BigSuiteIsNeitherCopiedNorFreedOnTheLoop) {
    constexpr int kSections = 20000;
    viewcore::List sections;
    for (int i = 0; i < kSections; ++i)
        sections.emplace_back(viewcore::Map{{"id", std::to_string(i)}, {"name", "section " + std::to_string(i)}});
    // The job serves the suite from a loop of its own, which is not counted.
    asio::io_context job;
    auto job_work = asio::make_work_guard(job);
    std::thread job_loop([&job] { job.run(); });
    on_loop([this] {
        reporter.reset();
        return 0;
    });
    auto big = asio::post(job, asio::use_future([&] {
                   return std::make_unique<zolto::reporter::ReportServer>(
                       job.get_executor(), (runinfo / "reporter.sock").string(),
                       viewcore::Value(viewcore::Map{{"sections", viewcore::Value(std::move(sections))}}));
               })).get();
    PollingViewer viewer(port);
    ASSERT_TRUE(viewer.wait_for("connect_successfully"));
    counted_thread = on_loop([] { return std::this_thread::get_id(); });
    counting = true;
    viewer.post(R"(42/liveview,["liveview",{"cmd":"get_testsuite"}])");
    const bool answered = viewer.wait_for(R"("cmd": "get_testsuite")", 120s);  // a big suite: slow under the sanitizers
    counting = false;
    EXPECT_TRUE(answered);
    EXPECT_NE(viewer.received.back().find(R"("id": ")" + std::to_string(kSections - 1) + R"(", "name")"), std::string::npos);
    EXPECT_LT(counted_blocks.load(), static_cast<std::size_t>(kSections / 4));
    asio::post(job, asio::use_future([&] {
        big.reset();
        return 0;
    })).get();
    job_work.reset();
    job_loop.join();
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
