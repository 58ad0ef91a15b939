#include "server/http_server.hpp"

#include "facility/coro/coro.hpp"

#include "facility/logging/logging.hpp"
#include "facility/process/write_signals.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <algorithm>
#include <array>
#include <cctype>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace server {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Whether the client of a connection has gone while one of its requests is
// answered (or the stopping server ended the request: end_answering), and
// the signal that then cancels the connection's coroutine (the handler runs
// inside it). Shared by the coroutine's completion handler, which keeps the
// signal alive to the coroutine's last step, the wait that watches the
// socket, and the server's list of open connections.
struct ClientWatch {
    asio::cancellation_signal cancel;
    // The request answered now; a wait for an earlier one does nothing.
    std::uint64_t request = 0;
    bool waiting = false;  // a wait for this request is pending
    bool answering = false;  // a route's handler runs for this request
    bool gone = false;
};

}  // namespace

struct HttpServer::State {
    HttpOptions options;
    Router router;
    std::vector<std::pair<std::string, Mount>> mounts;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::size_t connections = 0;
    // Open connections: whether one of their requests is being answered,
    // and their client's watch (answering while a route's handler runs).
    struct Open {
        bool busy = false;
        std::shared_ptr<ClientWatch> watch;
    };
    std::unordered_map<Connection*, Open> open;
    std::vector<Hook> startup_hooks, cleanup_hooks;
    struct Task {
        std::string name;
        asio::cancellation_signal cancel;
    };
    std::list<Task> tasks;
    bool stopping = false;
};

namespace {

facility::logging::Logger& log() {
    static facility::logging::Logger& logger = facility::logging::getLogger("server.http");
    return logger;
}

// The text of a failure, for a log line.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

using facility::coro::is_cancellation;

// Marks a connection open, and busy while a request is answered.
struct OpenConnection {
    HttpServer::State& state;
    Connection& conn;
    OpenConnection(HttpServer::State& s, Connection& c, std::shared_ptr<ClientWatch> watch) : state(s), conn(c) {
        state.open.emplace(&conn, HttpServer::State::Open{false, std::move(watch)});
    }
    ~OpenConnection() { state.open.erase(&conn); }
    void busy(bool b) { state.open[&conn].busy = b; }
};

// Counts a connection for its lifetime.
struct ConnectionCount {
    std::shared_ptr<HttpServer::State> state;
    explicit ConnectionCount(std::shared_ptr<HttpServer::State> s) : state(std::move(s)) { ++state->connections; }
    ~ConnectionCount() { --state->connections; }
    ConnectionCount(const ConnectionCount&) = delete;
    ConnectionCount& operator=(const ConnectionCount&) = delete;
};

// Cancels the reads of connections waiting for their next request, so
// none of them is served once the server stops.
void cancel_idle(HttpServer::State& state) {
    beast::error_code ec;
    for (auto& [conn, open] : state.open)
        if (!open.busy) conn->stream.socket().cancel(ec);
}

// Ends the requests whose route handler still runs, as if their clients
// had gone: each client gets its close now (no answer), and each handler
// is cancelled (terminal), which abandons the waits and parses it was
// doing; the connection closes once the handler has ended. A stopping
// server answers no one who would wait for a parse.
void end_answering(HttpServer::State& state) {
    std::vector<std::shared_ptr<ClientWatch>> ending;
    beast::error_code ec;
    for (auto& [conn, open] : state.open) {
        if (!open.watch || !open.watch->answering || open.watch->gone) continue;
        open.watch->gone = true;
        conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        ending.push_back(open.watch);
    }
    // Emitted once the walk is over: a cancellation may end a connection at once.
    for (auto& watch : ending) watch->cancel.emit(asio::cancellation_type::terminal);
}

// Whether a Host header is uri-host [":" port] and nothing else: no
// userinfo, no bytes after the host or port.
bool host_well_formed(std::string_view host) {
    std::string_view name = host, port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == host.npos || close == 1) return false;
        for (char c : host.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        name = {};
        host.remove_prefix(close + 1);
        if (!host.empty() && !host.starts_with(':')) return false;
        if (!host.empty()) port = host.substr(1);
    } else {
        const auto colon = host.find(':');
        if (colon != host.npos) {
            name = host.substr(0, colon);
            port = host.substr(colon + 1);
        }
        if (name.empty()) return false;
        // reg-name: unreserved, percent-encoded and sub-delims characters (IPv4 addresses included).
        for (char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("-._~%!$&'()*+,;=").find(c) == std::string_view::npos)
                return false;
    }
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A request whose framing or Host header cannot be trusted: its status and
// text, or nothing. A body length the server reads differently from a proxy
// in front of it lets a second request hide in the first.
std::optional<std::pair<http::status, std::string_view>> framing_fault(const Request& req) {
    if (req.count(http::field::transfer_encoding) > 0) {
        std::vector<std::string_view> codings;
        for (const auto& field : req)
            if (field.name() == http::field::transfer_encoding)
                for (auto coding : http::token_list{field.value()}) codings.push_back(coding);
        const auto chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
        // Chunked must be the last coding, and only there: anything else leaves the length unknown.
        if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) != 1)
            return std::pair{http::status::bad_request, std::string_view("Bad Transfer-Encoding")};
        if (codings.size() > 1) return std::pair{http::status::not_implemented, std::string_view("Transfer-Encoding not supported")};
    }
    const std::size_t hosts = req.count(http::field::host);
    if (hosts > 1) return std::pair{http::status::bad_request, std::string_view("More than one Host header")};
    if (hosts == 1 && !req[http::field::host].empty() && !host_well_formed(req[http::field::host]))
        return std::pair{http::status::bad_request, std::string_view("Bad Host header")};
    return std::nullopt;
}

