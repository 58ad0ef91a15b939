#include "zolto/log/commands/common/async.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zolto::log::commands {
namespace {

asio::awaitable<std::string> hop(std::thread::id loop) {
    auto work = [loop] {
        if (std::this_thread::get_id() == loop) throw std::logic_error("ran on the loop");
        return std::string("done");
    };
    std::string r = co_await run_blocking(work);
    // Resumed on the loop thread.
    if (std::this_thread::get_id() != loop) throw std::logic_error("resumed off the loop");
    co_return r;
}

TEST(RunBlocking, RunsOnPoolResumesOnLoop) {
    EXPECT_EQ(run_until_complete(hop(std::this_thread::get_id())), "done");
}

asio::awaitable<void> failing() {
    co_await run_blocking([] { throw std::runtime_error("boom"); });
}

TEST(RunBlocking, ExceptionsReachTheAwaiter) {
    EXPECT_THROW(run_until_complete(failing()), std::runtime_error);
}

}  // namespace
}  // namespace zolto::log::commands
