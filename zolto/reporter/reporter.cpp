/*
 * Implements both ends of the reporter's line-based JSON protocol over Unix stream sockets with
 * Boost.Asio. On the viewer side, ReportClient connects with blocking retries, then streams
 * records into an awaited callback; fetch_testsuite makes one request under a timer-driven
 * deadline, and Explorer runs that fetch to completion on a private io_context. On the job side,
 * ReportServer keeps every published line in Impl::lines and replays it to each subscriber from
 * the start. publish appends a line and wakes parked subscribers by cancelling their timers.
 * Coroutines copy the Impl shared_ptr so their state outlives the owning object.
 */
#include "zolto/reporter/reporter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::reporter {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using zolto::log::commands::viewcore::parse_json;
using zolto::log::commands::viewcore::run_blocking;
using zolto::log::commands::viewcore::run_until_complete;
using zolto::log::commands::viewcore::throw_file_error;
using zolto::log::commands::viewcore::to_json;

namespace {

// A function-local static, so the logger is looked up on the first call rather than at load.
facility::logging::Logger& logger() {
    static facility::logging::Logger& l = facility::logging::getLogger(LOGGER_NAME);
    return l;
}

// For example, request_line("subscribe") yields {"op":"subscribe"} followed by '\n'.
std::string request_line(const char* op) { return std::string("{\"op\":\"") + op + "\"}\n"; }

// One line off the buffer, without its '\n'.
std::string take_line(asio::streambuf& buf, std::size_t n) {
    // n is the count from read_until, '\n' included; bytes past it stay in the buffer for the next
    // read. For example, with "ab\ncd" and n=3, this returns "ab" and leaves "cd".
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    line.pop_back();
    return line;
}

void check_peer(local::socket& socket, const std::string& path) {
    if (!peer_allowed(socket.native_handle()))
        throw std::runtime_error("The reporter socket " + path + " is served by another user; refused.");
}

}  // namespace

// Relies on SO_PEERCRED. If the credentials cannot be read, the peer is refused.
bool peer_allowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid() || cred.uid == 0;
}

// ---------------------------------------------------------------- client

struct ReportClient::Impl {
    // closed makes close() act once per connection; connect() clears it again.
    explicit Impl(asio::any_io_executor ex) : socket(std::move(ex)) {}
    local::socket socket;
    bool closed = false;
};

ReportClient::ReportClient(asio::any_io_executor executor, std::string path, ClientOptions opts)
    : socketpath(std::move(path)), options(opts), impl_(std::make_shared<Impl>(std::move(executor))) {}

ReportClient::~ReportClient() { close(); }

void ReportClient::connect() {
    boost::system::error_code ec;
    // With the defaults this is 20 tries with 100 ms sleeps between them, so the thread blocks up
    // to about 1.9 s. Each try first closes the socket left by the previous one.
    for (int attempt = 0; attempt < std::max(1, options.connect_tries); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(options.connect_wait);
        if (impl_->socket.is_open()) impl_->socket.close(ec);
        impl_->socket.connect(local::endpoint(socketpath), ec);
        if (!ec) break;
    }
    if (ec) {
        boost::system::error_code ignored;
        impl_->socket.close(ignored);
        // Only the last try's error reaches the message.
        throw std::runtime_error("Cannot connect to the reporter at " + socketpath + ": " + ec.message());
    }
    try {
        check_peer(impl_->socket, socketpath);
    } catch (...) {
        // A refused peer leaves no open socket behind.
        impl_->socket.close(ec);
        throw;
    }
    impl_->closed = false;
}

asio::awaitable<bool> ReportClient::subscribe(Callback callback) {
    auto impl = impl_;  // outlives a client destroyed while this runs
    // connect() must have succeeded first.
    if (!impl->socket.is_open()) throw std::runtime_error("The reporter client is not connected.");
    subscribed = true;
    const std::string request = request_line("subscribe");
    co_await asio::async_write(impl->socket, asio::buffer(request), asio::use_awaitable);
    // The cap is max_line+1 so a line of exactly max_line bytes plus its '\n' fits. With MAX_LINE
    // that is 1048577 bytes; anything longer yields not_found.
    asio::streambuf buf(options.max_line + 1);
    bool ended = false;
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(impl->socket, buf, '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::not_found) {
            logger().error("A reporter line longer than %d bytes; the feed ends.", static_cast<long>(options.max_line));
            break;
        }
        // Closed on this side (close(), the owner gone): the owner may be gone too, so nothing runs after.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        // End of file or any other read error ends the feed, and the call returns false.
        if (ec) break;  // the reporter closed
        const std::string line = take_line(buf, n);
        Value record;
        try {
            record = parse_json(line);
            if (!record.is_map()) throw std::runtime_error("not a JSON object");
        } catch (const std::exception& e) {
            logger().error("Skipped a bad reporter record: %s", std::string(e.what()));
            continue;
        }
        // Read before the record is moved into the callback.
        const bool last = record.as_map().get("event") == Value(END_EVENT);
        std::string failure;
        try {
            co_await callback(std::move(record));
        } catch (const boost::system::system_error& e) {
            // Cancellation inside the callback propagates. Any other failure is only logged, and
            // the feed goes on.
            if (e.code() == asio::error::operation_aborted) throw;
            failure = e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) logger().error("A reporter record failed: %s", failure);
        // The end record stops the loop even when its callback failed.
        if (last) {
            ended = true;
            break;
        }
    }
    co_return ended;
}

