// The viewing half's event loop helpers and its one shared worker pool.
//
// The viewing half runs on one io_context driven by one thread ("the event
// loop"); its coroutines are boost::asio::awaitable. Blocking file, archive
// and XML work goes to `worker_pool()`, one thread pool for the whole
// process sized to the cores, through `run_blocking`, which resumes the
// awaiting coroutine on its own executor. No pool is made per call.
//
// Include this only in .cpp files (it pulls in Asio's coroutine machinery).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <type_traits>
#include <utility>

namespace zolto::log::commands {

namespace asio = boost::asio;

// The process's worker pool, made on first use, sized to the cores.
asio::thread_pool& worker_pool();

// Runs `fn` on the worker pool and returns its result (or rethrows its
// exception) on the awaiting coroutine's executor.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // Bound to a named local: g++ 12 miscompiles capturing lambdas written
    // inside a co_await expression.
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(worker_pool(), std::move(task), asio::use_awaitable);
}

// Runs `aw` on `ctx` until it completes and returns its result; for
// programs' main functions and tests.
template <class T>
T run_until_complete(asio::io_context& ctx, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
    ctx.restart();
    ctx.run();
    return fut.get();
}

template <class T>
T run_until_complete(asio::awaitable<T> aw) {
    asio::io_context ctx;
    return run_until_complete(ctx, std::move(aw));
}

}  // namespace zolto::log::commands
