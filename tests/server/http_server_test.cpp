// The server's lifetime (start-up and clean-up hooks, application tasks)
// and its connections over real loopback sockets: Host checks, the layer's
// own answers, slow readers, descriptor exhaustion.
#include "server/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <csignal>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/http_client.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/coro.hpp"

namespace {

namespace asio = boost::asio;

using tests::support::run;

TEST(HttpServerLifetimeTest, HooksRunInOrderAndTasksEndBeforeCleanUp) {
    asio::io_context ioc;
    server::HttpServer http{ioc};
    std::vector<std::string> seen;
    auto hook = [&seen](std::string name) {
        return [&seen, name]() -> asio::awaitable<void> {
            seen.push_back(name);
            co_return;
        };
    };
    http.on_startup(hook("start 1"));
    http.on_startup(hook("start 2"));
    http.on_cleanup(hook("clean 1"));
    http.on_cleanup([&seen]() -> asio::awaitable<void> {
        seen.push_back("clean 2");
        co_await asio::this_coro::executor;
        throw std::runtime_error("logged, the other hooks still run");
    });
    run(ioc, http.startup());

    // A task that would run forever: clean-up cancels it and waits for its end.
    auto forever = [&seen]() -> asio::awaitable<void> {
        struct Ended {
            std::vector<std::string>& seen;
            ~Ended() { seen.push_back("task ended"); }
        } ended{seen};
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
    };
    EXPECT_TRUE(http.spawn("forever", forever()));
    auto failing = []() -> asio::awaitable<void> {
        co_await asio::this_coro::executor;
        throw std::runtime_error("logged, not swallowed");
    };
    EXPECT_TRUE(http.spawn("failing", failing()));
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(http.task_count(), 1u);

    run(ioc, http.cleanup());
    EXPECT_EQ(seen, (std::vector<std::string>{"start 1", "start 2", "task ended", "clean 2", "clean 1"}));
    EXPECT_EQ(http.task_count(), 0u);
    EXPECT_TRUE(http.stopping());
    // Nothing starts on a server that is stopping.
    EXPECT_FALSE(http.spawn("late", forever()));
    run(ioc, http.cleanup());  // a second clean-up does nothing
    EXPECT_EQ(seen.size(), 5u);
}

// ---------------------------------------------------------------- over sockets

namespace http = boost::beast::http;
using namespace std::chrono_literals;

using zolto::test::connect_to;

// Everything the server sends until it closes (or `wait` passes without a byte).
std::string read_all(int fd, std::chrono::milliseconds wait = 5s) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Sends `text` on a new connection; every byte of the answers.
std::string send_and_read(unsigned short port, const std::string& text) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string out = read_all(fd);
    ::close(fd);
    return out;
}

unsigned status_of(const std::string& answer) {
    return answer.size() >= 12 && answer.starts_with("HTTP/1.") ? std::stoul(answer.substr(9, 3)) : 0;
}

