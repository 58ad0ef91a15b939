// Engine.IO sessions (polling, WebSocket, upgrade, heartbeat) and the
// Socket.IO namespaces on top of them. All coroutine code of the layer is in
// this one file to keep build time down.
#include "server/socketio/socketio.hpp"

#include "facility/coro/coro.hpp"

#include "facility/logging/logging.hpp"
#include "server/http_server.hpp"
#include "server/socketio/packet.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <sys/random.h>

#include <deque>
#include <list>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace server::socketio {

namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::use_awaitable;
using Buffer = std::shared_ptr<const std::string>;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {

facility::logging::Logger& log() {
    static facility::logging::Logger& logger = facility::logging::getLogger(LOGGER_NAME);
    return logger;
}

facility::logging::Logger& transport_log() {
    static facility::logging::Logger& logger = facility::logging::getLogger(TRANSPORT_LOGGER_NAME);
    return logger;
}

// A task's failure, logged unless it is a cancellation.
void log_failure(std::string_view what, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        if (err.code() != asio::error::operation_aborted) log().error("%s failed: %s", std::string(what), err.what());
    } catch (const std::exception& err) {
        log().error("%s failed: %s", std::string(what), err.what());
    } catch (...) {
        log().error("%s failed", std::string(what));
    }
}

// Unguessable session ids: 15 random bytes as 20 base64url characters.
std::string make_id() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[15];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string id;
    id.reserve(20);
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) id += alphabet[(v >> shift) & 63];
    }
    return id;
}

enum class Transport { polling, websocket };
enum class State { open, closing, closed };

struct Session;

}  // namespace

// The cancellation handle of one handler task.
struct TaskState {
    explicit TaskState(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::cancellation_signal signal;
    asio::any_io_executor executor;
};

struct TaskStateAccess {
    static TaskHandle handle(const std::shared_ptr<TaskState>& state) {
        TaskHandle h;
        h.state_ = state;
        return h;
    }
    static std::shared_ptr<TaskState> lock(const TaskHandle& h) { return h.state_.lock(); }
};

void TaskHandle::cancel() const {
    auto state = TaskStateAccess::lock(*this);
    if (!state) return;
    // Posted: Asio cannot take the cancellation of a running coroutine that
    // then finishes without suspending.
    asio::post(state->executor, [state] { state->signal.emit(asio::cancellation_type::terminal); });
}

namespace {

// A client's membership of one namespace.
struct Socket {
    std::string sid;
    std::string nsp;
    Session* session = nullptr;  // null once it has left
    std::list<std::shared_ptr<TaskState>> tasks;
};

struct Namespace {
    Authorizer authorizer;
    ConnectHandler on_connect;
    DisconnectHandler on_disconnect;
    OverflowHandler on_overflow;
    std::unordered_map<std::string, EventHandler> events;
    std::unordered_map<std::string, std::shared_ptr<Socket>> members;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    asio::any_io_executor executor;
    Options options;
    std::vector<std::string> allowed_origins;  // the HTTP server's, taken at attach
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
    std::map<std::string, Namespace, std::less<>> namespaces;
    std::unordered_map<std::string, std::shared_ptr<Socket>> clients;  // by namespace sid
    // Sessions that have joined no namespace yet, by remote address.
    std::unordered_map<std::string, std::size_t> unjoined;

    // Whether a new session of a client at `address` may open now.
    bool may_open(const std::string& address) const {
        if (sessions.size() >= options.max_sessions) return false;
        const auto it = unjoined.find(address);
        return it == unjoined.end() || it->second < options.max_unjoined_per_address;
    }

    void leave(const std::shared_ptr<Socket>& socket, std::string_view reason);
    // A new task slot of the client, or null when it has its cap of tasks.
    std::shared_ptr<TaskState> new_task(const std::shared_ptr<Socket>& socket);
    void spawn_task(const std::shared_ptr<Socket>& socket, std::shared_ptr<TaskState> state, asio::awaitable<void> task);
    bool handle_eio(Session& session, const EioPacket& packet);
    bool handle_sio(Session& session, std::string_view text);
};

namespace {

// One Engine.IO connection. The outbound queue lives here, not in a transport,
// so packets queued during an upgrade go out on whichever transport follows.
struct Session : std::enable_shared_from_this<Session> {
    Session(std::shared_ptr<Server::Impl> owner, Transport t)
        : impl(std::move(owner)), sid(make_id()), transport(t), created(std::chrono::steady_clock::now()),
          signal(impl->executor), ping_timer(impl->executor), drained(impl->executor) {}

