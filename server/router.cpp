/*
 * Routes each request by splitting its target path into segments and comparing them with each
 * route's pattern segments, in the order the routes were added. handle() wraps dispatch().
 * dispatch() runs the first route that matches both path and method. If none matches, it builds a
 * 405 with Allow from the methods whose routes matched the path, or it throws 404 or 400. handle()
 * turns any exception into the error responder's answer, unless the coroutine was cancelled, and
 * then drops the body for HEAD.
 */
#include "server/router.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace server {

Response make_response(const Request& req, http::status status, ResponseText body, std::string_view content_type) {
    Response res{status, req.version()};
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Only a whole text has a known length. A streamed body is framed by chunks, or by the
    // connection closing.
    if (!res.body().streamed()) {
        res.prepare_payload();
    } else if (req.version() >= 11) {
        res.chunked(true);
    } else {
        // No length to give ahead: the body ends where the connection does.
        res.keep_alive(false);
    }
    return res;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

bool origin_allowed(const Request& req, const std::vector<std::string>& allowed) {
    const auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    const std::string_view origin = it->value();
    for (const auto& a : allowed)
        if (a == "*" || a == origin) return true;
    const std::string_view host = req[http::field::host];
    if (host.empty()) return false;
    for (std::string_view scheme : {"http://", "https://"})
        if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host))
            return true;
    return false;
}

void add_cors_headers(const Request& req, Response& res, const std::vector<std::string>& allowed) {
    const auto it = req.find(http::field::origin);
    // The exact origin is echoed rather than "*", because CORS rejects a wildcard together with
    // credentials. Vary keeps caches from reusing one origin's answer for another.
    if (it == req.end() || !origin_allowed(req, allowed)) return;
    res.set(http::field::access_control_allow_origin, it->value());
    res.set(http::field::access_control_allow_credentials, "true");
    res.set(http::field::vary, "Origin");
}

namespace {

bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// "/a/{id}" gives {"a","{id}"}, "/" gives no segments, and "/a/" gives {"a",""}.
std::vector<std::string> split_pattern(std::string_view pattern) {
    std::vector<std::string> out;
    if (pattern.starts_with('/')) pattern.remove_prefix(1);
    if (pattern.empty()) return out;
    for (;;) {
        const auto slash = pattern.find('/');
        out.emplace_back(pattern.substr(0, slash));
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash + 1);
    }
    return out;
}

Response default_error(const Request& req, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError& e) {
        return make_response(req, e.status(), std::string(e.what()) + "\n");
    } catch (...) {
        return make_response(req, http::status::internal_server_error, "Internal Server Error\n");
    }
}

}  // namespace

Router::Router() : responder_(default_error) {}

// Replacing the handler in place keeps the route's original position, so its first-match priority
// is unchanged.
void Router::add(http::verb method, std::string pattern, Handler handler) {
    for (auto& route : routes_) {
        if (route.method == method && route.pattern == pattern) {
            route.handler = std::move(handler);
            return;
        }
    }
    auto segments = split_pattern(pattern);
    routes_.push_back(Route{method, std::move(pattern), std::move(segments), std::move(handler)});
}

void Router::add(http::verb method, std::string pattern, PlainHandler handler) {
    // Adapts a synchronous handler. The parameters are ignored and its response is returned
    // without suspending.
    Handler wrapped = [h = std::move(handler)](const Request& req, const Params&) -> boost::asio::awaitable<Response> {
        co_return h(req);
    };
    add(method, std::move(pattern), std::move(wrapped));
}

void Router::set_error_responder(ErrorResponder responder) {
    // A null responder restores the default, so responder_ is never empty when called.
    responder_ = responder ? std::move(responder) : ErrorResponder(default_error);
}

Response Router::error(const Request& req, std::exception_ptr failure) const { return responder_(req, failure); }

// Segment counts must be equal. A "{name}" segment matches any non-empty segment, and the braces
// are stripped from the key. For example, {"results","{id}"} against {"results","42"} yields
// id="42".
std::optional<Params> Router::match(const Route& route, const std::vector<std::string>& segments) const {
    if (route.segments.size() != segments.size()) return std::nullopt;
    Params params;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& want = route.segments[i];
        if (is_param(want)) {
            if (segments[i].empty()) return std::nullopt;
            params.emplace(want.substr(1, want.size() - 2), segments[i]);
        } else if (want != segments[i]) {
            return std::nullopt;
        }
    }
    return params;
}

boost::asio::awaitable<Response> Router::dispatch(const Request& req) const {
    const auto url = boost::urls::parse_origin_form(req.target());
    if (!url) throw HttpError(http::status::bad_request, "Malformed request target");
    std::vector<std::string> segments;
    for (auto segment : url->segments()) segments.emplace_back(segment);
    // "/results/" is "/results".
    if (segments.size() > 1 && segments.back().empty()) segments.pop_back();

    // HEAD is dispatched as GET, so it needs no route of its own.
    const http::verb method = req.method() == http::verb::head ? http::verb::get : req.method();
    std::vector<http::verb> allowed;
    for (const Route& route : routes_) {
        auto params = match(route, segments);
        if (!params) continue;
        if (route.method == method) co_return co_await route.handler(req, *params);
        // Distinct methods of routes whose path matched. GET then POST on one path gives Allow
        // "GET, HEAD, POST".
        if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
    }
    if (allowed.empty()) throw HttpError(http::status::not_found, "Not Found");
    std::string allow;
    for (http::verb v : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += http::to_string(v);
        if (v == http::verb::get) allow += ", HEAD";
    }
    // The 405 is built through the responder rather than thrown, so the Allow header can be added
    // to the response afterwards.
    Response res = responder_(req, std::make_exception_ptr(HttpError(http::status::method_not_allowed, "Method Not Allowed")));
    res.set(http::field::allow, allow);
    co_return res;
}

boost::asio::awaitable<Response> Router::handle(const Request& req) const {
    Response res;
    std::exception_ptr failure;
    try {
        res = co_await dispatch(req);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is handled outside the catch block because C++ forbids co_await inside a
    // handler.
    if (failure) {
        // A handler cancelled (its client gone) is answered to no one: its
        // cancellation goes on to the caller, reported as no failure.
        const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
        res = responder_(req, failure);
    }
    if (req.method() == http::verb::head) {
        // Content-Length is set from the GET body before that body is cleared, so HEAD reports the
        // same length.
        if (!res.body().streamed()) res.prepare_payload();
        res.body().clear();
    }
    co_return res;
}

}  // namespace server
