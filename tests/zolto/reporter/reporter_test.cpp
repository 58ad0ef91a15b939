// The reporter's wire protocol between its two sides, and the client's
// handling of what a broken or hostile reporter sends.
#include "zolto/reporter/reporter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::reporter {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zolto::log::commands::viewcore::parse_json;
using zolto::log::commands::viewcore::to_json;
using tests::support::TempDir;

// A reporter that answers its one client with fixed bytes, then closes.
class RawReporter {
public:
    // Binds and listens at `path` at once, so a client can connect as soon as the constructor
    // returns. The thread then serves one client only: it reads once, up to 256 bytes, writes
    // `answer` and closes.
    RawReporter(const std::string& path, std::string answer) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this, answer = std::move(answer)] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[256];
            (void)::read(c, buf, sizeof buf);  // the request line
            (void)::write(c, answer.data(), answer.size());
            ::close(c);
        });
    }
    // Shutting the listening socket down first lets a thread still blocked in accept, because no
    // client came, get a failed accept and return, so join does not hang.
    ~RawReporter() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    std::thread thread_;
};

// `records` are the fed records as JSON text, in arrival order. `ended` is the flag subscribe
// completes with, and `done` is set when subscribe finished without an exception.
struct Fed {
    std::vector<std::string> records;
    bool ended = false;
    bool done = false;
};

// Runs one subscription to its end, or for at most 30 s. A non-empty `fail_on` makes the callback
// throw for the record whose "id" equals it.
Fed feed(asio::io_context& ctx, ReportClient& client, const std::string& fail_on = "") {
    Fed fed;
    auto callback = [&fed, fail_on](Value r) -> asio::awaitable<void> {
        fed.records.push_back(to_json(r));
        // The record is pushed before the throw, so a failing record still shows up in `records`.
        if (!fail_on.empty() && r.as_map().get("id") == Value(fail_on)) throw std::runtime_error("bad");
        co_return;
    };
    asio::co_spawn(ctx, client.subscribe(callback), [&fed](std::exception_ptr e, bool ended) {
        fed.done = !e;
        fed.ended = ended;
    });
    tests::support::run_until(ctx, [&fed] { return fed.done; }, 30s);
    return fed;
}

// One record is published before the client connects and must still reach it. The rest come after
// the subscription is running. "stop_testsuite" ends the feed with ended true, so "after the end"
// is never delivered.
TEST(ReporterProtocol, ServerFeedsEveryRecordInOrderToLateAndEarlySubscribers) {
    TempDir dir;
    const std::string path = (dir.path() / "reporter.sock").string();
    asio::io_context ctx;
    ReportServer server(ctx.get_executor(), path, parse_json(R"({"sections": [{"id": "1"}, {"id": "2"}]})"));
    server.publish(parse_json(R"({"event": "start_section", "id": "1"})"));
    ReportClient client(ctx.get_executor(), path);
    client.connect();
    Fed fed;
    auto callback = [&fed](Value r) -> asio::awaitable<void> {
        fed.records.push_back(to_json(r));
        co_return;
    };
    asio::co_spawn(ctx, client.subscribe(callback), [&fed](std::exception_ptr e, bool ended) {
        fed.done = !e;
        fed.ended = ended;
    });
    // Lets the client connect and receive the first record before the others are published.
    ctx.run_for(100ms);
    server.publish(parse_json(R"({"event": "stop_section", "id": "1"})"));
    server.publish(parse_json(R"({"event": "stop_testsuite"})"));
    server.publish(parse_json(R"({"event": "after the end"})"));
    EXPECT_TRUE(tests::support::run_until(ctx, [&fed] { return fed.done; }, 30s));
    EXPECT_TRUE(fed.ended);
    EXPECT_EQ(fed.records, (std::vector<std::string>{R"({"event": "start_section", "id": "1"})",
                                                     R"({"event": "stop_section", "id": "1"})",
                                                     R"({"event": "stop_testsuite"})"}));
    EXPECT_TRUE(client.subscribed);

    // The test-suite view over its own connection, blocking.
    Value view;
    std::atomic<bool> explored{false};
    // Explorer blocks on its own connection, so it runs on another thread while this thread runs
    // the loop on which the server answers it.
    std::thread explorer([&] {
        view = Explorer(client).view;
        explored = true;
    });
    // The server answers on this loop: it runs until the explorer has its answer.
    EXPECT_TRUE(tests::support::run_until(ctx, [&explored] { return explored.load(); }, 30s));
    explorer.join();
    EXPECT_EQ(to_json(view), R"({"sections": [{"id": "1"}, {"id": "2"}]})");

    client.close();
    client.close();  // a second close does nothing
    EXPECT_FALSE(client.connected());
}

