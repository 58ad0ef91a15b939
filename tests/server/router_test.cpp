/*
 * Tests the server's Router and its origin policy. Each router test starts from the routes SetUp
 * registers, sends requests through handle(), and checks the status, body and headers it gets
 * back. The tests cover path matching with decoded parameters, 405 with an Allow list, HEAD served
 * by the GET handler, failures sent through a replaceable error responder, cancellation, and
 * replacing a route. The last test checks that origin_allowed and add_cors_headers give the same
 * verdict for each Origin case.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>

#include "tests/support/coro.hpp"

namespace {

namespace asio = boost::asio;
using server::http::field;
using server::http::status;
using server::http::verb;

// Builds a request with no headers; tests that need Host or Origin set them on the result.
server::Request request(verb method, std::string target) {
    server::Request req{method, target, 11};
    return req;
}

class RouterTest : public ::testing::Test {
protected:
    // Registers handlers in both forms: plain ones that take only the request and return a
    // Response, and coroutines that also take Params and return an awaitable. GET and POST on the
    // same files pattern give the 405 test a path with a three-method Allow list.
    void SetUp() override {
        router.add(verb::get, "/health", [](const server::Request& req) {
            return server::make_response(req, status::ok, "ok");
        });
        router.add(verb::get, "/runs/{id}/files/{name}",
                   [](const server::Request& req, const server::Params& p) -> asio::awaitable<server::Response> {
                       co_return server::make_response(req, status::ok, p.at("id") + "|" + p.at("name"));
                   });
        router.add(verb::post, "/runs/{id}/files/{name}", [](const server::Request& req) {
            return server::make_response(req, status::created, "made");
        });
        router.add(verb::get, "/runs/{id}", [](const server::Request& req, const server::Params& p)
                                                -> asio::awaitable<server::Response> {
            // Really suspends: the answer comes after a timer on the loop.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            co_return server::make_response(req, status::ok, "run " + p.at("id"));
        });
        router.add(verb::get, "/fail", [](const server::Request&) -> server::Response {
            throw std::runtime_error("boom");
        });
    }

    // Passes the router's awaitable and the fixture's io_context to tests::support::run and
    // returns the response it yields.
    server::Response handle(server::Request req) {
        return tests::support::run(ioc, router.handle(req));
    }

    asio::io_context ioc;
    server::Router router;
};

TEST_F(RouterTest, DispatchesByPathIgnoringQuery) {
    auto res = handle(request(verb::get, "/health?x=1"));
    EXPECT_EQ(res.result(), status::ok);
    EXPECT_EQ(res.body(), "ok");
    // The query string is ignored for matching, and Content-Length "2" is the size of the "ok"
    // body.
    EXPECT_EQ(res[field::content_length], "2");
}

// Each case is one target sent as GET. A parameter matches exactly one segment, so %2F is decoded
// only after the split: "a%20b%2Fc" becomes the name "a b/c" rather than two segments. A missing
// segment, an empty segment or an extra segment all fall through to the plain 404 body.
TEST_F(RouterTest, PatternsGiveDecodedParameters) {
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/runs/LOG1/files/a.log", 200, "LOG1|a.log"},
        {"/runs/LOG1/files/a%20b%2Fc?x=1", 200, "LOG1|a b/c"},  // one segment, decoded
        {"/runs/LOG2", 200, "run LOG2"},                        // an awaiting handler
        {"/runs/LOG1/files", 404, "Not Found\n"},
        {"/runs//files/a.log", 404, "Not Found\n"},  // a parameter is never empty
        {"/runs/LOG1/files/a.log/more", 404, "Not Found\n"},
        {"/nope", 404, "Not Found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = handle(request(verb::get, c.target));
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
    }
}

// Allow lists every method registered for the path, with HEAD added wherever GET is. For the files
// pattern, GET and POST give "GET, HEAD, POST".
TEST_F(RouterTest, WrongMethodIs405WithAllow) {
    auto res = handle(request(verb::post, "/health"));
    EXPECT_EQ(res.result(), status::method_not_allowed);
    EXPECT_EQ(res[field::allow], "GET, HEAD");
    auto del = handle(request(verb::delete_, "/runs/x/files/y"));
    EXPECT_EQ(del.result(), status::method_not_allowed);
    EXPECT_EQ(del[field::allow], "GET, HEAD, POST");
    EXPECT_EQ(handle(request(verb::post, "/runs/x/files/y")).result(), status::created);
}

// No HEAD routes exist, so HEAD runs the GET handler, keeps its Content-Length and drops the body.
// For example, "/health" reports 2 with an empty body. Even an unmatched HEAD gets no body.
TEST_F(RouterTest, HeadUsesGetWithoutBody) {
    for (std::string target : {"/health", "/runs/LOG2"}) {
        SCOPED_TRACE(target);
        auto get = handle(request(verb::get, target));
        auto res = handle(request(verb::head, target));
        EXPECT_EQ(res.result(), status::ok);
        EXPECT_TRUE(res.body().empty());
        EXPECT_EQ(res[field::content_length], std::to_string(get.body().size()));
    }
    EXPECT_TRUE(handle(request(verb::head, "/nope")).body().empty());
}

// With the default responder, a handler's exception gives 500 and a target containing a space
// gives 400. After set_error_responder, 405 and 404 also reach the responder as HttpError carrying
// their status, so seen holds "boom", "405" and "404" in that order. The Allow header still
// appears next to the responder's content type.
TEST_F(RouterTest, FailuresGoToTheOneErrorResponder) {
    EXPECT_EQ(handle(request(verb::get, "/fail")).result(), status::internal_server_error);
    EXPECT_EQ(handle(request(verb::get, "/a b")).result(), status::bad_request);  // malformed target

    std::vector<std::string> seen;
    router.set_error_responder([&seen](const server::Request& req, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const server::HttpError& h) {
            seen.push_back(std::to_string(static_cast<unsigned>(h.status())));
            return server::make_response(req, h.status(), "{}", "application/json");
        } catch (const std::exception& x) {
            seen.push_back(x.what());
            return server::make_response(req, status::service_unavailable, "{}", "application/json");
        }
    });
    EXPECT_EQ(handle(request(verb::get, "/fail")).result(), status::service_unavailable);
    auto not_allowed = handle(request(verb::put, "/health"));
    EXPECT_EQ(not_allowed[field::allow], "GET, HEAD");
    EXPECT_EQ(not_allowed[field::content_type], "application/json");
    handle(request(verb::get, "/nope"));
    EXPECT_EQ(seen, (std::vector<std::string>{"boom", "405", "404"}));
}

// A handler cancelled (the server does that when its client has gone) is
// answered to no one: handle() ends with the cancellation, and the error
// responder, which would report a failure, is not asked.
TEST_F(RouterTest, ACancelledHandlerIsNotAnswered) {
    // Spawns the handler directly instead of using handle(), so that its completion handler can
    // carry a cancellation slot.
    bool asked = false;
    router.set_error_responder([&asked](const server::Request& req, std::exception_ptr) {
        asked = true;
        return server::make_response(req, status::internal_server_error, "failed");
    });
    router.add(verb::get, "/hold", [](const server::Request& req, const server::Params&) -> asio::awaitable<server::Response> {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        co_return server::make_response(req, status::ok, "held");
    });
    const server::Request req = request(verb::get, "/hold");
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr ended;
    auto record = [&](std::exception_ptr e, server::Response) {
        done = true;
        ended = e;
    };
    asio::co_spawn(ioc, router.handle(req), asio::bind_cancellation_slot(cancel.slot(), std::move(record)));
    // poll runs only ready work. The first call leaves the handler waiting on the hour-long timer.
    // After the terminal cancel, the second call lets it finish with operation_aborted and never
    // starts the timer's hour.
    ioc.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ioc.poll();
    ASSERT_TRUE(done);
    EXPECT_FALSE(asked);
    ASSERT_TRUE(ended);
    try {
        std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

// A second add with the same method and pattern replaces the awaiting handler, even though the new
// handler has the plain form.
TEST_F(RouterTest, AddingTheSameRouteAgainOverridesIt) {
    router.add(verb::get, "/runs/{id}", [](const server::Request& req) {
        return server::make_response(req, status::bad_request, "refused");
    });
    auto res = handle(request(verb::get, "/runs/LOG1"));
    EXPECT_EQ(res.result(), status::bad_request);
    EXPECT_EQ(res.body(), "refused");
}

// The Host is viewer.test:8000, so an origin on that host and port counts as the server's own
// under either scheme. "*" admits any origin. A request with no Origin is allowed but gets no CORS
// origin header.
TEST(OriginPolicyTest, OneMeaningForEveryRoute) {
    struct Case {
        std::string origin;  // empty: no Origin header
        std::vector<std::string> allowed;
        bool ok;
    } cases[] = {
        {"", {}, true},
        {"http://viewer.test:8000", {}, true},  // the server's own origin
        {"https://viewer.test:8000", {}, true},
        {"http://evil.test", {}, false},
        {"http://evil.test", {"http://viewer.test:3000"}, false},
        {"http://viewer.test:3000", {"http://viewer.test:3000"}, true},
        {"http://evil.test", {"*"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        server::Request req = request(verb::get, "/x");
        req.set(field::host, "viewer.test:8000");
        if (!c.origin.empty()) req.set(field::origin, c.origin);
        EXPECT_EQ(server::origin_allowed(req, c.allowed), c.ok);
        server::Response res = server::make_response(req, status::ok, "");
        server::add_cors_headers(req, res, c.allowed);
        // The allow-origin header echoes the Origin only when it is present and allowed; otherwise
        // the header reads as empty.
        EXPECT_EQ(res[field::access_control_allow_origin], c.ok && !c.origin.empty() ? c.origin : "");
    }
}

}  // namespace