// An absolute-form target ("http://host:port/path?query") is served as
// its origin form, the authority taking the place of any Host header (a
// proxy's request; RFC 9112 3.2.2), so routes, mounts and the Host check
// see one form. A target that is no http(s) URI with a plain host[:port]
// authority is a fault.
std::optional<std::string_view> take_absolute_form(Request& req) {
    const std::string_view target = req.target();
    if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
    const auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return std::string_view("Malformed request target");
    if (!beast::iequals(uri->scheme(), "http") && !beast::iequals(uri->scheme(), "https"))
        return std::string_view("Unsupported scheme in the request target");
    const std::string_view authority = uri->encoded_authority();
    if (!uri->has_authority() || uri->has_userinfo() || uri->encoded_host().empty() || !host_well_formed(authority))
        return std::string_view("Bad authority in the request target");
    std::string origin = uri->encoded_path().empty() ? std::string("/") : std::string(uri->encoded_path());
    if (uri->has_query()) origin += "?" + std::string(uri->encoded_query());
    req.set(http::field::host, authority);
    req.target(origin);
    return std::nullopt;
}

const Mount* find_mount(const HttpServer::State& state, std::string_view path) {
    for (const auto& [prefix, mount] : state.mounts)
        if (path.starts_with(prefix)) return &mount;
    return nullptr;
}

// An answer of the HTTP layer itself, through the router's error responder
// so it has the form of every other answer; the connection closes after it.
Response layer_error(const HttpServer::State& state, const Request& header, http::status status, std::string_view text) {
    Request req = header;
    if (req.version() == 0) req.version(11);
    Response res = state.router.error(req, std::make_exception_ptr(HttpError(status, std::string(text))));
    res.keep_alive(false);
    if (req.method() == http::verb::head) {
        res.prepare_payload();
        res.body().clear();
    }
    return res;
}

// Closing with unread request bytes makes the kernel reset the connection,
// and the client may lose the answer (a 413 above all): send FIN, then read
// and drop what still comes for a short while.
asio::awaitable<void> lingering_close(Connection& conn) {
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> sink;
    std::size_t dropped = 0;
    while (!ec && dropped < 8 * 1024 * 1024)
        dropped += co_await conn.stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    conn.stream.close();
}


// Waits for the socket to turn readable while request `watch->request` is
// answered: its end closed or reset (a read would see the end or an
// error), the client has gone, and the connection's coroutine is cancelled
// (terminal). Bytes that come are the next request's (pipelining): the
// client is there and is watched no more. A plain wait, not a coroutine:
// it costs a request little.
void watch_client(tcp::socket& socket, std::shared_ptr<ClientWatch> watch) {
    auto readable = [&socket, watch, request = watch->request](const beast::error_code& ec) {
        // The socket belongs to the coroutine that waits for this request's answer.
        if (watch->request != request || ec == asio::error::operation_aborted) return;
        watch->waiting = false;
        if (!ec) {
            char byte;  // looked at, not taken
            const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                watch_client(socket, watch);
                return;
            }
        }
        watch->gone = true;
        watch->cancel.emit(asio::cancellation_type::terminal);
    };
    watch->waiting = true;
    socket.async_wait(tcp::socket::wait_read, std::move(readable));
}

