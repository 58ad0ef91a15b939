// The server's lifetime: start-up and clean-up hooks, application tasks.
#include "server/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;

template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
    ioc.restart();
    ioc.run();
    return fut.get();
}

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

}  // namespace
