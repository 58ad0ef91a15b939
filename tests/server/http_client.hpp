// A small blocking HTTP/1.1 client for tests: one request per connection,
// optionally from another loopback source address; raw client sockets, and
// the ways a client can leave in the middle of an answer.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zolto::test {

namespace http = boost::beast::http;

struct HttpResult {
    unsigned status = 0;
    std::string body;
    http::fields headers;
};

// A blocking client socket to 127.0.0.1:port; -1 when it cannot connect.
inline int connect_to(unsigned short port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A way a client leaves an answer it asked for on `fd` (its request sent),
// taking the socket with it. A peer that closed its end before its socket
// is reset (nothing unread at its close, or a half-close first) makes the
// server's next write fail with EPIPE, the error that comes with SIGPIPE;
// the others make it fail with ECONNRESET.
struct WayToLeave {
    const char* what;
    std::function<void(int fd)> leave;
};

// Reads about `bytes` of the answer, then takes what has arrived until
// nothing more does, so a close that follows leaves nothing unread.
inline void read_some_then_drain(int fd, std::size_t bytes) {
    char buf[64 * 1024];
    for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

inline std::vector<WayToLeave> ways_to_leave() {
    return {
        {"closed with nothing unread",
         [](int fd) {
             read_some_then_drain(fd, 1 << 20);
             ::close(fd);
         }},
        {"half-closed after its request, then closed",
         [](int fd) {
             ::shutdown(fd, SHUT_WR);
             read_some_then_drain(fd, 1 << 20);
             ::close(fd);
         }},
        {"closed with data unread",
         [](int fd) {
             char buf[64 * 1024];
             ::recv(fd, buf, sizeof buf, MSG_WAITALL);
             ::close(fd);
         }},
        {"reset",
         [](int fd) {
             read_some_then_drain(fd, 2 << 20);
             const linger abort{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             ::close(fd);
         }},
        {"its process killed",
         [](int fd) {
             // The child holds the socket's last reference when it dies.
             const pid_t child = ::fork();
             if (child == 0) {
                 char buf[64 * 1024];
                 ::recv(fd, buf, sizeof buf, 0);
                 ::raise(SIGKILL);
             }
             ::close(fd);
             int status = 0;
             ::waitpid(child, &status, 0);
         }},
    };
}

inline HttpResult http_request(unsigned short port, const std::string& target, http::verb method = http::verb::get,
                               std::vector<std::pair<http::field, std::string>> headers = {},
                               std::string body = {}, const std::string& source_address = {}) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    if (!source_address.empty()) {  // another loopback address, as a second client machine
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(source_address), 0});
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(false);
    for (auto& [field, value] : headers) req.set(field, value);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(method == http::verb::head);
    http::read(socket, buffer, parser);
    auto res = parser.release();
    HttpResult out;
    out.status = res.result_int();
    out.body = std::move(res.body());
    for (const auto& f : res) out.headers.set(f.name_string(), f.value());
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    return out;
}

}  // namespace zolto::test
