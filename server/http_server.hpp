// The viewer's HTTP/1.1 server: one acceptor and one coroutine per connection,
// all on the io_context given to it, which one thread runs (the event loop).
// Requests go to the Router, except those whose path starts with a mounted
// prefix: a mount takes the connection over after the request header is read
// (Socket.IO long-polling and WebSocket upgrades use it). A request whose
// body length or Host is ambiguous (a Transfer-Encoding not ending in
// chunked, two Host headers, a Host with more than host and port) is
// answered 400 and its connection closed, before routes or mounts see it.
// An absolute-form target is read as its origin form, its authority taking
// the Host header's place; a client that sent "Expect: 100-continue" gets
// "100 Continue" when its body is about to be read.
// While a route's handler runs, the connection is watched: a client that
// goes away (its end closed or reset) has the handler cancelled (terminal),
// which ends the waits and parses it was doing for no one; nothing is
// written and the connection closes once the handler has ended. A client
// that sends its next request meanwhile (pipelining) stays and is answered
// in turn. Mounts, which own their connections, are not watched.
// Start-up and clean-up hooks and the tasks that live as long as the
// application belong to the server: startup() runs the hooks in order,
// spawn() starts an application task (its failure is logged, never
// swallowed), cleanup() stops accepting and serving, ends the requests
// whose route handlers still run (their clients get a close at once, the
// handlers are cancelled as when a client goes), cancels those tasks and
// waits for them, runs the clean-up hooks in reverse order and gives the
// requests under way a short time to end, so nothing is left to resume on
// a loop that then stops.
// Not thread-safe: construct, add routes, mounts and hooks, then listen(),
// startup() and run the io_context; cleanup() and stop() from the loop thread.
#pragma once

#include "server/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Logger of the HTTP server.
inline constexpr const char* LOGGER_NAME = "server.http";

struct HttpOptions {
    // Larger bodies of routes get 413; a mount reads its bodies with its own limit.
    std::size_t body_limit = 1024 * 1024;
    std::chrono::seconds read_timeout{30};               // header or body of one request
    // Longest wait for a response's next bytes to be taken: a slow reader
    // that keeps reading gets the whole answer, a stalled one is cut.
    std::chrono::milliseconds write_timeout{30000};
    // The same for a file body, longer: a reader that limits its rate
    // (a download tool's rate limit) takes what its own kernel buffered,
    // up to tens of megabytes, before the server can write again, which
    // at 200 KB/s is a minute or more of silence; and a waiting file body
    // holds a descriptor, no memory.
    std::chrono::milliseconds file_write_timeout{300000};
    // Accepted sockets past it are closed; never more than the descriptor
    // limit allows with room kept for files and child processes (see
    // connection_cap()).
    std::size_t max_connections = 20000;
    // Host names (no port) answered besides "localhost" and IP address
    // literals; "*" answers any. Other Host headers get 421 (logged at
    // debug level), so a page whose name was rebound to this address
    // reads nothing.
    std::vector<std::string> allowed_hosts;
    // Origins whose pages may use this server (routes and Socket.IO alike):
    // see origin_allowed(). Empty: only the server's own origin.
    std::vector<std::string> allowed_origins;
    // How long cleanup() waits for requests under way to end.
    std::chrono::milliseconds drain_timeout{3000};
    // Runs blocking work off the loop (the program's worker pool) and
    // gives its result back on the loop; a file body's bytes are copied
    // there, as much as the socket takes at a time, so the loop copies no
    // bytes and several answers are sent at once. Empty: on the loop.
    std::function<asio::awaitable<std::int64_t>(std::function<std::int64_t()>)> offload;
};

// A start-up or clean-up hook, awaited on the loop.
using Hook = std::function<asio::awaitable<void>()>;

// One accepted connection: what a mount works on.
struct Connection {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    const HttpOptions& options;
    // Answers the layer's own errors (413, 400) in the form of every other answer.
    const Router* router = nullptr;
};

using RequestParser = http::request_parser<http::string_body>;

// A mount gets the connection with the request header read (body not yet read).
// It returns true when the connection may serve another request, false when
// the connection is done (the server then closes it unless the mount moved
// the stream away).
using Mount = std::function<asio::awaitable<bool>(Connection&, RequestParser&)>;

// Reads the rest of the request (its body) with the given limit, declared
// or chunked, first answering "100 Continue" to a client that expects it;
// false on error, after answering 413 when the body was over the limit
// (400 when malformed).
asio::awaitable<bool> read_body(Connection& conn, RequestParser& parser, std::size_t limit);

// The connection cap for the process's descriptor limit: `wanted`, but
// never more than the soft RLIMIT_NOFILE less a reserve for files, pipes
// and child processes (an eighth of the limit, at least 16).
std::size_t connection_cap(std::size_t wanted);

// Whether the Host header may name this server: "localhost", an IP address
// literal (IPv4, or IPv6 in brackets) with any port or none, or a name of
// `allowed` (see HttpOptions::allowed_hosts); a port is never compared.
// HTTP/1.0 may leave Host out.
bool host_allowed(const Request& req, const std::vector<std::string>& allowed);

// Writes one response, the write timeout (a file body's own) counting from
// the last progress; false on error, never a signal, whatever the program
// does with SIGPIPE. A streamed body's slices are made one at a time, each
// written whole before the next is asked for; its maker is dropped when
// the body ends or fails (the client gone, a write timed out, the maker
// threw: false). A file body is sent from its descriptor by the kernel,
// after a header with its length.
asio::awaitable<bool> write_response(Connection& conn, Response& res);

class HttpServer {
public:
    HttpServer(asio::io_context& ioc, HttpOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Router& router();
    const HttpOptions& options() const;
    void mount(std::string path_prefix, Mount mount);

    void on_startup(Hook hook);
    void on_cleanup(Hook hook);
    // Runs the start-up hooks in the order added; a failing hook ends it
    // with that failure.
    asio::awaitable<void> startup();
    // Stops accepting and closes idle connections (a request read from then
    // on, an upgrade too, gets 503), closes the connections whose route
    // handler still runs and cancels that handler (terminal; nothing is
    // answered), cancels the application tasks and awaits their end, runs
    // the clean-up hooks in reverse order (a failing hook is logged and the
    // others still run), then waits up to drain_timeout for requests under
    // way (handlers ending, answers being written, mounts). Runs once;
    // later calls return.
    asio::awaitable<void> cleanup();
    // Starts a task that lives until cleanup() (or its own end); false, and
    // the task is dropped unstarted, once cleanup() has begun.
    bool spawn(std::string name, asio::awaitable<void> task);
    bool stopping() const;
    std::size_t task_count() const;

    // Binds and starts accepting; returns the bound endpoint (port 0 picks
    // one). Throws boost::system::system_error "cannot listen on ADDR:PORT: ...".
    asio::ip::tcp::endpoint listen(const asio::ip::address& address, unsigned short port);

    // Stops accepting; open connections end on their own.
    void stop();

    std::size_t connection_count() const;

    struct State;  // shared with the connection coroutines

private:
    asio::io_context& ioc_;
    std::shared_ptr<State> state_;  // outlives the server while connections use it
};

}  // namespace server
