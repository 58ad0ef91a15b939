// Request routing of the viewer's HTTP server: plain functions from request
// to response, testable without sockets. Routes are added before the server
// starts; handle() runs on the server's event loop thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Handler = std::function<Response(const Request&)>;

// A response with the request's version and keep-alive, a body and its type.
Response make_response(const Request& req, http::status status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");

// The path part of a request target (before '?').
std::string_view target_path(std::string_view target);

class Router {
public:
    // Exact path match; a second add for the same method and path replaces the first.
    void add(http::verb method, std::string path, Handler handler);

    // The handler's response, 404 for an unknown path, 405 for a known path
    // with another method. HEAD is answered by the GET handler without body.
    Response handle(const Request& req) const;

private:
    std::map<std::pair<std::string, http::verb>, Handler, std::less<>> routes_;
};

}  // namespace server
