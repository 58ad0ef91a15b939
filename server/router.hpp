// Request routing of the HTTP server: every route of the process goes
// through one Router. Handlers are plain functions (or coroutines) from a
// request and its path parameters to a response, so they are testable
// without sockets. HEAD (answered by the GET handler without its body), 405
// with its Allow header and 404 are decided here, once.
//
// A handler's exception, and the router's own 404/405/400, go to one error
// responder (the server that owns the routes sets it; the default answers
// HttpError's status and 500 for anything else) so that every failure is
// answered the same way.
//
// Routes are added before the server starts; handle() runs on the server's
// event loop thread. This layer knows nothing of what the routes serve.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The values of a pattern's "{name}" segments, percent-decoded.
using Params = std::map<std::string, std::string, std::less<>>;

using Handler = std::function<boost::asio::awaitable<Response>(const Request&, const Params&)>;
using PlainHandler = std::function<Response(const Request&)>;
// Answers a failure: an HttpError, or whatever a handler threw.
using ErrorResponder = std::function<Response(const Request&, std::exception_ptr)>;

// An answer decided by the HTTP layer or a handler: a status and a detail text.
class HttpError : public std::runtime_error {
public:
    HttpError(http::status status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
    http::status status() const { return status_; }

private:
    http::status status_;
};

// The one response builder: the request's version and keep-alive, a body and its type.
Response make_response(const Request& req, http::status status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");

// The path part of a request target (before '?').
std::string_view target_path(std::string_view target);

// Cross-origin policy, one meaning for HTTP routes and Socket.IO. A request
// without an Origin header is no cross-origin browser request and is allowed;
// otherwise its origin must be the server's own (scheme and the request's
// Host) or one of `allowed` ("*" allows any; set it only on purpose).
bool origin_allowed(const Request& req, const std::vector<std::string>& allowed);
// Echoes an allowed Origin (with credentials), so browsers hand the page the answer.
void add_cors_headers(const Request& req, Response& res, const std::vector<std::string>& allowed);

class Router {
public:
    Router();

    // `pattern` is a path of segments, each literal or "{name}" (one
    // non-empty segment, percent-decoded into the parameters). When several
    // routes match, the one added first wins; adding the same method and
    // pattern again replaces the handler (an override keeps its place).
    void add(http::verb method, std::string pattern, Handler handler);
    void add(http::verb method, std::string pattern, PlainHandler handler);

    void set_error_responder(ErrorResponder responder);

    // The handler's response; 404 for an unmatched path, 405 (with Allow)
    // for a matched path without that method, 400 for a malformed target.
    // HEAD is answered by the GET handler, Content-Length kept, body dropped.
    boost::asio::awaitable<Response> handle(const Request& req) const;

    // The error responder's answer to a failure.
    Response error(const Request& req, std::exception_ptr failure) const;

private:
    struct Route {
        http::verb method;
        std::string pattern;
        std::vector<std::string> segments;  // "{name}" for parameters
        Handler handler;
    };
    std::optional<Params> match(const Route& route, const std::vector<std::string>& segments) const;
    boost::asio::awaitable<Response> dispatch(const Request& req) const;

    std::vector<Route> routes_;
    ErrorResponder responder_;
};

}  // namespace server