void ReportClient::close() {
    if (!impl_ || impl_->closed) return;
    impl_->closed = true;
    boost::system::error_code ec;
    // Errors are ignored; any pending read then completes with operation_aborted.
    impl_->socket.shutdown(local::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

bool ReportClient::connected() const { return impl_ && !impl_->closed && impl_->socket.is_open(); }

// ---------------------------------------------------------------- test suite

namespace {

// One request's connection and its deadline. The timer's handler holds it
// weakly: a request that has ended (or whose task is gone) is left alone.
struct TimedRequest {
    explicit TimedRequest(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    local::socket socket;
    asio::steady_timer timer;
    // Set only by the deadline handler; it turns the resulting I/O error into a timeout.
    bool expired = false;
};

// Closes the connection at the deadline, so the operation waiting on it
// ends; cancels the deadline when the request ends, however it ends.
class Deadline {
public:
    Deadline(const std::shared_ptr<TimedRequest>& request, std::chrono::milliseconds timeout) : request_(request) {
        request->timer.expires_after(timeout);
        request->timer.async_wait([weak = std::weak_ptr<TimedRequest>(request)](const boost::system::error_code& ec) {
            const auto r = weak.lock();
            if (ec || !r) return;
            r->expired = true;
            boost::system::error_code ignored;
            // Closing the socket makes the pending connect, write or read fail, which ends the
            // awaiting coroutine.
            r->socket.close(ignored);
        });
    }
    // Runs on every exit from fetch_testsuite, exceptions included. The cancel makes the handler
    // return on its error code.
    ~Deadline() {
        request_->timer.cancel();
        boost::system::error_code ignored;
        request_->socket.close(ignored);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::shared_ptr<TimedRequest> request_;
};

}  // namespace

asio::awaitable<Value> fetch_testsuite(std::string socketpath, ClientOptions options) {
    // Shared ownership lets the timer handler hold the request weakly.
    auto request = std::make_shared<TimedRequest>(co_await asio::this_coro::executor);
    const Deadline deadline(request, options.request_timeout);
    std::string line;
    bool too_long = false;
    try {
        boost::system::error_code refused;
        co_await request->socket.async_connect(local::endpoint(socketpath), asio::redirect_error(asio::use_awaitable, refused));
        // Named as any file the viewer cannot open: once the job has ended
        // its socket is gone, and the bare system text names nothing. A
        // cancelled or timed-out connect stays what it is.
        if (refused && refused != asio::error::operation_aborted && !request->expired &&
            refused.category() == boost::system::system_category())
            throw_file_error(refused.value(), socketpath);
        // Errors left over here, including cancellation and timeout, are rethrown as system_error
        // for the catch below.
        if (refused) throw boost::system::system_error(refused);
        check_peer(request->socket, socketpath);
        const std::string ask = request_line("testsuite");
        co_await asio::async_write(request->socket, asio::buffer(ask), asio::use_awaitable);
        // The buffer grows as the answer comes, up to the bound.
        asio::streambuf buf(options.max_testsuite + 1);
        auto [ec, n] = co_await asio::async_read_until(request->socket, buf, '\n', asio::as_tuple(asio::use_awaitable));
        too_long = ec == asio::error::not_found;
        if (ec && !too_long) throw boost::system::system_error(ec);
        if (!too_long) line = take_line(buf, n);
    } catch (const boost::system::system_error&) {
        // Only failures caused by the deadline are swallowed; they become the timeout error below.
        if (!request->expired) throw;
    }
    // With the default timeout, the text reads "within 10000 ms."
    if (request->expired)
        throw std::runtime_error("The run's reporter did not answer within " +
                                 std::to_string(options.request_timeout.count()) + " ms.");
    if (too_long) {
        // Said in full here; the text thrown may reach a viewer, so it names no path.
        const std::string bound = "the bound of " + std::to_string(options.max_testsuite) + " bytes";
        logger().error("The reporter %s answered a test suite longer than %s; it is not read.", socketpath, bound);
        throw std::runtime_error("The reporter's test-suite answer is longer than " + bound + ".");
    }
    // Tens of megabytes of JSON would hold the loop up.
    auto parse = [line = std::move(line)] { return parse_json(line); };
    // The line is moved into the lambda, so the copy parsed off-loop owns its data.
    co_return co_await run_blocking(std::move(parse));
}

// Uses only the client's path and options, over a new connection; the client's own socket is
// untouched.
Explorer::Explorer(const ReportClient& client) : Explorer(client.socketpath, client.options) {}

// Every other option keeps its default, including request_timeout.
Explorer::Explorer(const std::string& socketpath, std::size_t max_testsuite)
    : Explorer(socketpath, ClientOptions{.max_testsuite = max_testsuite}) {}

// Blocks the calling thread until the fetch finishes or throws, on an io_context made for this one
// call.
Explorer::Explorer(const std::string& socketpath, const ClientOptions& options) {
    asio::io_context ctx;
    view = run_until_complete(ctx, fetch_testsuite(socketpath, options));
}

// ---------------------------------------------------------------- server

struct ReportServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, std::string p, Value suite)
        : executor(ex), path(std::move(p)), testsuite(to_json(suite) + "\n"), acceptor(ex) {}
    asio::any_io_executor executor;
    std::string path;
    std::string testsuite;
    local::acceptor acceptor;
    // Never trimmed, so a subscriber arriving at any time still gets every past record.
    std::vector<std::string> lines;  // every record so far, serialised
    bool ended = false;
    std::size_t subscribers = 0;
    // Timers of subscribers parked until something new arrives. Weak references are used, so a
    // finished subscriber's timer is not kept alive.
    std::vector<std::weak_ptr<asio::steady_timer>> waiting;

    // Cancelling a timer completes its wait (as a tuple, without throwing), and its subscriber
    // loops to send the new lines.
    void wake() {
        for (auto& w : waiting)
            if (auto t = w.lock()) t->cancel();
        waiting.clear();
    }

    asio::awaitable<void> accept_loop() {
        // self keeps Impl alive after ReportServer is destroyed, until the loop returns.
        auto self = shared_from_this();
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // The destructor closes the acceptor, which ends the loop. Other accept errors are
            // skipped.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            if (!peer_allowed(socket.native_handle())) {
                logger().error("Refused a reporter client of another user.");
                continue;
            }
            asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
        }
    }

    // One request per connection. A read error, a line that is not JSON, or an unknown op closes
    // the socket without an answer.
    asio::awaitable<void> serve(local::socket socket) {
        auto self = shared_from_this();
        asio::streambuf buf(MAX_LINE + 1);
        auto [ec, n] = co_await asio::async_read_until(socket, buf, '\n', asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        Value request;
        try {
            request = parse_json(take_line(buf, n));
        } catch (const std::exception&) {
            co_return;
        }
        // A non-object request yields an empty Value, which matches neither op.
        const Value op = request.is_map() ? request.as_map().get("op") : Value();
        if (op == Value("testsuite")) {
            co_await asio::async_write(socket, asio::buffer(testsuite), asio::as_tuple(asio::use_awaitable));
        } else if (op == Value("subscribe")) {
            ++subscribers;
            // Each subscriber keeps its own position, starting at 0, so it replays everything
            // published so far.
            std::size_t sent = 0;
            for (;;) {
                while (sent < lines.size()) {
                    // Copied: the list may grow while the write waits.
                    const std::string line = lines[sent++];
                    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
                    if (wec) {
                        --subscribers;
                        co_return;
                    }
                }
                // Checked only after draining, so the end record is sent before the loop exits.
                if (ended) break;
                // A timer set to the largest time point never fires by itself; only wake()
                // releases it.
                auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
                waiting.push_back(timer);
                co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // Also reached when a wake comes from the destructor.
            --subscribers;
        }
        boost::system::error_code ignored;
        socket.shutdown(local::socket::shutdown_both, ignored);
    }
};

ReportServer::ReportServer(asio::any_io_executor executor, std::string socketpath, Value testsuite)
    : impl_(std::make_shared<Impl>(executor, std::move(socketpath), std::move(testsuite))) {
    // Clears a stale socket file from an earlier run; bind would fail on an existing path.
    std::filesystem::remove(impl_->path);
    impl_->acceptor.open(local());
    impl_->acceptor.bind(local::endpoint(impl_->path));
    impl_->acceptor.listen();
    // impl_ is shared with the loop, so the loop keeps it alive.
    asio::co_spawn(executor, impl_->accept_loop(), asio::detached);
}

ReportServer::~ReportServer() {
    boost::system::error_code ec;
    // Acceptor first, so no new client arrives. Then ended plus wake lets parked subscribers send
    // what remains and close.
    impl_->acceptor.close(ec);
    impl_->ended = true;
    impl_->wake();
    std::filesystem::remove(impl_->path, ec);
}

void ReportServer::publish(Value record) {
    // Records after the end record are dropped.
    if (impl_->ended) return;
    // The end record itself is still stored and sent.
    if (record.is_map() && record.as_map().get("event") == Value(END_EVENT)) impl_->ended = true;
    impl_->lines.push_back(to_json(record) + "\n");
    impl_->wake();
}

// Counts subscribers currently inside the send loop. A write error or the feed's end decrements
// it.
std::size_t ReportServer::subscriber_count() const { return impl_->subscribers; }

}  // namespace zolto::reporter