// Watches the client once the loop runs again: a handler that answers
// without waiting for anything, most of them, is done by then and costs
// no wait.
void watch_client_soon(tcp::socket& socket, const std::shared_ptr<ClientWatch>& watch) {
    auto start = [&socket, watch, request = watch->request] {
        if (watch->request == request) watch_client(socket, watch);
    };
    asio::post(socket.get_executor(), std::move(start));
}

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::State> state, tcp::socket socket,
                                       std::shared_ptr<ClientWatch> watch) {
    ConnectionCount counted{state};
    Connection conn{beast::tcp_stream(std::move(socket)), beast::flat_buffer{}, state->options, &state->router};
    OpenConnection open{*state, conn, watch};
    beast::error_code ec;
    while (!state->stopping) {
        RequestParser parser;
        parser.header_limit(16 * 1024);
        // The body's limit is the reader's (read_body): a mount takes more than the routes.
        parser.body_limit(boost::none);
        conn.stream.expires_after(state->options.read_timeout);
        co_await http::async_read_header(conn.stream, conn.buffer, parser,
                                         asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                ec != beast::error::timeout && ec != asio::error::connection_reset) {
                Response res = layer_error(*state, Request{}, http::status::bad_request, "Bad Request");
                co_await write_response(conn, res);
            }
            break;
        }
        conn.stream.expires_never();
        open.busy(true);
        if (state->stopping) {
            // Read while the server stops: no new request or upgrade starts now.
            Response res = layer_error(*state, parser.get(), http::status::service_unavailable, "Service Unavailable");
            co_await write_response(conn, res);
            break;
        }
        if (const auto fault = framing_fault(parser.get())) {
            Response res = layer_error(*state, parser.get(), fault->first, fault->second);
            co_await write_response(conn, res);
            break;
        }
        if (const auto fault = take_absolute_form(parser.get())) {
            Response res = layer_error(*state, parser.get(), http::status::bad_request, *fault);
            co_await write_response(conn, res);
            break;
        }
        if (!host_allowed(parser.get(), state->options.allowed_hosts)) {
            const bool missing = parser.get()[http::field::host].empty();
            // Said where an operator who set --host looks for why the browser got nothing.
            if (log().isEnabledFor(facility::logging::DEBUG))
                log().debug("Refused %s %s: %s", std::string(parser.get().method_string()),
                            std::string(parser.get().target()),
                            missing ? std::string("no Host header")
                                    : "Host " + std::string(parser.get()[http::field::host]) +
                                          " is no IP address, loopback name or allowed host name");
            Response res = layer_error(*state, parser.get(),
                                       missing ? http::status::bad_request : http::status::misdirected_request,
                                       missing ? "Missing Host header" : "Host not served here");
            co_await write_response(conn, res);
            break;
        }
        const std::string path{target_path(parser.get().target())};
        if (const Mount* mount = find_mount(*state, path)) {
            const bool more = co_await (*mount)(conn, parser);
            if (!more) break;
            open.busy(false);
            continue;
        }
        const bool read = co_await read_body(conn, parser, state->options.body_limit);
        if (!read) break;
        Response res;
        {
            // However the answer ends, a watch still pending then does nothing.
            struct Answered {
                ClientWatch& watch;
                ~Answered() {
                    ++watch.request;
                    watch.answering = false;
                }
            } answered{*watch};
            // Watched while answered, unless the next request has begun already.
            ++watch->request;
            watch->answering = true;
            if (conn.buffer.size() == 0) watch_client_soon(conn.stream.socket(), watch);
            try {
                res = co_await state->router.handle(parser.get());
            } catch (...) {
                if (!watch->gone) throw;
            }
        }
        if (watch->gone) {
            // No one to answer: the connection just closes.
            conn.stream.close();
            break;
        }
        if (std::exchange(watch->waiting, false)) {
            beast::error_code ignored;
            conn.stream.socket().cancel(ignored);
        }
        add_cors_headers(parser.get(), res, state->options.allowed_origins);
        if (state->stopping) res.keep_alive(false);
        const bool keep = res.keep_alive();
        const bool written = co_await write_response(conn, res);
        open.busy(false);
        if (!written || !keep) break;
    }
    if (conn.stream.socket().is_open()) co_await lingering_close(conn);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> state, tcp::acceptor& acceptor) {
    asio::steady_timer timer(acceptor.get_executor());
    std::chrono::milliseconds backoff{0};
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors (or another passing failure): the pending
            // connection stays queued, so accepting again at once would spin.
            // Wait, longer while it lasts, so that answers under way free some.
            if (backoff == std::chrono::milliseconds(0)) log().warning("accepting failed: %s; backing off", ec.message());
            backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
            timer.expires_after(backoff);
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        if (state->connections >= state->options.max_connections) {
            socket.close(ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto watch = std::make_shared<ClientWatch>();
        auto ended = [watch](std::exception_ptr e) {
            if (e && !is_cancellation(e)) log().error("connection failed: %s", describe(e));
        };
        asio::co_spawn(acceptor.get_executor(), serve_connection(state, std::move(socket), watch),
                       asio::bind_cancellation_slot(watch->cancel.slot(), std::move(ended)));
    }
}

}  // namespace

