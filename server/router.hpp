// Request routing of the HTTP server: every route of the process goes
// through one Router. Handlers are plain functions (or coroutines) from a
// request and its path parameters to a response, so they are testable
// without sockets. HEAD (answered by the GET handler without its body), 405
// with its Allow header and 404 are decided here, once.
//
// A handler's exception, and the router's own 404/405/400, go to one error
// responder (the server that owns the routes sets it; the default answers
// HttpError's status and 500 for anything else) so that every failure is
// answered the same way. A handler whose coroutine is cancelled (the
// server does that when the client has gone) ends with its exception: no
// one is there to answer.
//
// A response body is a text of its own, or a text shared read-only with
// other responses (ResponseText): a big answer made once is sent to every
// client that asks for it without a copy each, each response holding its
// own reference until it is written or dropped. An answer too big to be
// made whole is a body of slices (BodySlices), made one at a time as the
// connection takes them: sent chunked (HTTP/1.1) or ended by closing the
// connection (HTTP/1.0); see write_response in http_server.hpp.
//
// Routes are added before the server starts; handle() runs on the server's
// event loop thread. This layer knows nothing of what the routes serve.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

namespace http = boost::beast::http;

// A body made while it is sent: each call gives the next slice, awaited on
// the connection's loop once the slice before it has been written (so the
// maker never runs ahead of a slow reader); an empty slice ends the body.
// Dropped, with what it holds, once the body ends or the client has gone; a
// failure after the header is out cuts the answer short (logged).
using BodySlices = std::function<boost::asio::awaitable<std::string>()>;

// An open file sent as a body from its start: `size` bytes, its
// Content-Length. The descriptor stays open while `owner` lives; the file
// may be removed or replaced meanwhile, the answer stays the file opened.
struct BodyFile {
    int fd = -1;
    std::uint64_t size = 0;
    std::shared_ptr<const void> owner;
};

// The text of a response body: its own, one shared read-only (never
// changed while a response holds it), or slices made as it is sent (whose
// view is empty). Reads as a string_view.
class ResponseText {
public:
    ResponseText() = default;
    ResponseText(std::string text) : own_(std::move(text)) {}
    ResponseText(const char* text) : own_(text) {}
    ResponseText(std::shared_ptr<const std::string> text) : shared_(std::move(text)) {}
    ResponseText(BodySlices slices) : slices_(std::move(slices)), streamed_(true) {}
    ResponseText(BodyFile file) : file_(std::make_shared<const BodyFile>(std::move(file))) {}
    ResponseText& operator=(std::string text) {
        *this = ResponseText(std::move(text));
        return *this;
    }
    ResponseText& operator=(std::shared_ptr<const std::string> text) {
        *this = ResponseText(std::move(text));
        return *this;
    }

    std::string_view view() const { return shared_ ? std::string_view(*shared_) : std::string_view(own_); }
    operator std::string_view() const { return view(); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    // Drops the text (a shared one, the slices' maker or the file is let
    // go of). A streamed body cleared (the answer to HEAD) sends its header
    // alone.
    void clear() {
        own_.clear();
        shared_.reset();
        slices_ = nullptr;
        file_.reset();
    }
    // The length a Content-Length gives: the file's for a file body.
    std::uint64_t length() const { return file_ ? file_->size : view().size(); }
    // The shared text, or null for a text of its own.
    const std::shared_ptr<const std::string>& shared() const { return shared_; }
    // Whether the body is made as it is sent, and its maker (null once cleared).
    bool streamed() const { return streamed_; }
    BodySlices& slices() { return slices_; }
    // The file sent as the body, or null.
    const std::shared_ptr<const BodyFile>& file() const { return file_; }

    friend bool operator==(const ResponseText& a, std::string_view b) { return a.view() == b; }

private:
    std::string own_;
    std::shared_ptr<const std::string> shared_;
    BodySlices slices_;
    bool streamed_ = false;
    std::shared_ptr<const BodyFile> file_;
};

// Beast's body type of every response: written as one buffer over the
// text, which the writer takes as the socket accepts it (write_response),
// so a big shared text is sent under the connection's backpressure. A
// streamed body or a file is written by write_response itself, never
// through this.
struct ResponseBody {
    using value_type = ResponseText;
    static std::uint64_t size(const value_type& body) { return body.length(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        void init(boost::beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (done_) return boost::none;
            done_ = true;
            const std::string_view text = body_.view();
            return {{const_buffers_type(text.data(), text.size()), false}};
        }

    private:
        const value_type& body_;
        bool done_ = false;
    };
};

using Request = http::request<http::string_body>;
using Response = http::response<ResponseBody>;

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

// The one response builder: the request's version and keep-alive, a body
// and its type. A text's length is given; a streamed body is chunked for
// HTTP/1.1 and closes the connection at its end for HTTP/1.0.
Response make_response(const Request& req, http::status status, ResponseText body,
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
    // HEAD is answered by the GET handler, Content-Length (or chunked
    // framing) kept, body dropped.
    // Once the awaiting coroutine is cancelled, the handler's failure is
    // thrown rather than answered.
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
