// The viewing half's event loop helpers and its one shared worker pool.
//
// The viewing half runs on one io_context driven by one thread ("the event
// loop"); its coroutines are boost::asio::awaitable. Blocking file, archive
// and XML work goes to `worker_pool()`, one thread pool for the whole
// process sized to the cores, through `run_blocking`, which resumes the
// awaiting coroutine on its own executor. No pool is made per call.
// The program owns the pool (a WorkerPool made before its loop runs) and
// shuts it down before the loop is destroyed; tools and tests without one
// get a process-wide pool made on first use.
//
// Include this only in .cpp files (it pulls in Asio's coroutine machinery).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zolto::log::commands::viewcore {

namespace asio = boost::asio;

// The WorkerPool alive, else the process's fallback pool, made on first
// use, sized to the cores.
asio::thread_pool& worker_pool();

// The application's worker pool: worker_pool() while it lives. shutdown()
// (and the destructor) drops the work still queued, waits for the work
// running, joins the threads and frees what the dropped work held; call it
// after the loop stopped and before the loop is destroyed, so nothing
// queued outlives the loop it would resume on. Made and shut down on the
// program's main thread; one at a time.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads = 0);  // 0: the cores, at least 2
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    void shutdown();

private:
    std::unique_ptr<asio::thread_pool> pool_;
};

// Runs `fn` on the worker pool and returns its result (or rethrows its
// exception) on the awaiting coroutine's executor. `fn`, and what it
// holds, is freed on the worker before the result goes back, so the
// awaiter resumes with its captures gone (the task's own frame is freed
// later, on the worker).
// The work is never stopped midway: an awaiter cancelled meanwhile (its
// viewer gone, the server stopping) still waits for it, drops its result
// and ends at its next wait. The pool's task is not bound to the awaiter's
// cancellation: forwarded there, the cancellation would throw on a pool
// thread, where nothing catches it, and the forwarding signal lives in the
// awaiter's frame, which the loop may free while the pool still uses it.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // Bound to a named local: g++ 12 miscompiles capturing lambdas written
    // inside a co_await expression.
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> {
        std::optional<F> held(std::move(fn));
        if constexpr (std::is_void_v<R>) {
            (*held)();
            held.reset();
            co_return;
        } else {
            R result = (*held)();
            held.reset();
            co_return result;
        }
    };
    co_return co_await asio::co_spawn(worker_pool(), std::move(task),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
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

}  // namespace zolto::log::commands::viewcore