asio::awaitable<bool> read_body(Connection& conn, RequestParser& parser, std::size_t limit) {
    beast::error_code ec;
    if (const auto length = parser.content_length(); length && *length > limit) {
        // The parser checks a declared length only with the header, read before the limit was known.
        ec = http::error::body_limit;
    } else {
        // A client waiting to be asked for its body is asked now (RFC 9110 10.1.1).
        if (!parser.is_done() && parser.get().version() >= 11 &&
            beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            Response go_on{http::status::continue_, 11};
            if (!co_await write_response(conn, go_on)) co_return false;
        }
        parser.body_limit(limit);
        conn.stream.expires_after(conn.options.read_timeout);
        co_await http::async_read(conn.stream, conn.buffer, parser, asio::redirect_error(use_awaitable, ec));
        conn.stream.expires_never();
    }
    if (!ec) co_return true;
    std::optional<http::status> status;
    if (ec == http::error::body_limit)
        status = http::status::payload_too_large;
    else if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message)
        status = http::status::bad_request;  // a malformed body, such as a bad chunk-size line
    if (status) {
        const std::string text{http::obsolete_reason(*status)};
        Response res = conn.router ? conn.router->error(parser.get(), std::make_exception_ptr(HttpError(*status, text)))
                                   : make_response(parser.get(), *status, text + "\n");
        res.keep_alive(false);
        co_await write_response(conn, res);
    }
    co_return false;
}