    std::shared_ptr<Server::Impl> impl;
    std::string sid;
    std::string address;  // the client's
    bool unjoined = false;  // counted in impl->unjoined
    Transport transport;
    State state = State::open;
    std::chrono::steady_clock::time_point created;
    bool upgrading = false;
    bool noop_due = false;       // a pending poll is to be answered with noop
    bool get_pending = false;
    bool waiting_pong = false;
    bool ever_connected = false;
    bool overflowed = false;
    bool closed_by_client = false;
    std::deque<Buffer> queue;
    std::size_t queued_bytes = 0;
    facility::coro::WakeSignal signal;  // wakes the poll or WebSocket writer
    asio::steady_timer ping_timer;  // heartbeat, then the grace period of a graceful close
    facility::coro::WakeSignal drained;  // woken when a transport takes the queue (wakes `send`)
    std::function<void()> abort_transport;
    std::map<std::string, std::shared_ptr<Socket>, std::less<>> sockets;  // by namespace

    void notify() { signal.cancel(); }

    // Counted no longer among the sessions that joined no namespace: it
    // joined one, or it ended.
    void uncount() {
        if (!unjoined) return;
        unjoined = false;
        const auto it = impl->unjoined.find(address);
        if (it != impl->unjoined.end() && --it->second == 0) impl->unjoined.erase(it);
    }

    // Bytes count from the push until their transport has written them, so
    // a packet being written counts too and the bound is a hard one.
    void push(Buffer packet) {
        if (state == State::closed || overflowed) return;
        if (queued_bytes + packet->size() > impl->options.max_queued_bytes) {
            // Closed from a posted call: the caller may be iterating a namespace.
            overflowed = true;
            transport_log().warning("session %s: outbound queue over %d bytes, closing", sid,
                                    static_cast<long>(impl->options.max_queued_bytes));
            asio::post(impl->executor, [self = shared_from_this()] { self->close("queue overflow", false); });
            return;
        }
        queued_bytes += packet->size();
        queue.push_back(std::move(packet));
        notify();
    }
    void written(std::size_t bytes) {
        queued_bytes -= std::min(bytes, queued_bytes);
        drained.cancel();  // wakes `send`
    }
    void push(std::string packet) { push(std::make_shared<const std::string>(std::move(packet))); }

    // Leaves every namespace; a graceful close first sends what is queued.
    void close(std::string_view reason, bool graceful) {
        if (state != State::open) {
            if (!graceful) finalize();
            return;
        }
        auto self = shared_from_this();
        state = State::closing;
        auto left = std::move(sockets);
        sockets.clear();
        for (auto& [nsp, socket] : left) impl->leave(socket, reason);
        if (!graceful) {
            finalize();
            return;
        }
        notify();  // a held poll takes what is queued; the next one gets the close packet
        ping_timer.cancel();  // the heartbeat turns into the grace period
    }

    void finalize() {
        if (state == State::closed) return;
        auto self = shared_from_this();
        if (state == State::open) close("transport close", false);
        if (state == State::closed) return;
        state = State::closed;
        transport_log().debug("session %s closed", sid);
        impl->sessions.erase(sid);
        uncount();
        signal.cancel();
        drained.cancel();
        ping_timer.cancel();
        // A client's close packet over WebSocket gets a close frame (the
        // writer sends it), not a dropped connection.
        if (abort_transport && !closed_by_client) abort_transport();
    }

