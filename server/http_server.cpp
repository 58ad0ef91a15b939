#include "server/http_server.hpp"

#include "facility/logging/logging.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <list>
#include <unordered_map>

namespace server {

using asio::use_awaitable;
using tcp = asio::ip::tcp;

struct HttpServer::State {
    HttpOptions options;
    Router router;
    std::vector<std::pair<std::string, Mount>> mounts;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::size_t connections = 0;
    // Open connections, true while one of their requests is being answered.
    std::unordered_map<Connection*, bool> open;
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

bool is_cancellation(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Marks a connection open, and busy while a request is answered.
struct OpenConnection {
    HttpServer::State& state;
    Connection& conn;
    OpenConnection(HttpServer::State& s, Connection& c) : state(s), conn(c) { state.open.emplace(&conn, false); }
    ~OpenConnection() { state.open.erase(&conn); }
    void busy(bool b) { state.open[&conn] = b; }
};

// Counts a connection for its lifetime.
struct ConnectionCount {
    std::shared_ptr<HttpServer::State> state;
    explicit ConnectionCount(std::shared_ptr<HttpServer::State> s) : state(std::move(s)) { ++state->connections; }
    ~ConnectionCount() { --state->connections; }
    ConnectionCount(const ConnectionCount&) = delete;
    ConnectionCount& operator=(const ConnectionCount&) = delete;
};

const Mount* find_mount(const HttpServer::State& state, std::string_view path) {
    for (const auto& [prefix, mount] : state.mounts)
        if (path.starts_with(prefix)) return &mount;
    return nullptr;
}

Response error_response(unsigned version, http::status status, std::string_view text) {
    Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::string(text);
    res.prepare_payload();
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

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
    ConnectionCount counted{state};
    Connection conn{beast::tcp_stream(std::move(socket)), beast::flat_buffer{}, state->options};
    OpenConnection open{*state, conn};
    beast::error_code ec;
    while (!state->stopping) {
        RequestParser parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(state->options.body_limit);
        conn.stream.expires_after(state->options.read_timeout);
        co_await http::async_read_header(conn.stream, conn.buffer, parser,
                                         asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                ec != beast::error::timeout && ec != asio::error::connection_reset) {
                Response res = error_response(11, http::status::bad_request, "Bad Request\n");
                co_await write_response(conn, res);
            }
            break;
        }
        conn.stream.expires_never();
        open.busy(true);
        const std::string path{target_path(parser.get().target())};
        if (const Mount* mount = find_mount(*state, path)) {
            const bool more = co_await (*mount)(conn, parser);
            if (!more) break;
            open.busy(false);
            continue;
        }
        const bool read = co_await read_body(conn, parser, state->options.body_limit);
        if (!read) break;
        Response res = co_await state->router.handle(parser.get());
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
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;  // e.g. out of descriptors: keep accepting
        if (state->connections >= state->options.max_connections) {
            socket.close(ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(acceptor.get_executor(), serve_connection(state, std::move(socket)), [](std::exception_ptr e) {
            if (e && !is_cancellation(e)) log().error("connection failed: %s", describe(e));
        });
    }
}

}  // namespace

asio::awaitable<bool> read_body(Connection& conn, RequestParser& parser, std::size_t limit) {
    parser.body_limit(limit);
    beast::error_code ec;
    conn.stream.expires_after(conn.options.read_timeout);
    co_await http::async_read(conn.stream, conn.buffer, parser, asio::redirect_error(use_awaitable, ec));
    conn.stream.expires_never();
    if (ec == http::error::body_limit) {
        Response res = error_response(parser.get().version(), http::status::payload_too_large, "Payload Too Large\n");
        co_await write_response(conn, res);
    }
    co_return !ec;
}

asio::awaitable<bool> write_response(Connection& conn, Response& res) {
    beast::error_code ec;
    conn.stream.expires_after(conn.options.write_timeout);
    co_await http::async_write(conn.stream, res, asio::redirect_error(use_awaitable, ec));
    conn.stream.expires_never();
    co_return !ec;
}

HttpServer::HttpServer(asio::io_context& ioc, HttpOptions options)
    : ioc_(ioc), state_(std::make_shared<State>()) {
    state_->options = options;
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
        bool busy = false;
        for (auto& [conn, is_busy] : state->open) {
            if (is_busy) {
                busy = true;
                continue;
            }
            conn->stream.socket().cancel(ec);
        }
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
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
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