namespace {

// Writes all of `buffers`, the write timeout counting from the last progress.
template <class Buffers>
asio::awaitable<bool> write_all(Connection& conn, const Buffers& buffers) {
    beast::error_code ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    while (!ec && beast::buffer_bytes(rest) > 0) {
        conn.stream.expires_after(conn.options.write_timeout);
        const std::size_t n = co_await conn.stream.async_write_some(rest, asio::redirect_error(use_awaitable, ec));
        rest.consume(n);
    }
    conn.stream.expires_never();
    co_return !ec;
}

// The body of a streamed response, its header written: each slice is made
// once the one before it has been taken, so no more than one slice waits
// in memory whatever the reader's pace. A maker's failure cuts the answer
// short, which the client sees (no last chunk, or fewer bytes).
asio::awaitable<bool> write_slices(Connection& conn, Response& res) {
    BodySlices slices = std::move(res.body().slices());
    res.body().clear();
    if (!slices) co_return true;  // HEAD: the header alone
    const bool chunked = res.chunked();
    std::exception_ptr failure;
    bool written = true;
    try {
        for (;;) {
            const std::string slice = co_await slices();
            if (slice.empty()) break;
            char size[24];
            const int size_length = std::snprintf(size, sizeof size, "%zx\r\n", slice.size());
            const std::array<asio::const_buffer, 3> chunk{asio::buffer(size, static_cast<std::size_t>(size_length)),
                                                          asio::buffer(slice), asio::buffer("\r\n", 2)};
            if (chunked)
                written = co_await write_all(conn, chunk);
            else
                written = co_await write_all(conn, asio::buffer(slice));
            if (!written) break;
        }
        if (written && chunked) written = co_await write_all(conn, asio::buffer("0\r\n\r\n", 5));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return written;
    if (!is_cancellation(failure)) log().error("a streamed answer failed: %s", describe(failure));
    co_return false;
}

// A file body, its header written: the kernel copies it from the file to
// the socket (no copy here), as much as the socket takes at a time, on the
// offload when there is one; the file bodies' allowance (file_write_timeout)
// counts from the last progress. A file shorter than its announced length
// (cut under it) ends the answer short, which the client sees as fewer
// bytes than the Content-Length.
asio::awaitable<bool> write_file(Connection& conn, Response& res) {
    const std::shared_ptr<const BodyFile> file = res.body().file();
    res.body().clear();
    if (!file) co_return true;
    auto& socket = conn.stream.socket();
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    off_t offset = 0;
    const auto size = static_cast<off_t>(file->size);
    // Sends until the socket is full (EAGAIN), the body is sent (0), the
    // file ends early (-1) or the send fails (its errno). The socket and
    // the file stay open meanwhile: this coroutine holds both.
    const int to = socket.native_handle();
    // sendfile, unlike a socket send, cannot be told not to raise SIGPIPE
    // when the peer is gone, which would end the program whatever it does
    // with the signal: the guard turns it into the EPIPE it comes with.
    auto send = [to, from = file->fd, size, &offset]() -> std::int64_t {
        facility::process::WriteSignalGuard guard(facility::process::kSigpipe);
        while (offset < size) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(size - offset, off_t{1} << 24));
            const ssize_t sent = ::sendfile(to, from, &offset, want);
            if (sent > 0) continue;
            if (sent == 0) return -1;
            const int error = errno;
            if (error == EINTR) continue;
            guard.failed(error);
            return error;
        }
        return 0;
    };
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        const std::int64_t status = conn.options.offload ? co_await conn.options.offload(send) : send();
        if (status == 0) co_return true;
        if (status != EAGAIN && status != EWOULDBLOCK) co_return false;
        // A stalled reader is cut, with the file bodies' own allowance.
        timer.expires_after(conn.options.file_write_timeout);
        timer.async_wait([&socket](const boost::system::error_code& expired) {
            if (!expired) socket.cancel();
        });
        co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
        timer.cancel();
        if (ec) co_return false;
    }
}

}  // namespace

asio::awaitable<bool> write_response(Connection& conn, Response& res) {
    beast::error_code ec;
    http::response_serializer<ResponseBody> serializer{res};
    // A body written by this layer itself: its header first, then the body.
    if (res.body().streamed() || res.body().file()) {
        conn.stream.expires_after(conn.options.write_timeout);
        co_await http::async_write_header(conn.stream, serializer, asio::redirect_error(use_awaitable, ec));
        conn.stream.expires_never();
        if (ec) co_return false;
        if (res.body().streamed()) co_return co_await write_slices(conn, res);
        co_return co_await write_file(conn, res);
    }
    // The timer restarts with every piece taken: a slow reader still gets it all.
    while (!ec && !serializer.is_done()) {
        conn.stream.expires_after(conn.options.write_timeout);
        co_await http::async_write_some(conn.stream, serializer, asio::redirect_error(use_awaitable, ec));
    }
    conn.stream.expires_never();
    co_return !ec;
}

std::size_t connection_cap(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const std::size_t soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve = std::max<std::size_t>(16, soft / 8);
    return std::min(wanted, soft > reserve + 1 ? soft - reserve : std::size_t{1});
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host name of a Host header: without the port, brackets kept for IPv6.
std::string host_name(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return lower(close == host.npos ? host : host.substr(0, close + 1));
    }
    const auto colon = host.rfind(':');
    if (colon != host.npos) host = host.substr(0, colon);
    if (host.ends_with('.')) host.remove_suffix(1);
    return lower(host);
}

// Whether a host name (as host_name gives it) is an IP address literal:
// four decimal parts, or IPv6 in brackets. Other spellings of an address
// ("0x7f.1", "2130706433") are names here, since no browser sends them.
bool is_ip_literal(std::string_view name) {
    boost::system::error_code ec;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        asio::ip::make_address_v6(name.substr(1, name.size() - 2), ec);
    else
        asio::ip::make_address_v4(name, ec);
    return !ec;
}

}  // namespace