    // The queued packets that fit in one polling body of `limit` bytes (at
    // least one); `taken` gets them, released once the body is written or
    // given back when it could not be.
    std::string take_payload(std::size_t limit, std::vector<Buffer>& taken) {
        std::string body;
        std::size_t bytes = 0;
        while (!queue.empty()) {
            const std::size_t size = queue.front()->size();
            if (bytes > 0 && body.size() + 1 + size > limit) break;
            if (!body.empty()) body += record_separator;
            body += *queue.front();
            bytes += size;
            taken.push_back(std::move(queue.front()));
            queue.pop_front();
        }
        return body;
    }
    // Packets of an answer that was not delivered, first again in the queue (still counted).
    void give_back(std::vector<Buffer>& taken) {
        queue.insert(queue.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
        taken.clear();
    }
};

asio::awaitable<void> heartbeat(std::shared_ptr<Session> s) {
    auto& timer = s->ping_timer;
    const Options& o = s->impl->options;
    const auto connect_deadline = s->created + o.connect_timeout;
    beast::error_code ec;
    while (s->state == State::open) {
        const auto ping_at = std::chrono::steady_clock::now() + o.ping_interval;
        do {
            // Woken at the connect deadline too when it comes first, so an
            // idle handshake leaves the session table soon.
            timer.expires_at(s->ever_connected ? ping_at : std::min(ping_at, connect_deadline));
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (s->state != State::open) break;
            if (!s->ever_connected && std::chrono::steady_clock::now() >= connect_deadline) {
                s->close("connect timeout", false);
                co_return;
            }
        } while (!ec && std::chrono::steady_clock::now() < ping_at);
        if (s->state != State::open) break;
        if (ec) continue;  // a pong restarted the interval
        s->push(std::string(1, static_cast<char>(EioType::ping)));
        s->waiting_pong = true;
        timer.expires_after(o.ping_timeout);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (s->state != State::open) break;
        if (s->waiting_pong) {
            s->close("ping timeout", false);
            co_return;
        }
    }
    if (s->state == State::closing) {
        // Time for the last packets to leave; a client that does not take them is cut off.
        timer.expires_after(o.ping_timeout);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        s->finalize();
    }
}

// --- HTTP helpers ---------------------------------------------------------

enum class ErrorCode { transport_unknown = 0, session_unknown, bad_handshake_method, bad_request, forbidden, unsupported_version };

constexpr std::string_view error_messages[] = {"Transport unknown", "Session ID unknown", "Bad handshake method",
                                              "Bad request", "Forbidden", "Unsupported protocol version"};

Response text_response(const Request& req, http::status status, std::string body,
                       std::string_view type = "text/plain; charset=UTF-8") {
    Response res = make_response(req, status, std::move(body), type);
    res.set(http::field::cache_control, "no-store");
    return res;
}

Response error_response(const Request& req, ErrorCode code, http::status status = http::status::bad_request) {
    json::object body{{"code", static_cast<int>(code)}, {"message", error_messages[static_cast<int>(code)]}};
    Response res = text_response(req, status, json::serialize(body), "application/json");
    res.keep_alive(false);  // the request body, if any, was not read
    if (code == ErrorCode::forbidden) {
        res.erase(http::field::access_control_allow_origin);
        res.erase(http::field::access_control_allow_credentials);
    }
    return res;
}

asio::awaitable<bool> answer(Connection& conn, const std::vector<std::string>& origins, const Request& req,
                             Response res) {
    add_cors_headers(req, res, origins);
    const bool keep = res.keep_alive();
    co_return co_await write_response(conn, res) && keep;
}

std::string handshake(const Session& s, bool polling) {
    const Options& o = s.impl->options;
    json::object open{{"sid", s.sid},
                      {"upgrades", polling ? json::array{"websocket"} : json::array{}},
                      {"pingInterval", o.ping_interval.count()},
                      {"pingTimeout", o.ping_timeout.count()},
                      {"maxPayload", o.max_payload}};
    return static_cast<char>(EioType::open) + json::serialize(open);
}

// The client's address, which bounds its sessions that join no namespace.
std::string remote_address(Connection& conn) {
    beast::error_code ec;
    const auto endpoint = conn.stream.socket().remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

std::shared_ptr<Session> new_session(const std::shared_ptr<Server::Impl>& impl, Transport transport, std::string address) {
    auto s = std::make_shared<Session>(impl, transport);
    s->address = std::move(address);
    s->unjoined = true;
    ++impl->unjoined[s->address];
    impl->sessions.emplace(s->sid, s);
    asio::co_spawn(impl->executor, heartbeat(s), [](std::exception_ptr e) { log_failure("heartbeat", e); });
    return s;
}

// --- long-polling -------------------------------------------------------

// Waits until the session wakes its poll; false when the client closes the
// connection meanwhile (it gave the poll up: nothing may be written to it).
// The connection is watched while `watch` holds; bytes that come instead (a
// request sent behind the poll) are left unread and end the watch.
asio::awaitable<bool> wait_for_packets(Connection& conn, Session& s, bool& watch) {
    using namespace asio::experimental::awaitable_operators;
    beast::error_code woken, ready;
    if (!watch) {
        co_await s.signal.async_wait(asio::redirect_error(use_awaitable, woken));
        co_return true;
    }
    auto& socket = conn.stream.socket();
    auto wake = s.signal.async_wait(asio::redirect_error(use_awaitable, woken));
    auto readable = socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(use_awaitable, ready));
    const auto which = co_await (std::move(wake) || std::move(readable));
    if (which.index() == 0) co_return true;
    beast::error_code ec;
    if (ready || socket.available(ec) == 0 || ec) co_return false;  // end of stream or reset
    watch = false;
    co_return true;
}

asio::awaitable<bool> poll(Connection& conn, const Request& req, std::shared_ptr<Session> s) {
    if (s->get_pending) {
        s->close("multiple poll requests", false);
        co_return co_await answer(conn, s->impl->allowed_origins, req, error_response(req, ErrorCode::bad_request));
    }
    s->get_pending = true;
    bool hung_up = false;
    bool watch = conn.buffer.size() == 0;
    while (!hung_up && s->queue.empty() && s->state == State::open && !s->noop_due && s->transport == Transport::polling)
        hung_up = !co_await wait_for_packets(conn, *s, watch);
    if (hung_up) {
        s->get_pending = false;
        co_return false;  // what is queued waits for the client's next poll
    }
    // The close packet travels alone: the JavaScript client handles a close in
    // the same payload before the Socket.IO packets queued ahead of it.
    std::string body;
    bool last = false;
    std::vector<Buffer> taken;
    if (s->transport == Transport::polling && !s->queue.empty()) {
        body = s->take_payload(s->impl->options.max_payload, taken);
    } else if (s->state == State::closing || (s->state == State::closed && !s->closed_by_client)) {
        body = static_cast<char>(EioType::close);
        last = true;
    } else {
        body = static_cast<char>(EioType::noop);
    }
    s->noop_due = false;
    Response res = text_response(req, http::status::ok, std::move(body));
    add_cors_headers(req, res, s->impl->allowed_origins);
    const bool keep = res.keep_alive();
    const bool delivered = co_await write_response(conn, res);
    // Pending until its write has ended: a GET taken meanwhile would carry
    // later packets, and a failed write puts these back in front of them.
    s->get_pending = false;
    if (delivered) {
        std::size_t bytes = 0;
        for (const auto& packet : taken) bytes += packet->size();
        s->written(bytes);
    } else {
        s->give_back(taken);  // the client's next poll gets them
    }
    if (last) s->finalize();
    co_return delivered && keep;
}

asio::awaitable<bool> post(std::shared_ptr<Server::Impl> impl, Connection& conn, RequestParser& parser,
                           std::shared_ptr<Session> s) {
    const Request& req = parser.get();
    if (const auto length = parser.content_length(); length && *length > impl->options.max_payload) {
        s->close("payload too large", false);
        Response res = text_response(req, http::status::payload_too_large, "Payload Too Large");
        res.keep_alive(false);
        co_return co_await answer(conn, impl->allowed_origins, req, std::move(res));
    }
    if (!co_await read_body(conn, parser, impl->options.max_payload)) {
        s->close("payload too large", false);
        co_return false;
    }
    if (s->state == State::open) {
        for (std::string_view part : split_payload(req.body())) {
            const auto packet = parse_eio(part);
            if (!packet || !impl->handle_eio(*s, *packet)) {
                s->close("parse error", false);
                co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_request));
            }
            if (s->state != State::open) break;
        }
    }
    co_return co_await answer(conn, impl->allowed_origins, req, text_response(req, http::status::ok, "ok"));
}

// --- WebSocket ------------------------------------------------------------

// Bounds the closing handshake about to start: a client that never answers
// the close frame is cut off after `limit`, and holds no stop up longer.
void bound_close(WsStream& ws, std::chrono::milliseconds limit) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
}

asio::awaitable<void> ws_writer(std::shared_ptr<Session> s, WsStream& ws) {
    beast::error_code ec;
    for (;;) {
        while (s->queue.empty() && s->state == State::open)
            co_await s->signal.async_wait(asio::redirect_error(use_awaitable, ec));
        if (s->queue.empty() || s->state == State::closed) break;
        const Buffer packet = s->queue.front();
        s->queue.pop_front();
        co_await ws.async_write(asio::buffer(*packet), asio::redirect_error(use_awaitable, ec));
        s->written(packet->size());
        if (ec) {
            s->close("transport error", false);
            co_return;
        }
    }
    if (s->state == State::closing || s->closed_by_client) {
        bound_close(ws, s->impl->options.close_timeout);
        co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
        s->finalize();
    }
}

// Reads until the socket ends, while a writer task sends the session's queue.
asio::awaitable<void> run_websocket(std::shared_ptr<Server::Impl> impl, std::shared_ptr<Session> s, WsStream& ws) {
    s->abort_transport = [&ws] {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
    };
    bool writer_done = false;
    facility::coro::WakeSignal writer_end(impl->executor);
    auto on_writer_end = [&writer_done, &writer_end](std::exception_ptr e) {
        log_failure("WebSocket writer", e);
        writer_done = true;
        writer_end.wake_all();
    };
    asio::co_spawn(impl->executor, ws_writer(s, ws), on_writer_end);
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        if (s->state != State::open) {
            buffer.clear();
            continue;  // closing: drain until the close handshake ends
        }
        const std::string_view text{static_cast<const char*>(buffer.data().data()), buffer.size()};
        const auto packet = ws.got_text() ? parse_eio(text) : std::nullopt;
        const bool ok = packet && impl->handle_eio(*s, *packet);
        buffer.clear();
        if (!ok) {
            s->close("parse error", false);
            break;
        }
    }
    s->close("transport close", false);
    while (!writer_done) co_await writer_end.async_wait(asio::redirect_error(use_awaitable, ec));
    s->abort_transport = nullptr;
}

