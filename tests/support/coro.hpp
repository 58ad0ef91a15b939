// Test support: runs an awaitable to its end on an event loop (a fresh one,
// or one the test owns) and returns its result or throws its exception.
// Runs on the calling thread; the loop is restarted first, so one loop can
// serve several runs in turn. run_until runs a loop until a state is
// reached, for tests whose waits end on a state rather than on a time.
// aborted tells a coroutine's end by its cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>

namespace tests::support {

template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw) {
    auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
    ioc.restart();
    ioc.run();
    return fut.get();
}

template <class T>
T run(boost::asio::awaitable<T> aw) {
    boost::asio::io_context ioc;
    return run(ioc, std::move(aw));
}

// Runs `ioc` until `reached()` holds or `limit` has passed (a bound no
// passing run comes near, so a fault fails rather than hangs); whether it holds.
template <class Pred>
bool run_until(boost::asio::io_context& ioc, Pred reached, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!reached() && std::chrono::steady_clock::now() < end) {
        if (ioc.stopped()) ioc.restart();
        ioc.run_one_for(std::chrono::milliseconds(10));
    }
    return reached();
}

// Whether `e` is a cancellation (operation_aborted).
inline bool aborted(const std::exception_ptr& e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

}  // namespace tests::support
