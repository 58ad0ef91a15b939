// The viewer's HTTP/1.1 server: one acceptor and one coroutine per connection,
// all on the io_context given to it, which one thread runs (the event loop).
// Requests go to the Router, except those whose path starts with a mounted
// prefix: a mount takes the connection over after the request header is read
// (Socket.IO long-polling and WebSocket upgrades use it).
// Not thread-safe: construct, add routes and mounts, then listen() and run the
// io_context; stop() from the loop thread.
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
    std::size_t body_limit = 1024 * 1024;               // larger bodies get 413
    std::chrono::seconds read_timeout{30};               // header or body of one request
    std::chrono::seconds write_timeout{30};
    std::size_t max_connections = 20000;                 // accepted sockets past it are closed
};

// One accepted connection: what a mount works on.
struct Connection {
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    const HttpOptions& options;
};

using RequestParser = http::request_parser<http::string_body>;

// A mount gets the connection with the request header read (body not yet read).
// It returns true when the connection may serve another request, false when
// the connection is done (the server then closes it unless the mount moved
// the stream away).
using Mount = std::function<asio::awaitable<bool>(Connection&, RequestParser&)>;

// Reads the rest of the request (its body) with the given limit; false on
// error, after answering 413 when the body was over the limit.
asio::awaitable<bool> read_body(Connection& conn, RequestParser& parser, std::size_t limit);

// Writes one response with the write timeout; false on error.
asio::awaitable<bool> write_response(Connection& conn, Response& res);

class HttpServer {
public:
    HttpServer(asio::io_context& ioc, HttpOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Router& router();
    void mount(std::string path_prefix, Mount mount);

    // Binds and starts accepting; returns the bound endpoint (port 0 picks one).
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