// The probe of a polling session's upgrade: 2probe / 3probe, then 5.
asio::awaitable<bool> probe(std::shared_ptr<Session> s, WsStream& ws, std::chrono::milliseconds timeout) {
    auto& stream = beast::get_lowest_layer(ws);
    beast::flat_buffer buffer;
    beast::error_code ec;
    auto read_text = [&]() -> asio::awaitable<std::string> {
        buffer.clear();
        co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec || !ws.got_text()) co_return std::string{};
        co_return beast::buffers_to_string(buffer.data());
    };
    stream.expires_after(timeout);
    std::string first = co_await read_text();
    // A session closing gracefully still upgrades: the client has paused
    // polling, so its last packets can only leave on the new socket.
    if (first != "2probe" || s->state == State::closed) co_return false;
    co_await ws.async_write(asio::buffer(std::string_view("3probe")), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    s->noop_due = true;  // ends a poll the client holds, so it can pause polling
    s->notify();
    std::string second = co_await read_text();
    stream.expires_never();
    co_return second == "5" && s->state != State::closed;
}

asio::awaitable<bool> serve_websocket(std::shared_ptr<Server::Impl> impl, Connection& conn, const Request& req,
                                      std::string_view sid) {
    std::shared_ptr<Session> s;
    const std::string address = remote_address(conn);
    if (!sid.empty()) {
        const auto it = impl->sessions.find(std::string(sid));
        if (it == impl->sessions.end())
            co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::session_unknown));
        s = it->second;
        if (s->transport != Transport::polling || s->upgrading || s->state != State::open)
            co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_request));
    } else if (!impl->may_open(address)) {
        co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_request, http::status::service_unavailable));
    }
    WsStream ws(std::move(conn.stream));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();  // Engine.IO pings do this
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(impl->options.max_payload);
    ws.auto_fragment(false);
    beast::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    if (!s) {
        if (!impl->may_open(address)) {  // others opened meanwhile
            bound_close(ws, impl->options.close_timeout);
            co_await ws.async_close(websocket::close_code::try_again_later, asio::redirect_error(use_awaitable, ec));
            co_return false;
        }
        s = new_session(impl, Transport::websocket, address);
        s->push(handshake(*s, false));
        co_await run_websocket(impl, s, ws);
        co_return false;
    }
    s->upgrading = true;
    const bool upgraded = co_await probe(s, ws, impl->options.upgrade_timeout);
    s->upgrading = false;
    if (!upgraded) {
        s->noop_due = false;
        beast::get_lowest_layer(ws).expires_never();  // the probe's own limit
        bound_close(ws, impl->options.close_timeout);
        co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
        co_return false;
    }
    s->transport = Transport::websocket;
    s->notify();  // a poll still held answers noop; the queue now goes out on the WebSocket
    co_await run_websocket(impl, s, ws);
    co_return false;
}

