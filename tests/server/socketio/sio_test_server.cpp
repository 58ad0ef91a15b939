// sio-test-server PORT [PING_INTERVAL_S PING_TIMEOUT_S]: the Socket.IO layer
// with a fixed contract on 127.0.0.1, for the conformance tests with real
// clients and for the benchmark. Prints "listening on PORT" once it accepts
// (PORT 0 picks a free port). Any origin is allowed: it is a test program.
// SIO_TEST_ORIGINS (comma-separated, may be empty) replaces "any" so the
// tests can check the origin allow-list; SIO_TEST_MAX_SESSIONS,
// SIO_TEST_MAX_QUEUED and SIO_TEST_MAX_TASKS lower the session cap, the
// outbound queue cap and the per-client task cap so the tests can reach them.
#include "server/http_server.hpp"
#include "server/socketio/socketio.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdio>
#include <list>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
namespace json = boost::json;
namespace sio = server::socketio;

namespace {

constexpr const char* nsp = "/liveview";

// Parses fractional seconds into milliseconds, truncating: "1.5" gives 1500 ms and "0.0004" gives
// 0 ms. Text strtod cannot read also yields 0.
std::chrono::milliseconds seconds_arg(const char* text) {
    return std::chrono::milliseconds(static_cast<long long>(std::strtod(text, nullptr) * 1000));
}

// Uses the wall clock rather than the steady clock, so a "ts" stamp can be compared with a time
// taken in another process. Microseconds divided by 1000 keep a fractional millisecond.
double now_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// Yields 0 when v is not an object, when the key is missing, or when the value is not an int64. A
// count written as 3.0 parses as a double and so reads as 0.
std::int64_t int_field(const json::value& v, const char* key) {
    const auto* obj = v.if_object();
    const auto* f = obj ? obj->if_contains(key) : nullptr;
    return f && f->is_int64() ? f->get_int64() : 0;
}

// Every handler captures io by reference, so io must outlive the io_context's run. ex drives the
// timers and yields in the handlers.
void register_contract(sio::Server& io, asio::any_io_executor ex) {
    // Only a boolean true under "reject" refuses the connect, with "rejected" as the reason.
    // {"reject": 1} or a non-object auth is let in.
    io.set_authorizer(nsp, [](const json::value& auth) -> std::optional<std::string> {
        if (const auto* obj = auth.if_object()) {
            if (const auto* reject = obj->if_contains("reject"); reject && reject->is_bool() && reject->get_bool())
                return "rejected";
        }
        return std::nullopt;
    });
    // Sends the client its own sid and the auth it sent, so a test can check both.
    io.on_connect(nsp, [&io](std::string sid, json::value auth) -> asio::awaitable<void> {
        io.emit_to(sid, "welcome", json::object{{"sid", sid}, {"auth", std::move(auth)}});
        co_return;
    });
    // Answers in three ways: a direct reply, a namespace broadcast naming the sender, and an ack
    // carrying the data wrapped in an array.
    io.on(nsp, "hello", [&io](sio::Event ev) -> asio::awaitable<void> {
        io.emit_to(ev.sid, "hello_reply", json::object{{"echo", ev.data()}});
        io.broadcast(nsp, "broadcast", json::object{{"from", ev.sid}, {"data", ev.data()}});
        io.ack(ev, json::array{ev.data()});
        co_return;
    });
    io.on(nsp, "kick_me", [&io](sio::Event ev) -> asio::awaitable<void> {
        io.disconnect(ev.sid);
        co_return;
    });
    io.on(nsp, "publish", [&io](sio::Event ev) -> asio::awaitable<void> {
        io.broadcast(nsp, "tick", ev.data());
        co_return;
    });
    // `count` events of `size` bytes, each send awaited: flow control keeps
    // the client's queue short however small its cap.
    io.on(nsp, "paced_flood", [&io](sio::Event ev) -> asio::awaitable<void> {
        const std::int64_t count = int_field(ev.data(), "count");
        // The pad size is clamped to 0 through 1 MiB. A negative count skips the loop, and
        // flood_done still reports that count.
        const std::string pad(static_cast<std::size_t>(std::clamp<std::int64_t>(int_field(ev.data(), "size"), 0, 1 << 20)), 'x');
        for (std::int64_t i = 0; i < count; ++i) {
            // A false send ends the flood early, and then no flood_done is sent.
            if (!co_await io.send(ev.sid, "flood", "{\"i\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}"))
                co_return;
        }
        io.emit_text_to(ev.sid, "flood_done", "{\"count\": " + std::to_string(count) + "}");
    });
    // A task that waits until its handle cancels it ("cancel_holds").
    static std::list<sio::TaskHandle> holds;
    io.on(nsp, "hold", [&io, ex](sio::Event ev) -> asio::awaitable<void> {
        holds.push_back(ev.task);
        io.emit_to(ev.sid, "held", json::object{{"running", ev.task.running()}});
        asio::steady_timer forever(ex, std::chrono::hours(1));
        boost::system::error_code ec;
        // redirect_error turns an aborted wait into an error code instead of an exception, so
        // hold_end can still be emitted and report whether the wait was aborted.
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        io.emit_to(ev.sid, "hold_end", json::object{{"cancelled", ec == asio::error::operation_aborted}});
    });
    io.on(nsp, "cancel_holds", [](sio::Event) -> asio::awaitable<void> {
        for (const auto& h : holds) h.cancel();
        holds.clear();
        co_return;
    });
    io.on(nsp, "bench_burst", [&io, ex](sio::Event ev) -> asio::awaitable<void> {
        const auto* spec = ev.data().if_object();
        const auto* count_v = spec ? spec->if_contains("count") : nullptr;
        const auto* size_v = spec ? spec->if_contains("size") : nullptr;
        // A missing or non-integer count or size counts as 0, so a bad spec sends only bench_done.
        const std::int64_t count = count_v && count_v->is_int64() ? count_v->get_int64() : 0;
        const std::int64_t size = size_v && size_v->is_int64() ? size_v->get_int64() : 0;
        const json::string pad(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, 1 << 20)), 'x');
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < count; ++i) {
            io.broadcast(nsp, "tick", json::object{{"seq", i}, {"ts", now_ms()}, {"pad", pad}});
            // Yields to the loop after each broadcast, so queued writes can progress before the
            // next tick is queued.
            co_await asio::post(ex, asio::use_awaitable);  // let the writers run between ticks
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        io.broadcast(nsp, "bench_done", json::object{{"count", count}, {"server_s", took.count()}});
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Only PORT, or PORT with both ping values, is accepted; any other count exits with status 2.
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s PORT [PING_INTERVAL_S PING_TIMEOUT_S]\n", argv[0]);
        return 2;
    }
    asio::io_context ioc{1};
    server::HttpOptions http_options;
    http_options.allowed_origins = {"*"};
    if (const char* origins = std::getenv("SIO_TEST_ORIGINS")) {
        http_options.allowed_origins.clear();
        // Empty entries are skipped: "a,,b" gives a and b, and "a," gives a. An empty variable
        // leaves the list empty instead of "*".
        for (std::string_view rest = origins; !rest.empty();) {
            const auto comma = rest.find(',');
            if (comma != 0) http_options.allowed_origins.emplace_back(rest.substr(0, comma));
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        }
    }
    server::HttpServer http{ioc, http_options};
    http.router().add(server::http::verb::get, "/health", [](const server::Request& req) {
        return server::make_response(req, server::http::status::ok, "ok");
    });
    sio::Options options;
    if (argc == 4) {
        options.ping_interval = seconds_arg(argv[2]);
        options.ping_timeout = seconds_arg(argv[3]);
    }
    // strtoul gives 0 for text that is not a number, so a malformed value sets a cap of 0.
    if (const char* cap = std::getenv("SIO_TEST_MAX_SESSIONS")) options.max_sessions = std::strtoul(cap, nullptr, 10);
    if (const char* cap = std::getenv("SIO_TEST_MAX_QUEUED")) options.max_queued_bytes = std::strtoul(cap, nullptr, 10);
    if (const char* cap = std::getenv("SIO_TEST_MAX_TASKS")) options.max_tasks_per_client = std::strtoul(cap, nullptr, 10);
    sio::Server io{ioc.get_executor(), options};
    io.attach(http);
    register_contract(io, ioc.get_executor());
    // atoi's result is narrowed to unsigned short. The printed port is read from the bound
    // endpoint, so PORT 0 reports the port actually chosen.
    const auto endpoint = http.listen(asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(std::atoi(argv[1])));
    asio::signal_set signals{ioc, SIGINT, SIGTERM};
    // SIGINT or SIGTERM stops the loop and main returns 0; the wait's error code is ignored.
    signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
    // Printed only after listen has bound, and flushed, so a reader of a piped stdout sees the
    // line as soon as the port accepts.
    std::printf("listening on %u\n", static_cast<unsigned>(endpoint.port()));
    std::fflush(stdout);
    ioc.run();
    return 0;
}