// A server with a few routes and a JSON error responder, its loop on a thread.
class ServedTest : public ::testing::Test {
protected:
    void start(server::HttpOptions options = {}) {
        http_ = std::make_unique<server::HttpServer>(ioc, options);
        auto& router = http_->router();
        router.set_error_responder([](const server::Request& req, std::exception_ptr failure) {
            std::string detail = "Internal Server Error";
            http::status status = http::status::internal_server_error;
            try {
                std::rethrow_exception(failure);
            } catch (const server::HttpError& e) {
                status = e.status();
                detail = e.what();
            } catch (...) {
            }
            return server::make_response(req, status, "{\"detail\": \"" + detail + "\"}", "application/json");
        });
        router.add(http::verb::get, "/hello",
                   [](const server::Request& req) { return server::make_response(req, http::status::ok, "hello"); });
        router.add(http::verb::get, "/big", [](const server::Request& req) {
            return server::make_response(req, http::status::ok, std::string(kBig, 'b'));
        });
        router.add(http::verb::get, "/target", [](const server::Request& req) {
            return server::make_response(req, http::status::ok, std::string(req.target()) + " " +
                                                                    std::string(req[http::field::host]));
        });
        router.add(http::verb::post, "/echo",
                   [](const server::Request& req) { return server::make_response(req, http::status::ok, req.body()); });
        // Waits for what never comes (a parse memory bound that stays full,
        // say), saying when it starts and when its wait is cancelled.
        router.add(http::verb::get, "/hold",
                   [this](const server::Request& req, const server::Params&) -> asio::awaitable<server::Response> {
                       ++held;
                       asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
                       try {
                           co_await never.async_wait(asio::use_awaitable);
                       } catch (const boost::system::system_error& e) {
                           if (e.code() == asio::error::operation_aborted) ++cancelled;
                           throw;
                       }
                       co_return server::make_response(req, http::status::ok, "held");
                   });
        // Answers after `ms` milliseconds.
        router.add(http::verb::get, "/pause/{ms}",
                   [this](const server::Request& req, const server::Params& params) -> asio::awaitable<server::Response> {
                       ++paused;
                       asio::steady_timer pause(co_await asio::this_coro::executor,
                                                std::chrono::milliseconds(std::stoi(params.at("ms"))));
                       co_await pause.async_wait(asio::use_awaitable);
                       co_return server::make_response(req, http::status::ok, "paused");
                   });
        // A body of `n` slices made as it is sent (slice i: kSlice bytes of
        // letter i), its maker counted while it lives.
        router.add(http::verb::get, "/slices/{n}",
                   [this](const server::Request& req, const server::Params& params) -> asio::awaitable<server::Response> {
                       auto maker = std::make_shared<SliceMaker>(*this, std::stoi(params.at("n")));
                       server::BodySlices slices = [maker] { return next_slice(maker); };
                       co_return server::make_response(req, http::status::ok, std::move(slices));
                   });
        // The file at `file_path` sent as it stands, its descriptor counted
        // while an answer holds it.
        router.add(http::verb::get, "/file", [this](const server::Request& req) {
            const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st{};
            ::fstat(fd, &st);
            auto owner = std::make_shared<OpenFile>(*this, fd);
            return server::make_response(
                req, http::status::ok, server::BodyFile{fd, static_cast<std::uint64_t>(st.st_size), std::move(owner)});
        });
        port = http_->listen(asio::ip::make_address("127.0.0.1"), 0).port();
        loop = std::thread([this] { ioc.run(); });
    }
    struct OpenFile {
        ServedTest& test;
        int fd;
        OpenFile(ServedTest& t, int d) : test(t), fd(d) { ++test.files_open; }
        ~OpenFile() {
            ::close(fd);
            --test.files_open;
        }
    };
    // Writes `n` slices (slice i: kSlice bytes of letter i) at file_path.
    void put_file(int n) {
        const std::string text = sliced_body(n);
        std::FILE* f = std::fopen(file_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
    }
    struct SliceMaker {
        ServedTest& test;
        int n, next = 0;
        SliceMaker(ServedTest& t, int count) : test(t), n(count) { ++test.makers; }
        ~SliceMaker() { --test.makers; }
    };
    static asio::awaitable<std::string> next_slice(std::shared_ptr<SliceMaker> maker) {
        // Made on the loop after a turn of it, as a maker awaiting a worker is.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (maker->next == maker->n) co_return std::string();
        ++maker->test.slices_made;
        co_return std::string(kSlice, static_cast<char>('a' + maker->next++ % 26));
    }
    static std::string sliced_body(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += std::string(kSlice, static_cast<char>('a' + i % 26));
        return out;
    }
    void TearDown() override {
        ::unlink(file_path.c_str());
        if (!loop.joinable()) return;
        asio::post(ioc, [this] { asio::co_spawn(ioc, http_->cleanup(), [this](std::exception_ptr) { ioc.stop(); }); });
        loop.join();
    }

    // Waits, a few seconds at most, until `reached()`; whether it was.
    template <class Pred>
    static bool eventually(Pred reached) {
        for (int i = 0; i < 500 && !reached(); ++i) std::this_thread::sleep_for(10ms);
        return reached();
    }

    static constexpr std::size_t kBig = 8 * 1024 * 1024;
    static constexpr std::size_t kSlice = 256 * 1024;
    std::atomic<int> held{0}, cancelled{0}, paused{0};
    std::atomic<int> makers{0}, slices_made{0}, files_open{0};
    std::string file_path = "/tmp/zolto-http-file-" + std::to_string(::getpid());
    asio::io_context ioc{1};
    std::unique_ptr<server::HttpServer> http_;
    std::thread loop;
    unsigned short port = 0;
};

// The Host check alone. A DNS rebinding names the attacker's host, never
// an address, so any IP literal is answered, whatever its port: a port
// forward (ssh -L, a container's published port) hands the server a Host
// with the client's port, and a Host's port never made a request safer.
// Names are answered only when allowed.
TEST(HostCheckTest, AddressLiteralsWithAnyPortAndOnlyAllowedNames) {
    const std::vector<std::string> allowed = {"viewer.test", "Build.Example:9000"};
    struct Case {
        std::string host;
        bool answered;
    } cases[] = {
        {"192.0.2.7", true},
        {"192.0.2.7:8000", true},
        {"192.0.2.7:1", true},  // another port: see above
        {"10.0.0.1.", true},
        {"[2001:db8::7]", true},
        {"[2001:db8::7]:8000", true},
        {"[::ffff:192.0.2.7]:8000", true},
        {"[::1]", true},
        {"localhost:8000", true},
        {"viewer.test", true},
        {"VIEWER.test:1234", true},
        {"build.example", true},
        {"attacker.example:8000", false},
        {"192.0.2.7.attacker.example", false},
        {"0x7f.0.0.1", false},  // no browser sends an address so
        {"2130706433", false},
        {"192.0.2", false},
        {"192.0.2.256", false},
        {"[2001:db8::g]", false},
        {"[]", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        server::Request req{http::verb::get, "/", 11};
        req.set(http::field::host, c.host);
        EXPECT_EQ(server::host_allowed(req, allowed), c.answered);
    }
    server::Request star{http::verb::get, "/", 11};
    star.set(http::field::host, "anything.example");
    EXPECT_TRUE(server::host_allowed(star, {"*"}));
}

// Over a socket: loopback names, any address, the names allowed by
// setting; a page whose own name was rebound to the loopback address gets
// 421 and reads nothing, and the refusal is logged at debug level.
TEST_F(ServedTest, HostHeaderMustNameThisServer) {
    server::HttpOptions options;
    options.allowed_hosts = {"viewer.test"};
    tests::support::LoggerCapture capture(server::LOGGER_NAME, facility::logging::DEBUG);
    start(options);
    const std::string p = std::to_string(port);
    struct Case {
        std::string request_line, host;
        unsigned status;
    } cases[] = {
        {"GET /hello HTTP/1.1", "Host: 127.0.0.1:" + p, 200},
        {"GET /hello HTTP/1.1", "Host: localhost:" + p, 200},
        {"GET /hello HTTP/1.1", "Host: LocalHost.", 200},
        {"GET /hello HTTP/1.1", "Host: [::1]:" + p, 200},
        {"GET /hello HTTP/1.1", "Host: 192.0.2.7:" + p, 200},
        {"GET /hello HTTP/1.1", "Host: viewer.test:" + p, 200},
        {"GET /hello HTTP/1.1", "Host: attacker.example:" + p, 421},
        {"GET /hello HTTP/1.1", "Host: 127.0.0.1.attacker.example", 421},
        {"GET /hello HTTP/1.1", "Host: localhost.attacker.example:" + p, 421},
        {"GET /socket.io/?EIO=4 HTTP/1.1", "Host: attacker.example", 421},
        {"GET /hello HTTP/1.1", "", 400},
        {"GET /hello HTTP/1.0", "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line + " " + c.host);
        const std::string answer =
            send_and_read(port, c.request_line + "\r\n" + (c.host.empty() ? "" : c.host + "\r\n") + "Connection: close\r\n\r\n");
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
        if (c.status != 200) {
            EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("hello"), std::string::npos) << answer;
        }
    }
    // Each refusal was logged before it was answered.
    const std::vector<std::string> refused = {
        "Refused GET /hello: Host attacker.example:" + p + " is no IP address, loopback name or allowed host name",
        "Refused GET /hello: Host 127.0.0.1.attacker.example is no IP address, loopback name or allowed host name",
        "Refused GET /hello: Host localhost.attacker.example:" + p + " is no IP address, loopback name or allowed host name",
        "Refused GET /socket.io/?EIO=4: Host attacker.example is no IP address, loopback name or allowed host name",
        "Refused GET /hello: no Host header",
    };
    EXPECT_EQ(capture.messages(), refused);
}

// The layer's own answers: one status for a body over the limit however it
// is framed, an answer for a malformed chunk, a HEAD without a body that
// keeps the connection usable, a route reached with a trailing slash.
TEST_F(ServedTest, LayerAnswersAreUniformAndKeepConnectionsUsable) {
    server::HttpOptions options;
    options.body_limit = 1024;
    start(options);
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string big(4096, 'x');
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    } cases[] = {
        {"length over the limit", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 4096\r\n\r\n" + big, 413},
        {"chunks over the limit",
         "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + big + "\r\n0\r\n\r\n", 413},
        {"bad chunk size", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
        {"body within the limit", "POST /echo HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: 2\r\n\r\nok", 200},
        {"trailing slash", "GET /hello/ HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200},
        {"unknown path", "GET /nothing HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = send_and_read(port, c.request);
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
        if (c.status >= 400) {
            EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
        }
    }
    // HEAD on a path outside the routes, then GET on the same connection:
    // the first answer has no body, so the second is read whole.
    const std::string both = send_and_read(port, "HEAD /nothing HTTP/1.1\r\n" + host + "\r\nGET /hello HTTP/1.1\r\n" + host +
                                                "Connection: close\r\n\r\n");
    ASSERT_EQ(status_of(both), 404u) << both;
    const auto second = both.find("\r\n\r\n") + 4;
    EXPECT_EQ(status_of(both.substr(second)), 200u) << both;
    EXPECT_TRUE(both.ends_with("hello")) << both;
}

// A request whose body length or Host a proxy in front could read otherwise
// is refused and its connection closed: the bytes after it (here a second
// request) are never served.
TEST_F(ServedTest, AmbiguousFramingOrHostIsRefusedAndCloses) {
    start();
    const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string chunked_body = "5\r\nabcde\r\n0\r\n\r\n";
    struct Case {
        std::string headers;
        unsigned status;
    } cases[] = {
        {"Host: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n", 400},
        {"Host: 127.0.0.1\r\nTransfer-Encoding: identity\r\n", 400},
        {"Host: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n", 400},
        {"Host: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n", 400},
        {"Host: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n", 400},
        {"Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
        {"Host: 127.0.0.1\r\nTransfer-Encoding:\r\n", 400},
        // Framed well, but with a coding this server does not undo.
        {"Host: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501},
        {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n", 400},
        {"Host: localhost:80@evil.com\r\nContent-Length: 5\r\n", 400},
        {"Host: [::1]evil\r\nContent-Length: 5\r\n", 400},
        {"Host: localhost:80x\r\nContent-Length: 5\r\n", 400},
        {"Host: localhost evil\r\nContent-Length: 5\r\n", 400},
        {"Host: user@localhost\r\nContent-Length: 5\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string answer = send_and_read(port, "POST /echo HTTP/1.1\r\n" + c.headers + "\r\n" + chunked_body + smuggled);
        EXPECT_EQ(status_of(answer), c.status) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        EXPECT_EQ(answer.find("hello"), std::string::npos) << answer;
    }
    // What stays accepted: chunked alone (any case), a Host with a port.
    for (const std::string headers : {"Host: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n",
                                      "Host: localhost:80\r\nTransfer-Encoding: chunked\r\n",
                                      "Host: [::1]:8000\r\nContent-Length: 15\r\n"}) {
        SCOPED_TRACE(headers);
        const std::string answer = send_and_read(port, "POST /echo HTTP/1.1\r\n" + headers + "\r\n" + chunked_body + smuggled);
        EXPECT_EQ(status_of(answer), 200u) << answer;
        EXPECT_TRUE(answer.ends_with("hello")) << "the next request is served too: " << answer;
    }
}

// A target in absolute form is served as its path and query, its
// authority checked as the Host (a Host header beside it is ignored).
TEST_F(ServedTest, AbsoluteFormTargetsAreServedForTheirAuthority) {
    start();
    const std::string p = std::to_string(port);
    struct Case {
        std::string target, host;
        unsigned status;
        std::string body;
    } cases[] = {
        {"http://127.0.0.1:" + p + "/target?offset=0&limit=1", "Host: 127.0.0.1:" + p, 200,
         "/target?offset=0&limit=1 127.0.0.1:" + p},
        {"HTTP://localhost/target", "Host: elsewhere.example", 200, "/target localhost"},
        {"https://[::1]:" + p + "/hello", "", 200, "hello"},
        {"http://attacker.example/hello", "Host: 127.0.0.1", 421, ""},
        {"http://user@127.0.0.1/hello", "Host: 127.0.0.1", 400, ""},
        {"ftp://127.0.0.1/hello", "Host: 127.0.0.1", 400, ""},
        {"http:///hello", "Host: 127.0.0.1", 400, ""},
        {"http://127.0.0.1 evil/hello", "Host: 127.0.0.1", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string answer = send_and_read(
            port, "GET " + c.target + " HTTP/1.1\r\n" + (c.host.empty() ? "" : c.host + "\r\n") + "Connection: close\r\n\r\n");
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
        if (c.status == 200) {
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
        }
    }
}

// A client that sends "Expect: 100-continue" and holds its body back is
// told to go on at once, then answered; a body over the limit is refused
// without it.
TEST_F(ServedTest, ExpectContinueIsAnsweredBeforeTheBody) {
    server::HttpOptions options;
    options.body_limit = 1024;
    start(options);
    struct Case {
        const char* name;
        std::string head;
        std::string first;  // what comes before the body is sent
        unsigned status;    // the final answer's, once it is
    } cases[] = {
        {"route", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n", "HTTP/1.1 100 Continue\r\n\r\n", 200},
        {"method not allowed", "POST /hello HTTP/1.1\r\nContent-Length: 5\r\n", "HTTP/1.1 100 Continue\r\n\r\n", 405},
        {"mount", "POST /socket.io/?EIO=4 HTTP/1.1\r\nContent-Length: 5\r\n", "HTTP/1.1 100 Continue\r\n\r\n", 200},
        {"over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 4096\r\n", "HTTP/1.1 413", 413},
    };
    http_->mount("/socket.io", [](server::Connection& conn, server::RequestParser& parser) -> asio::awaitable<bool> {
        if (!co_await server::read_body(conn, parser, 1024)) co_return false;
        server::Response res = server::make_response(parser.get(), http::status::ok, parser.get().body());
        const bool written = co_await server::write_response(conn, res);
        co_return written && res.keep_alive();
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string head = c.head + "Host: 127.0.0.1\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string first = read_all(fd, 500ms);
        EXPECT_TRUE(first.starts_with(c.first)) << first;
        if (c.status != 413) {
            ::send(fd, "abcde", 5, MSG_NOSIGNAL);
            const std::string rest = read_all(fd);
            EXPECT_EQ(status_of(rest), c.status) << rest;
            if (c.status == 200) {
                EXPECT_TRUE(rest.ends_with("abcde")) << rest;
            }
        }
        ::close(fd);
    }
}

// Once the server stops, a request that comes on an idle keep-alive
// connection is not served, even while clean-up is still under way.
TEST_F(ServedTest, StoppingServesNoRequestOfAnIdleConnection) {
    start();
    std::atomic<bool> in_hook{false};
    asio::post(ioc, asio::use_future([this, &in_hook] {
        // A clean-up hook that takes a while, as ending the live follows does.
        http_->on_cleanup([&in_hook]() -> asio::awaitable<void> {
            in_hook = true;
            asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
            co_await wait.async_wait(asio::use_awaitable);
        });
        return 0;
    })).get();
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string first;
    char buf[4096];
    while (!first.ends_with("hello")) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0) << first;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << first;
        first.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(status_of(first), 200u);

    std::promise<void> cleaned;
    asio::post(ioc, [this, &cleaned] {
        asio::co_spawn(ioc, http_->cleanup(), [&cleaned](std::exception_ptr) { cleaned.set_value(); });
    });
    ASSERT_TRUE(eventually([&] { return in_hook.load(); }));
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string second = read_all(fd, 2s);
    ::close(fd);
    EXPECT_EQ(second.find("hello"), std::string::npos) << second;
    EXPECT_NE(status_of(second), 200u) << second;
    EXPECT_EQ(cleaned.get_future().wait_for(5s), std::future_status::ready);
}

// A stopping server ends the requests whose handlers still wait (for a
// parse, say): the client gets its close, without an answer, and the
// handler is cancelled before clean-up is over. Before, clean-up gave them
// its drain time and left them waiting until the program's exit, the
// handler's parse running on meanwhile.
TEST_F(ServedTest, StoppingClosesRequestsStillWaitingAndCancelsTheirHandlers) {
    start();
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(eventually([&] { return held == 1; }));

    std::promise<void> cleaned;
    asio::post(ioc, [this, &cleaned] {
        asio::co_spawn(ioc, http_->cleanup(), [&cleaned](std::exception_ptr) { cleaned.set_value(); });
    });
    cleaned.get_future().wait();
    EXPECT_EQ(cancelled, 1);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "no close by the end of clean-up";
    ::close(fd);
}

// The write timeout counts from the last progress: a reader slower than
// the body's size over the timeout still gets the whole body, and one that
// stops reading is cut off.
TEST_F(ServedTest, SlowReaderGetsTheWholeBodyAStalledOneIsCut) {
    server::HttpOptions options;
    // The server hears of progress only when the kernel wakes its write,
    // once about a third of the send buffer (up to 4 MB) has drained: a
    // sixth of the body. The reader below takes 1.25 timeouts for the
    // whole body, so a wake comes after about a fifth of the timeout; the
    // rest is the room a busy machine may take from the reader.
    options.write_timeout = 2s;
    start(options);
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto on_loop = [this](auto fn) { return asio::post(ioc, asio::use_future(fn)).get(); };
    auto connections = [&] { return on_loop([this] { return http_->connection_count(); }); };

    const int slow = connect_to(port, 32 * 1024);
    ASSERT_GE(slow, 0);
    ::send(slow, request.data(), request.size(), MSG_NOSIGNAL);
    // Paced by bytes, not by pauses: after a late wake it catches up, so
    // load slows it only while it gets no processor at all.
    const auto whole = options.write_timeout * 5 / 4;
    const double bytes_per_ms = static_cast<double>(kBig) / static_cast<double>(whole.count());
    std::string got;
    char buf[64 * 1024];
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        const auto due = began + std::chrono::milliseconds(static_cast<std::int64_t>(got.size() / bytes_per_ms));
        std::this_thread::sleep_until(due);
        const ssize_t n = ::recv(slow, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(slow);
    EXPECT_GT(std::chrono::steady_clock::now() - began, options.write_timeout);  // a total-time limit would have cut it
    ASSERT_EQ(status_of(got), 200u);
    EXPECT_EQ(got.size() - (got.find("\r\n\r\n") + 4), kBig);
    ASSERT_TRUE(eventually([&] { return connections() == 0; }));

    const int stalled = connect_to(port, 32 * 1024);
    ASSERT_GE(stalled, 0);
    ::send(stalled, request.data(), request.size(), MSG_NOSIGNAL);
    // Open while the server waits for it to read; gone once the timeout cut it.
    ASSERT_TRUE(eventually([&] { return connections() == 1; }));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (connections() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(connections(), 0u) << "not cut";
    const std::string cut = read_all(stalled);
    ::close(stalled);
    ASSERT_EQ(status_of(cut), 200u);
    EXPECT_LT(cut.size() - (cut.find("\r\n\r\n") + 4), kBig);
}

// A body made as it is sent arrives whole: chunked to an HTTP/1.1 client
// (whose connection then serves its next request), ended by the close for
// HTTP/1.0, and as the header alone, no slice made, for HEAD. Its maker is
// let go of once the body has been sent.
TEST_F(ServedTest, StreamedBodyArrivesWholeChunkedOrCloseDelimited) {
    start();
    const zolto::test::HttpResult got = zolto::test::http_request(port, "/slices/9");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.headers[http::field::transfer_encoding], "chunked");
    EXPECT_EQ(got.headers.count(http::field::content_length), 0u);
    EXPECT_TRUE(got.body == sliced_body(9)) << got.body.size();

    // Keep-alive: the next answer on the connection comes after the last chunk.
    const std::string two = "GET /slices/2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                            "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string both = send_and_read(port, two);
    EXPECT_NE(both.find("40000\r\n" + std::string(kSlice, 'a') + "\r\n40000\r\n" + std::string(kSlice, 'b') +
                        "\r\n0\r\n\r\nHTTP/1.1 200 OK"),
              std::string::npos);
    EXPECT_TRUE(both.ends_with("hello"));

    const std::string old = send_and_read(port, "GET /slices/3 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const std::size_t body = old.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    const std::string head_part = old.substr(0, body);
    EXPECT_TRUE(head_part.starts_with("HTTP/1.0 200 OK")) << head_part;
    EXPECT_EQ(head_part.find("Transfer-Encoding"), std::string::npos) << head_part;
    EXPECT_EQ(head_part.find("Content-Length"), std::string::npos) << head_part;
    EXPECT_TRUE(old.substr(body + 4) == sliced_body(3)) << old.size();

    const int before = slices_made;
    const std::string head = send_and_read(port, "HEAD /slices/3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // no chunk, not even the last
    EXPECT_EQ(slices_made, before);
    EXPECT_TRUE(eventually([&] { return makers == 0; }));
}

// A file body arrives whole with its length, for HTTP/1.1 (whose
// connection then serves its next request) and HTTP/1.0 alike, so a client
// tells a cut answer from a whole one; HEAD gets the length alone. The file
// may go meanwhile: the answer is the file opened. Every answer lets go of
// its descriptor once sent.
TEST_F(ServedTest, AFileBodyArrivesWholeWithItsLength) {
    start();
    put_file(9);
    const std::string whole = sliced_body(9);
    const zolto::test::HttpResult got = zolto::test::http_request(port, "/file");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.headers[http::field::content_length], std::to_string(whole.size()));
    EXPECT_EQ(got.headers.count(http::field::transfer_encoding), 0u);
    EXPECT_TRUE(got.body == whole) << got.body.size();

    const std::string two = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                            "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string both = send_and_read(port, two);
    EXPECT_NE(both.find("\r\n\r\n" + whole + "HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_TRUE(both.ends_with("hello"));

    const std::string old = send_and_read(port, "GET /file HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    const std::size_t body = old.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(old.substr(0, body).find("Content-Length: " + std::to_string(whole.size())), std::string::npos);
    EXPECT_TRUE(old.substr(body + 4) == whole) << old.size();

    const std::string head = send_and_read(port, "HEAD /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(whole.size())), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head.size();

    // Removed once the answer began: sent whole all the same (a file more
    // than the sockets between the two ends hold, read slowly).
    put_file(64);
    const std::string bigger = sliced_body(64);
    const int fd = connect_to(port, 32 * 1024);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(eventually([&] { return files_open == 1; }));
    ::unlink(file_path.c_str());
    const std::string late = read_all(fd);
    ::close(fd);
    EXPECT_TRUE(late.ends_with("\r\n\r\n" + bigger)) << late.size();
    EXPECT_TRUE(eventually([&] { return files_open == 0; }));
}

// A stalled reader of a file body is cut by the file bodies' allowance,
// and a file cut short under its answer ends it short: each closes the
// connection and lets go of the descriptor; none holds the server.
// (Clients that leave: AClientLeavingAFileBodyAnyWayNeverEndsTheServer.)
TEST_F(ServedTest, AFileBodyThatCannotBeSentWholeEndsAndLetsGoOfItsFile) {
    server::HttpOptions options;
    options.file_write_timeout = 1s;
    start(options);
    auto connections = [&] { return asio::post(ioc, asio::use_future([this] { return http_->connection_count(); })).get(); };
    const std::string request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* what;
        std::function<void(int fd)> then;
    } cases[] = {
        {"stalled", [](int) {}},
        {"cut", [this](int) { ::truncate(file_path.c_str(), kSlice); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_file(64);
        const int fd = connect_to(port, 32 * 1024);
        ASSERT_GE(fd, 0);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(eventually([&] { return files_open == 1; }));
        c.then(fd);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((connections() != 0 || files_open != 0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(connections(), 0u);
        EXPECT_EQ(files_open, 0);
        const std::string got = read_all(fd);
        ::close(fd);
        EXPECT_LT(got.size(), 64 * kSlice);
    }
}

// A reader of a file body that takes nothing for longer than the write
// timeout, as a rate-limited download does while it reads what its own
// kernel holds, still gets the body whole: a file body has an allowance of
// its own.
TEST_F(ServedTest, AFileBodysReaderMayPauseLongerThanTheWriteTimeout) {
    server::HttpOptions options;
    options.write_timeout = 200ms;
    start(options);
    put_file(64);
    const int fd = connect_to(port, 32 * 1024);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[64 * 1024];
    std::string got;
    for (int pause = 0; pause < 2; ++pause) {
        while (got.size() < (pause + 1) * (4u << 20)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << got.size();
            got.append(buf, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(options.write_timeout * 5);  // the reader's pause, not a wait for a state
    }
    got += read_all(fd);
    ::close(fd);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + sliced_body(64))) << got.size();
}

// Runs `work` on the executor the coroutine is spawned on.
asio::awaitable<std::int64_t> run_there(std::function<std::int64_t()> work) { co_return work(); }

// However a client leaves in the middle of a file body, the server lives
// on: the kernel's copy to a socket whose peer is gone raises SIGPIPE,
// whose default ends the process, and this process keeps that default.
// Each way ends the answer, closes the connection and lets go of the
// descriptor, with the bytes copied on the loop or on a worker.
TEST_F(ServedTest, AClientLeavingAFileBodyAnyWayNeverEndsTheServer) {
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    asio::thread_pool workers(2);
    const std::string request = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (const bool offloaded : {false, true}) {
        SCOPED_TRACE(offloaded ? "copied on a worker" : "copied on the loop");
        server::HttpOptions options;
        if (offloaded)
            options.offload = [&workers](std::function<std::int64_t()> copy) {
                return asio::co_spawn(workers, run_there(std::move(copy)), asio::use_awaitable);
            };
        start(options);
        auto connections = [&] { return asio::post(ioc, asio::use_future([this] { return http_->connection_count(); })).get(); };
        put_file(64);
        for (const zolto::test::WayToLeave& way : zolto::test::ways_to_leave()) {
            SCOPED_TRACE(way.what);
            // A few times each: where the peer's reset lands against the
            // server's copies is up to the kernel.
            for (int attempt = 0; attempt < 4; ++attempt) {
                const int fd = connect_to(port, 32 * 1024);
                ASSERT_GE(fd, 0);
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                way.leave(fd);
                ASSERT_TRUE(eventually([&] { return connections() == 0 && files_open == 0; }))
                    << connections() << " connections, " << files_open << " files";
            }
        }
        const zolto::test::HttpResult after = zolto::test::http_request(port, "/hello");
        EXPECT_EQ(after.status, 200u);
        TearDown();
        loop = std::thread();
        ioc.restart();
    }
}

// A slow reader gets a streamed body whole, and the maker never runs ahead
// of it by more than what the sockets buffer and a slice or two: each slice
// is made once the one before it has been taken.
TEST_F(ServedTest, AStreamedBodysMakerWaitsForASlowReader) {
    start();
    // What the kernel may hold between the two ends: the server's send
    // buffer at its largest, the client's small receive buffer.
    std::size_t send_buffer = 4 << 20;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        unsigned long low = 0, initial = 0, high = 0;
        if (std::fscanf(f, "%lu %lu %lu", &low, &initial, &high) == 3) send_buffer = high;
        std::fclose(f);
    }
    const std::size_t ahead_allowed = send_buffer + 256 * 1024 + 2 * kSlice;
    const int n = static_cast<int>((3 * send_buffer) / kSlice + 16);
    const int fd = connect_to(port, 32 * 1024);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /slices/" + std::to_string(n) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    std::size_t most_ahead = 0;
    char buf[64 * 1024];
    for (;;) {
        std::this_thread::sleep_for(2ms);  // the reader's pace, slower than the maker's
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
        const std::size_t made = static_cast<std::size_t>(slices_made.load()) * kSlice;
        if (made > got.size()) most_ahead = std::max(most_ahead, made - got.size());
    }
    ::close(fd);
    const std::size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(got.substr(body + 4) == sliced_body(n)) << got.size();
    EXPECT_LE(most_ahead, ahead_allowed);
}

// A client that leaves in the middle of a streamed body, however it goes,
// ends it: no more slices are made and the maker, with what it holds, is
// let go of; the server (SIGPIPE at its default here) lives on.
TEST_F(ServedTest, AClientLeavingMidStreamEndsTheMaker) {
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    start();
    for (const zolto::test::WayToLeave& way : zolto::test::ways_to_leave()) {
        SCOPED_TRACE(way.what);
        const int fd = connect_to(port, 32 * 1024);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /slices/4000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";  // about 1 GB
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        way.leave(fd);
        EXPECT_TRUE(eventually([&] { return makers == 0; }));
        EXPECT_LT(slices_made, 4000);
        slices_made = 0;
    }
    EXPECT_EQ(zolto::test::http_request(port, "/hello").status, 200u);
}

// A client that goes away while its request is being answered, closing
// its end or resetting it, has its handler cancelled: the waits (and
// parses) it was doing for no one end. Before, the handler went on to its
// end and wrote its answer to no one. A client that stays and sends its
// next request meanwhile is answered in full, in order.
TEST_F(ServedTest, AGoneClientsHandlerIsCancelledOneThatStaysIsAnswered) {
    start();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const int before = held;
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(eventually([&] { return held == before + 1; }));
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(fd);
        EXPECT_TRUE(eventually([&] { return cancelled == before + 1; }));
    }

    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string first = "GET /pause/300 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string second = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(eventually([&] { return paused == 1; }));
    ::send(fd, second.data(), second.size(), MSG_NOSIGNAL);  // while the first is being answered
    const std::string answers = read_all(fd);
    ::close(fd);
    const auto between = answers.find("pausedHTTP/1.1 200");
    EXPECT_NE(between, std::string::npos) << answers;
    EXPECT_TRUE(answers.ends_with("hello")) << answers;
    EXPECT_EQ(cancelled, 2);
}

// Out of descriptors the accept loop backs off instead of spinning, and a
// client queued meanwhile is answered once descriptors are free again; the
// connection cap is derived from the descriptor limit.
TEST_F(ServedTest, OutOfDescriptorsBacksOffAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own memory checks need descriptors (a pipe): with
    // none left they report false faults.
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizers cannot run with";
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start();
    EXPECT_LE(http_->options().max_connections, 256u - 32u);

    // A client connected, then every descriptor taken: the server cannot accept it.
    const int client = connect_to(port);
    ASSERT_GE(client, 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) hogs.push_back(fd);
    const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);

    timespec cpu0{}, cpu1{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    std::this_thread::sleep_for(600ms);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    for (int fd : hogs) ::close(fd);
    EXPECT_LT(cpu, 0.3) << "the accept loop spun";

    const std::string answer = read_all(client, 5s);
    ::close(client);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(status_of(answer), 200u) << answer;
    EXPECT_TRUE(answer.ends_with("hello")) << answer;
}

}  // namespace