// --- the endpoint ----------------------------------------------------------

asio::awaitable<bool> serve(std::shared_ptr<Server::Impl> impl, Connection& conn, RequestParser& parser) {
    const Request& req = parser.get();
    const Options& o = impl->options;
    const std::string_view path = target_path(req.target());
    const std::string_view base = std::string_view(o.path).substr(0, o.path.size() - (o.path.ends_with('/') ? 1 : 0));
    if (path != o.path && path != base) {
        Response res = text_response(req, http::status::not_found, "Not Found");
        res.keep_alive(false);
        co_return co_await answer(conn, impl->allowed_origins, req, std::move(res));
    }
    if (!origin_allowed(req, impl->allowed_origins))
        co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::forbidden, http::status::forbidden));
    if (req.method() == http::verb::options) {
        if (!co_await read_body(conn, parser, o.max_payload)) co_return false;
        Response res = text_response(req, http::status::no_content, "");
        res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
        if (auto h = req.find(http::field::access_control_request_headers); h != req.end())
            res.set(http::field::access_control_allow_headers, h->value());
        co_return co_await answer(conn, impl->allowed_origins, req, std::move(res));
    }
    std::string eio, transport, sid;
    const auto url = boost::urls::parse_origin_form(req.target());
    if (!url) co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_request));
    for (const auto& param : url->params()) {
        if (param.key == "EIO") eio = param.value;
        else if (param.key == "transport") transport = param.value;
        else if (param.key == "sid") sid = param.value;
    }
    if (eio != "4") co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::unsupported_version));
    if (transport != "polling" && transport != "websocket")
        co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::transport_unknown));
    if (websocket::is_upgrade(req)) {
        if (transport != "websocket") co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_request));
        co_return co_await serve_websocket(impl, conn, req, sid);
    }
    if (transport != "polling") co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_request));
    if (sid.empty()) {
        if (req.method() != http::verb::get)
            co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_handshake_method));
        const std::string address = remote_address(conn);
        bool may = impl->may_open(address);
        if (may) {
            if (!co_await read_body(conn, parser, o.max_payload)) co_return false;
            may = impl->may_open(address);  // others opened meanwhile
        }
        if (!may)
            co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_request, http::status::service_unavailable));
        auto s = new_session(impl, Transport::polling, address);
        co_return co_await answer(conn, impl->allowed_origins, req, text_response(req, http::status::ok, handshake(*s, true)));
    }
    const auto it = impl->sessions.find(sid);
    if (it == impl->sessions.end() || it->second->transport != Transport::polling)
        co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, it == impl->sessions.end() ? ErrorCode::session_unknown
                                                                                     : ErrorCode::bad_request));
    std::shared_ptr<Session> s = it->second;
    if (req.method() == http::verb::post) co_return co_await post(impl, conn, parser, s);
    if (req.method() != http::verb::get) co_return co_await answer(conn, impl->allowed_origins, req, error_response(req, ErrorCode::bad_request));
    if (!co_await read_body(conn, parser, o.max_payload)) co_return false;
    co_return co_await poll(conn, req, s);
}

