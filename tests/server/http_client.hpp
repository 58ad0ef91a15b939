// A small blocking HTTP/1.1 client for tests: one request per connection,
// optionally from another loopback source address.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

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
