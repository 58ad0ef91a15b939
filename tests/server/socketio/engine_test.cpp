// The outbound bound of one client over real long-polling requests.
#include "server/socketio/socketio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <thread>

#include "server/http_server.hpp"
#include "tests/server/http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace sio = server::socketio;
using zolto::test::http_request;

class OutboundBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        sio::Options options;
        options.max_queued_bytes = 10000;
        options.max_payload = 4000;
        io = std::make_unique<sio::Server>(ioc.get_executor(), options);
        io->add_namespace("/");
        io->attach(http);
        port = http.listen(asio::ip::make_address("127.0.0.1"), 0).port();
        loop = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        on_loop([this] {
            io.reset();
            http.stop();
            ioc.stop();
            return 0;
        });
        loop.join();
    }
    template <class F>
    std::invoke_result_t<F&> on_loop(F fn) {
        return asio::post(ioc, asio::use_future(std::move(fn))).get();
    }
    std::string poll(const std::string& sid) {
        auto r = http_request(port, "/socket.io/?EIO=4&transport=polling&sid=" + sid);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.body;
    }
    // Queues `n` events of about 1000 bytes for every client.
    void broadcast(int n) {
        on_loop([this, n] {
            for (int i = 0; i < n; ++i) io->broadcast("/", "tick", json::string(980, 'x'));
            return 0;
        });
    }

    asio::io_context ioc{1};
    server::HttpServer http{ioc};
    std::unique_ptr<sio::Server> io;
    std::thread loop;
    unsigned short port = 0;
};

TEST_F(OutboundBoundTest, BytesCountUntilWrittenAndPollingBodiesStayUnderThePayload) {
    const auto open = http_request(port, "/socket.io/?EIO=4&transport=polling");
    ASSERT_EQ(open.status, 200u) << open.body;
    const std::string sid = json::parse(open.body.substr(1)).at("sid").as_string().c_str();
    ASSERT_EQ(http_request(port, "/socket.io/?EIO=4&transport=polling&sid=" + sid, zolto::test::http::verb::post, {},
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
    // the client has read the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    broadcast(5);
    EXPECT_EQ(on_loop([this] { return io->client_count("/"); }), 1u);
    // ...and the packets still waiting do count: one more passes the bound.
    broadcast(1);
    for (int i = 0; i < 100 && on_loop([this] { return io->client_count("/"); }) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(on_loop([this] { return io->client_count("/"); }), 0u);
}

}  // namespace