Session& session_of(const Socket& socket) { return *socket.session; }

}  // namespace

// --- Socket.IO ---------------------------------------------------------------

void Server::Impl::leave(const std::shared_ptr<Socket>& socket, std::string_view reason) {
    socket->session = nullptr;
    clients.erase(socket->sid);
    // Posted: a task may be the caller (a handler that disconnects its own
    // client), and Asio cannot take the cancellation of a running coroutine
    // that then finishes without suspending.
    asio::post(executor, [socket] {
        const auto tasks = socket->tasks;  // a cancelled task may end at once and leave the list
        for (auto& task : tasks) task->signal.emit(asio::cancellation_type::terminal);
    });
    auto ns = namespaces.find(socket->nsp);
    if (ns == namespaces.end()) return;
    ns->second.members.erase(socket->sid);
    if (ns->second.on_disconnect) ns->second.on_disconnect(socket->sid, reason);
}

std::shared_ptr<TaskState> Server::Impl::new_task(const std::shared_ptr<Socket>& socket) {
    if (socket->tasks.size() >= options.max_tasks_per_client) return nullptr;
    return std::make_shared<TaskState>(executor);
}

void Server::Impl::spawn_task(const std::shared_ptr<Socket>& socket, std::shared_ptr<TaskState> state,
                              asio::awaitable<void> task) {
    auto slot = socket->tasks.insert(socket->tasks.end(), state);
    auto done = [socket, slot](std::exception_ptr error) {
        socket->tasks.erase(slot);
        log_failure("handler of " + socket->nsp, error);
    };
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
}

