// Test support: runs an awaitable to its end on an event loop (a fresh one,
// or one the test owns) and returns its result or throws its exception.
// Runs on the calling thread; the loop is restarted first, so one loop can
// serve several runs in turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace tests::support