bool host_allowed(const Request& req, const std::vector<std::string>& allowed) {
    const auto it = req.find(http::field::host);
    if (it == req.end()) return req.version() < 11;
    const std::string name = host_name(it->value());
    if (name.empty()) return false;
    // A rebound page names the attacker's host: an address can only be
    // what the client dialled (with whatever port a forward gave it).
    if (name == "localhost" || is_ip_literal(name)) return true;
    for (const auto& a : allowed)
        if (a == "*" || name == host_name(a)) return true;
    return false;
}

HttpServer::HttpServer(asio::io_context& ioc, HttpOptions options)
    : ioc_(ioc), state_(std::make_shared<State>()) {
    state_->options = options;
    state_->options.max_connections = connection_cap(options.max_connections);
}

Router& HttpServer::router() { return state_->router; }

const HttpOptions& HttpServer::options() const { return state_->options; }

void HttpServer::on_startup(Hook hook) { state_->startup_hooks.push_back(std::move(hook)); }
void HttpServer::on_cleanup(Hook hook) { state_->cleanup_hooks.push_back(std::move(hook)); }

asio::awaitable<void> HttpServer::startup() {
    auto state = state_;
    for (std::size_t i = 0; i < state->startup_hooks.size(); ++i) co_await state->startup_hooks[i]();
}

bool HttpServer::spawn(std::string name, asio::awaitable<void> task) {
    if (state_->stopping) return false;
    auto state = state_;
    auto it = state->tasks.emplace(state->tasks.end());
    it->name = std::move(name);
    auto done = [state, it](std::exception_ptr e) {
        if (e && !is_cancellation(e)) log().error("task %s failed: %s", it->name, describe(e));
        state->tasks.erase(it);
    };
    asio::co_spawn(ioc_, std::move(task), asio::bind_cancellation_slot(it->cancel.slot(), std::move(done)));
    return true;
}

bool HttpServer::stopping() const { return state_->stopping; }
std::size_t HttpServer::task_count() const { return state_->tasks.size(); }

asio::awaitable<void> HttpServer::cleanup() {
    auto state = state_;
    if (state->stopping) co_return;
    state->stopping = true;
    stop();
    cancel_idle(*state);
    end_answering(*state);
    // A task that ignores cancellation holds the clean-up up; none may call cleanup() itself.
    for (auto& task : state->tasks) task.cancel.emit(asio::cancellation_type::terminal);
    asio::steady_timer timer(ioc_);
    beast::error_code ec;
    while (!state->tasks.empty()) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    for (std::size_t i = state->cleanup_hooks.size(); i-- > 0;) {
        std::exception_ptr failure;
        try {
            co_await state->cleanup_hooks[i]();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) log().error("clean-up hook failed: %s", describe(failure));
    }
    const auto deadline = std::chrono::steady_clock::now() + state->options.drain_timeout;
    for (;;) {
        cancel_idle(*state);
        const bool busy = std::any_of(state->open.begin(), state->open.end(), [](const auto& c) { return c.second.busy; });
        if (!busy || std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::mount(std::string path_prefix, Mount mount) {
    state_->mounts.emplace_back(std::move(path_prefix), std::move(mount));
}

tcp::endpoint HttpServer::listen(const asio::ip::address& address, unsigned short port) {
    auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
    const tcp::endpoint endpoint{address, port};
    try {
        acceptor->open(endpoint.protocol());
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
        // Named by its address and port; the code alone, without where in the library it arose.
        const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        throw boost::system::system_error(boost::system::error_code(e.code().value(), e.code().category()),
                                          "cannot listen on " + host + ":" + std::to_string(port));
    }
    const tcp::endpoint bound = acceptor->local_endpoint();
    asio::co_spawn(ioc_, accept_loop(state_, *acceptor), [](std::exception_ptr e) {
        if (e && !is_cancellation(e)) log().error("accepting failed: %s", describe(e));
    });
    state_->acceptors.push_back(std::move(acceptor));
    return bound;
}

void HttpServer::stop() {
    beast::error_code ec;
    for (auto& acceptor : state_->acceptors) acceptor->close(ec);
}

std::size_t HttpServer::connection_count() const { return state_->connections; }

}  // namespace server