bool Server::Impl::handle_eio(Session& s, const EioPacket& packet) {
    switch (packet.type) {
    case EioType::close:
        s.closed_by_client = true;
        s.close("transport close", false);
        return true;
    case EioType::pong:
        s.waiting_pong = false;
        s.ping_timer.cancel();
        return true;
    case EioType::message:
        return handle_sio(s, packet.data);
    case EioType::noop:
        return true;
    default:
        return false;  // open, upgrade outside a probe, or a client ping (servers ping in v4)
    }
}

bool Server::Impl::handle_sio(Session& s, std::string_view text) {
    auto packet = parse_sio(text);
    if (!packet) return false;
    const std::string& nsp = packet->nsp;
    const auto ns = namespaces.find(nsp);
    const auto joined = s.sockets.find(nsp);
    switch (packet->type) {
    case SioType::connect: {
        if (ns == namespaces.end()) {
            s.push(encode_sio(SioType::connect_error, nsp, std::nullopt, R"({"message":"Invalid namespace"})"));
            return true;
        }
        if (joined != s.sockets.end()) {
            s.push(encode_sio(SioType::connect, nsp, std::nullopt, json::serialize(json::object{{"sid", joined->second->sid}})));
            return true;
        }
        if (ns->second.authorizer) {
            if (auto refusal = ns->second.authorizer(packet->data)) {
                s.push(encode_sio(SioType::connect_error, nsp, std::nullopt,
                                  json::serialize(json::object{{"message", *refusal}})));
                return true;
            }
        }
        auto socket = std::make_shared<Socket>();
        socket->sid = make_id();
        socket->nsp = nsp;
        socket->session = &s;
        s.sockets.emplace(nsp, socket);
        ns->second.members.emplace(socket->sid, socket);
        clients.emplace(socket->sid, socket);
        s.ever_connected = true;
        s.uncount();
        s.push(encode_sio(SioType::connect, nsp, std::nullopt, json::serialize(json::object{{"sid", socket->sid}})));
        if (ns->second.on_connect) {
            if (auto task = new_task(socket)) spawn_task(socket, task, ns->second.on_connect(socket->sid, std::move(packet->data)));
        }
        return true;
    }
    case SioType::disconnect:
        if (joined != s.sockets.end()) {
            auto socket = joined->second;
            s.sockets.erase(joined);
            leave(socket, "client namespace disconnect");
        }
        return true;
    case SioType::event: {
        if (joined == s.sockets.end() || ns == namespaces.end()) return true;  // not joined: ignored
        json::array& payload = packet->data.get_array();
        const std::string name = event_name(payload);
        const auto handler = ns->second.events.find(name);
        if (handler == ns->second.events.end()) return true;
        auto task = new_task(joined->second);
        Event event{joined->second->sid, nsp, name, json::array(payload.begin() + 1, payload.end()), packet->id,
                    TaskStateAccess::handle(task)};
        if (!task) {
            if (ns->second.on_overflow) {
                ns->second.on_overflow(std::move(event));
            } else {
                log().warning("client %s of %s has %d tasks running: event dropped", joined->second->sid, nsp,
                              static_cast<long>(joined->second->tasks.size()));
            }
            return true;
        }
        spawn_task(joined->second, task, handler->second(std::move(event)));
        return true;
    }
    case SioType::ack:
        return true;  // the server asks for no acknowledgements
    default:
        return false;
    }
}

// --- public API --------------------------------------------------------------

const json::value& Event::data() const {
    static const json::value null;
    return args.empty() ? null : args.front();
}

Server::Server(asio::any_io_executor executor, Options options) : impl_(std::make_shared<Impl>()) {
    impl_->executor = std::move(executor);
    impl_->options = std::move(options);
}

Server::~Server() {
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [sid, s] : impl_->sessions) all.push_back(s);
    for (auto& s : all) s->close("server shutting down", false);
    // Connections may keep the layer's state a while longer; no handler,
    // whose owner goes with this server, may run from it.
    impl_->namespaces.clear();
}

void Server::attach(HttpServer& http) {
    impl_->allowed_origins = http.options().allowed_origins;
    std::string prefix = impl_->options.path;
    if (prefix.ends_with('/')) prefix.pop_back();
    http.mount(prefix, [impl = impl_](Connection& conn, RequestParser& parser) { return serve(impl, conn, parser); });
}

