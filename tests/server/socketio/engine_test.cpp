// The Engine.IO sessions over real requests: the outbound bound of one
// client, sessions that join no namespace, handshakes against the caps,
// abandoned and overlapping polls, the polling body limit, the close
// packet over WebSocket and a closing handshake never answered.
#include "server/socketio/socketio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "server/http_server.hpp"
#include "server/socketio/packet.hpp"
#include "tests/server/http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace sio = server::socketio;
using zolto::test::http_request;
using namespace std::chrono_literals;
namespace http = zolto::test::http;

// A Socket.IO server on "/" with its loop on a thread.
class ServedSioTest : public ::testing::Test {
protected:
    void start(sio::Options options, server::HttpOptions http_options = {}) {
        http_server = std::make_unique<server::HttpServer>(ioc, http_options);
        io = std::make_unique<sio::Server>(ioc.get_executor(), options);
        io->add_namespace("/");
        io->on("/", "big", [this](sio::Event ev) -> asio::awaitable<void> {
            big_size = ev.data().is_string() ? ev.data().get_string().size() : 0;
            co_return;
        });
        io->attach(*http_server);
        port = http_server->listen(asio::ip::make_address("127.0.0.1"), 0).port();
        loop = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        if (!loop.joinable()) return;
        on_loop([this] {
            io.reset();
            http_server->stop();
            ioc.stop();
            return 0;
        });
        loop.join();
    }
    template <class F>
    std::invoke_result_t<F&> on_loop(F fn) {
        return asio::post(ioc, asio::use_future(std::move(fn))).get();
    }
    // Waits, a few seconds at most, until `reached()`; whether it was.
    template <class Pred>
    static bool eventually(Pred reached) {
        for (int i = 0; i < 500 && !reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reached();
    }
    // Whether every HTTP connection has ended (within a few seconds): the
    // server has taken in how the last request's answer went.
    bool connections_end() {
        return eventually([this] { return on_loop([this] { return http_server->connection_count(); }) == 0; });
    }
    // Low session caps: 50 in all, 20 not joined per address.
    static sio::Options capped(std::chrono::milliseconds connect_timeout) {
        sio::Options options;
        options.max_sessions = 50;
        options.max_unjoined_per_address = 20;
        options.connect_timeout = connect_timeout;
        return options;
    }
    std::string poll(const std::string& sid) {
        auto r = http_request(port, "/socket.io/?EIO=4&transport=polling&sid=" + sid);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.body;
    }
    // A new polling session's sid, or "" with the handshake's status.
    std::string handshake(const std::string& source = {}, unsigned* status = nullptr) {
        const auto r = http_request(port, "/socket.io/?EIO=4&transport=polling", http::verb::get, {}, {}, source);
        if (status) *status = r.status;
        if (r.status != 200) return "";
        return json::parse(r.body.substr(1)).at("sid").as_string().c_str();
    }
    unsigned post(const std::string& sid, std::string body) {
        return http_request(port, "/socket.io/?EIO=4&transport=polling&sid=" + sid, http::verb::post, {}, std::move(body))
            .status;
    }
    // Queues `n` events of about 1000 bytes for every client.
    void broadcast(int n) {
        on_loop([this, n] {
            for (int i = 0; i < n; ++i) io->broadcast("/", "tick", json::string(980, 'x'));
            return 0;
        });
    }

    asio::io_context ioc{1};
    std::unique_ptr<server::HttpServer> http_server;
    std::unique_ptr<sio::Server> io;
    std::thread loop;
    unsigned short port = 0;
    std::atomic<std::size_t> big_size{0};
};

class OutboundBoundTest : public ServedSioTest {
protected:
    void SetUp() override {
        sio::Options options;
        options.max_queued_bytes = 10000;
        options.max_payload = 4000;
        start(options);
    }
};

TEST_F(OutboundBoundTest, BytesCountUntilWrittenAndPollingBodiesStayUnderThePayload) {
    const auto open = http_request(port, "/socket.io/?EIO=4&transport=polling");
    ASSERT_EQ(open.status, 200u) << open.body;
    const std::string sid = json::parse(open.body.substr(1)).at("sid").as_string().c_str();
    ASSERT_EQ(http_request(port, "/socket.io/?EIO=4&transport=polling&sid=" + sid, http::verb::post, {},
                           "40")
                  .status,
              200u);
    EXPECT_EQ(poll(sid).substr(0, 2), "40");  // the CONNECT reply
    ASSERT_EQ(on_loop([this] { return io->client_count("/"); }), 1u);

    // Each event is 993 bytes: 9 wait (8937), under the bound of 10000.
    broadcast(9);
    const std::string first = poll(sid);
    EXPECT_EQ(first.size(), 4 * 993 + 3u);  // four packets fit under the payload of 4000
    // What the answer carried was written and no longer counts: 5 more fit
    // (9930 bytes)... once the server has seen its write end, just after
    // the client has read the answer; it then closes the connection.
    ASSERT_TRUE(connections_end());
    broadcast(5);
    EXPECT_EQ(on_loop([this] { return io->client_count("/"); }), 1u);
    // ...and the packets still waiting do count: one more passes the bound.
    broadcast(1);
    for (int i = 0; i < 100 && on_loop([this] { return io->client_count("/"); }) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(on_loop([this] { return io->client_count("/"); }), 0u);
}

}  // namespace

namespace {

using SessionsTest = ServedSioTest;

// Handshakes that join no namespace hold their slots for the connect
// timeout only, and one address holds a bounded number of them: a client
// elsewhere gets in during the flood, one at the same address soon after.
TEST_F(SessionsTest, AHandshakeFloodLocksNoViewerOut) {
    start(capped(500ms));
    std::size_t refused = 0;
    for (int i = 0; i < 200; ++i) {
        unsigned status = 0;
        handshake({}, &status);
        if (status == 503) ++refused;
        else EXPECT_EQ(status, 200u);
    }
    EXPECT_GT(refused, 0u);

    const std::string viewer = handshake("127.0.0.2");
    ASSERT_NE(viewer, "") << "refused while the flood's sessions wait";
    EXPECT_EQ(post(viewer, "40"), 200u);
    EXPECT_EQ(poll(viewer).substr(0, 2), "40");

    std::string late;
    for (int i = 0; i < 100 && late.empty(); ++i) {
        late = handshake();
        if (late.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(late, "") << "still refused after the connect timeout";
    EXPECT_EQ(post(late, "40"), 200u);
    // The flood's sessions are gone; the two viewers stay.
    for (int i = 0; i < 100 && on_loop([this] { return io->session_count(); }) > 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(on_loop([this] { return io->session_count(); }), 2u);
    EXPECT_EQ(on_loop([this] { return io->client_count("/"); }), 2u);
}

// A poll whose client closed its connection takes nothing: the next event
// goes out with the client's next poll, not into the dead connection.
TEST_F(SessionsTest, AnAbandonedPollLosesNoPacket) {
    sio::Options options;
    options.ping_interval = 1s;  // so a lost packet shows as a poll answered by a ping alone
    start(options);
    const std::string sid = handshake();
    ASSERT_NE(sid, "");
    ASSERT_EQ(post(sid, "40"), 200u);
    ASSERT_EQ(poll(sid).substr(0, 2), "40");
    ASSERT_TRUE(connections_end());  // so the one counted next is the poll below

    {
        asio::io_context client;
        asio::ip::tcp::socket socket(client);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        const std::string request =
            "GET /socket.io/?EIO=4&transport=polling&sid=" + sid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        ASSERT_TRUE(eventually([this] { return on_loop([this] { return http_server->connection_count(); }) == 1; }));
    }  // given up
    ASSERT_TRUE(connections_end());  // the server saw it
    on_loop([this] { return io->broadcast("/", "tick", json::string("after")); });
    const std::string next = poll(sid);
    EXPECT_NE(next.find("tick"), std::string::npos) << next;
    EXPECT_EQ(on_loop([this] { return io->client_count("/"); }), 1u);
}

// A polling body may be as large as the handshake's maxPayload, whatever
// the HTTP routes' body limit; the routes keep theirs.
TEST_F(SessionsTest, PollingTakesTheAdvertisedPayload) {
    server::HttpOptions http_options;
    http_options.body_limit = 64 * 1024;
    start(sio::Options{}, http_options);
    const std::string sid = handshake();
    ASSERT_NE(sid, "");
    ASSERT_EQ(post(sid, "40"), 200u);
    const std::string big(200 * 1024, 'x');
    EXPECT_EQ(post(sid, "42[\"big\",\"" + big + "\"]"), 200u);
    for (int i = 0; i < 100 && big_size == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(big_size, big.size());
    EXPECT_EQ(http_request(port, "/other", http::verb::post, {}, big).status, 413u);
    EXPECT_EQ(post(sid, "4" + std::string(sio::Options{}.max_payload, 'x')), 413u);
}

// A client's close packet over WebSocket is answered with a close frame.
TEST_F(SessionsTest, ClosePacketOverWebSocketGetsACloseFrame) {
    start(sio::Options{});
    namespace websocket = boost::beast::websocket;
    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket");
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    ASSERT_EQ(boost::beast::buffers_to_string(buffer.data()).substr(0, 1), "0");
    ws.write(asio::buffer(std::string_view("1")));
    buffer.clear();
    boost::system::error_code ec;
    ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(ws.reason().code, websocket::close_code::normal);
    for (int i = 0; i < 100 && on_loop([this] { return io->session_count(); }) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(on_loop([this] { return io->session_count(); }), 0u);
}

}  // namespace

namespace {

// A raw loopback connection, from `source` when given: requests are written
// as bytes, and answers read as they come.
class RawConnection {
public:
    explicit RawConnection(unsigned short port, const std::string& source = {}, int receive_buffer = 0)
        : socket_(ioc_) {
        socket_.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        if (!source.empty()) socket_.bind({asio::ip::make_address(source), 0});
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Until the first bytes of an answer have come.
    void wait_readable() { socket_.wait(asio::socket_base::wait_read); }
    // The status of the answer's first line (0 when the connection ended first).
    unsigned status() {
        std::string head;
        boost::system::error_code ec;
        asio::read_until(socket_, asio::dynamic_buffer(head), "\r\n", ec);
        return head.size() >= 12 && head.starts_with("HTTP/1.1 ") ? std::stoul(head.substr(9, 3)) : 0;
    }
    // Ends the connection with a reset: what the server still writes fails.
    void reset() {
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }

private:
    asio::io_context ioc_;
    asio::ip::tcp::socket socket_;
};

std::string get_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

const std::string ws_request =
    "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A WebSocket client that never answers the server's close frame holds its
// session (and so a stop) for the close timeout only.
TEST_F(SessionsTest, AWebSocketClientThatNeverAnswersTheCloseIsCutOff) {
    sio::Options options;
    options.close_timeout = 200ms;
    start(options);
    RawConnection silent(port);
    silent.send(ws_request);
    ASSERT_EQ(silent.status(), 101u);
    for (int i = 0; i < 100 && on_loop([this] { return io->session_count(); }) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(on_loop([this] { return io->session_count(); }), 1u);
    on_loop([this] {
        io->close_all();
        return 0;
    });
    // Well before the WebSocket handshake's own limit (10 s).
    for (int i = 0; i < 300 && on_loop([this] { return io->session_count(); }) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(on_loop([this] { return io->session_count(); }), 0u);
}

// Handshakes that arrive together are counted against the caps as they
// open, not as they were checked before their request was read: the caps
// hold for polling as for WebSocket handshakes.
TEST_F(SessionsTest, ConcurrentHandshakesStayWithinTheCaps) {
    start(capped(60s));
    struct Row {
        const char* source;
        bool websocket;
        std::size_t most;  // sessions open at most once the row's handshakes are answered
    } rows[] = {{"127.0.0.1", false, 20}, {"127.0.0.2", true, 40}, {"127.0.0.3", false, 50}, {"127.0.0.4", true, 50}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.source) + (row.websocket ? " websocket" : " polling"));
        // All connected first, then every request sent before any answer is read.
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < 150; ++i) clients.push_back(std::make_unique<RawConnection>(port, row.source));
        for (auto& c : clients) c->send(row.websocket ? ws_request : get_request("/socket.io/?EIO=4&transport=polling"));
        std::size_t refused = 0;
        for (auto& c : clients) refused += c->status() == 503;
        EXPECT_LE(on_loop([this] { return io->session_count(); }), row.most);
        if (!row.websocket) {
            EXPECT_GT(refused, 0u);
        }
    }
}

// A poll is pending until its answer is written: a second GET meanwhile
// ends the session, so a client never gets later packets before earlier
// ones that a failed write put back.
TEST_F(SessionsTest, PacketsReachThePollerInTheOrderEmittedOrTheSessionEnds) {
    sio::Options options;
    options.max_payload = 32 * 1024 * 1024;
    options.max_queued_bytes = 64 * 1024 * 1024;
    start(options);
    const std::string sid = handshake();
    ASSERT_NE(sid, "");
    ASSERT_EQ(post(sid, "40"), 200u);
    ASSERT_EQ(poll(sid).substr(0, 2), "40");
    const std::string target = "/socket.io/?EIO=4&transport=polling&sid=" + sid;

    // An answer bigger than the socket buffers of a client that reads
    // nothing: its write stays under way.
    on_loop([this] {
        for (int i = 0; i < 16; ++i) io->broadcast("/", "first", json::string(512 * 1024, 'x'));
        return 0;
    });
    RawConnection stalled(port, {}, 4096);
    stalled.send(get_request(target));
    stalled.wait_readable();  // its answer's write is under way

    auto second = std::async(std::launch::async, [&] { return http_request(port, target); });
    std::this_thread::sleep_for(100ms);
    on_loop([this] { return io->broadcast("/", "second", json::string("y")); });
    const auto overlapping = second.get();
    stalled.reset();  // the first answer's write fails
    std::this_thread::sleep_for(100ms);
    const auto after = http_request(port, target);

    // What the client received, in order: no "first" after a "second".
    std::vector<std::string> received;
    for (const auto* r : {&overlapping, &after}) {
        if (r->status != 200) continue;
        for (std::string_view packet : sio::split_payload(r->body)) received.emplace_back(packet.substr(0, 20));
    }
    bool seen_second = false, first_after_second = false;
    for (const auto& packet : received) {
        if (packet.find("second") != std::string::npos) seen_second = true;
        if (seen_second && packet.find("first") != std::string::npos) first_after_second = true;
    }
    EXPECT_FALSE(first_after_second) << ::testing::PrintToString(received);
    EXPECT_EQ(overlapping.status, 400u) << overlapping.body.substr(0, 100);
}

}  // namespace