// With max_line 200, "not json" and "[1]" are skipped, and "stop_testsuite" ends the feed with
// ended true. "x" makes the callback throw but the feed goes on to "b". The 300-byte pad line ends
// the feed, so "d" never arrives. The half line before the close is dropped. Each case still
// finishes without an exception, so done is true.
TEST(ReporterProtocol, ClientSkipsBadRecordsAndStopsAtOverlongLines) {
    struct Case {
        const char* name;
        std::string answer;
        std::vector<std::string> records;
        bool ended;
    };
    const Case cases[] = {
        {"bad lines skipped", "not json\n[1]\n{\"id\": \"a\"}\n{\"event\": \"stop_testsuite\"}\n",
         {R"({"id": "a"})", R"({"event": "stop_testsuite"})"}, true},
        {"a failing record skipped", "{\"id\": \"x\"}\n{\"id\": \"b\"}\n", {R"({"id": "x"})", R"({"id": "b"})"}, false},
        {"over-long line ends the feed", "{\"id\": \"c\"}\n{\"pad\": \"" + std::string(300, 'p') + "\"}\n{\"id\": \"d\"}\n",
         {R"({"id": "c"})"}, false},
        {"closed early", "{\"id\": \"e\"}\n{\"id\": \"half", {R"({"id": "e"})"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir.path() / "reporter.sock").string();
        RawReporter raw(path, c.answer);
        asio::io_context ctx;
        ClientOptions options;
        options.max_line = 200;
        ReportClient client(ctx.get_executor(), path, options);
        client.connect();
        const Fed fed = feed(ctx, client, "x");
        EXPECT_TRUE(fed.done);
        EXPECT_EQ(fed.ended, c.ended);
        EXPECT_EQ(fed.records, c.records);
    }
}

// No socket exists at the path, so all 3 tries, 10 ms apart, fail, and connect throws.
TEST(ReporterProtocol, ConnectRetriesThenFails) {
    TempDir dir;
    asio::io_context ctx;
    ClientOptions options;
    options.connect_tries = 3;
    options.connect_wait = 10ms;
    ReportClient client(ctx.get_executor(), (dir.path() / "reporter.sock").string(), options);
    EXPECT_THROW(client.connect(), std::runtime_error);
    EXPECT_FALSE(client.connected());
}

// Only root can start a reporter as uid and gid 65534, in a directory made writable to all. Exit
// codes 2 and 3 mark a failed setuid and a failed bind or listen. The child answers clients for
// ever, so the parent kills it and reaps it.
TEST(ReporterProtocol, ReporterOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a reporter as another user";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string path = (dir.path() / "reporter.sock").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) (void)::write(c, "{\"event\": \"x\"}\n", 16);
        }
    }
    asio::io_context ctx;
    ClientOptions options;
    options.connect_wait = 20ms;
    // 100 tries 20 ms apart give the child about 2 s to bind before connect would fail for lack of
    // a socket.
    options.connect_tries = 100;
    ReportClient client(ctx.get_executor(), path, options);
    try {
        client.connect();
        ADD_FAILURE() << "connected to another user's reporter";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("another user"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.connected());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// The peer of a socketpair is this same process, so its user matches. A descriptor of -1 has no
// peer and is refused.
TEST(ReporterProtocol, PeerOfThisUserIsAllowed) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(peer_allowed(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peer_allowed(-1));
}

}  // namespace
}  // namespace zolto::reporter