void Server::add_namespace(const std::string& nsp) { impl_->namespaces[nsp]; }
void Server::on(const std::string& nsp, const std::string& event, EventHandler handler) {
    impl_->namespaces[nsp].events[event] = std::move(handler);
}
void Server::on_connect(const std::string& nsp, ConnectHandler handler) {
    impl_->namespaces[nsp].on_connect = std::move(handler);
}
void Server::on_disconnect(const std::string& nsp, DisconnectHandler handler) {
    impl_->namespaces[nsp].on_disconnect = std::move(handler);
}
void Server::on_overflow(const std::string& nsp, OverflowHandler handler) {
    impl_->namespaces[nsp].on_overflow = std::move(handler);
}
void Server::set_authorizer(const std::string& nsp, Authorizer authorizer) {
    impl_->namespaces[nsp].authorizer = std::move(authorizer);
}

bool Server::emit_to(std::string_view sid, std::string_view event, const json::value& data) {
    const auto it = impl_->clients.find(std::string(sid));
    if (it == impl_->clients.end()) return false;
    session_of(*it->second).push(encode_event(it->second->nsp, event, data));
    return true;
}

bool Server::emit_text_to(std::string_view sid, std::string_view event, std::string_view json_text) {
    const auto it = impl_->clients.find(std::string(sid));
    if (it == impl_->clients.end()) return false;
    session_of(*it->second).push(encode_event_text(it->second->nsp, event, json_text));
    return true;
}

asio::awaitable<bool> Server::send(std::string sid, std::string event, std::string json_text) {
    const auto it = impl_->clients.find(sid);
    if (it == impl_->clients.end()) co_return false;
    const std::shared_ptr<Socket> socket = it->second;
    const std::shared_ptr<Session> s = session_of(*socket).shared_from_this();
    const std::size_t mark = impl_->options.send_watermark;
    s->push(encode_event_text(socket->nsp, event, json_text));
    beast::error_code ec;
    while (socket->session && s->state == State::open && s->queued_bytes > mark) {
        co_await s->drained.async_wait(asio::redirect_error(use_awaitable, ec));
        // The timer is cancelled both to wake senders and to cancel this task.
        const auto cs = co_await asio::this_coro::cancellation_state;
        facility::coro::throw_if_cancelled(cs);
    }
    co_return socket->session != nullptr && s->state == State::open;
}

std::size_t Server::broadcast(std::string_view nsp, std::string_view event, const json::value& data) {
    return broadcast_text(nsp, event, to_json_text(data));
}

std::size_t Server::broadcast_text(std::string_view nsp, std::string_view event, std::string_view json_text) {
    const auto ns = impl_->namespaces.find(nsp);
    if (ns == impl_->namespaces.end() || ns->second.members.empty()) return 0;
    const Buffer packet = std::make_shared<const std::string>(encode_event_text(nsp, event, json_text));
    for (auto& [sid, socket] : ns->second.members) session_of(*socket).push(packet);
    return ns->second.members.size();
}

bool Server::ack(const Event& event, const json::array& args) {
    if (!event.ack_id) return false;
    const auto it = impl_->clients.find(event.sid);
    if (it == impl_->clients.end()) return false;
    session_of(*it->second).push(encode_sio(SioType::ack, event.nsp, event.ack_id, to_json_text(args)));
    return true;
}

bool Server::disconnect(std::string_view sid) {
    const auto it = impl_->clients.find(std::string(sid));
    if (it == impl_->clients.end()) return false;
    auto socket = it->second;
    Session& s = session_of(*socket);
    auto keep = s.shared_from_this();
    s.push(encode_sio(SioType::disconnect, socket->nsp, std::nullopt, ""));
    s.sockets.erase(socket->nsp);
    impl_->leave(socket, "server namespace disconnect");
    if (s.sockets.empty()) s.close("forced close", true);
    return true;
}

void Server::close_all() {
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [sid, s] : impl_->sessions) all.push_back(s);
    for (auto& s : all) s->close("server shutting down", true);
}

std::size_t Server::session_count() const { return impl_->sessions.size(); }

std::size_t Server::client_count(std::string_view nsp) const {
    const auto ns = impl_->namespaces.find(nsp);
    return ns == impl_->namespaces.end() ? 0 : ns->second.members.size();
}

}  // namespace server::socketio
