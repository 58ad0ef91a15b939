// The viewing half's event loop helpers and its one shared worker pool.
//
// The viewing half runs on one io_context driven by one thread ("the event
// loop"); its coroutines are boost::asio::awaitable. Blocking file, archive
// and XML work goes to `worker_pool()`, one thread pool for the whole
// process sized to the cores, through `run_blocking`, which resumes the
// awaiting coroutine on its own executor. No pool is made per call.
// Big work (a parse of a big run, see run_bounded) takes at most all the
// workers but one (max(1, workers - 1)) at once and waits its turn on the
// loop for a place, first come first served: a file listing or a small
// document never waits behind it.
// The program owns the pool (a WorkerPool made before its loop runs) and
// shuts it down before the loop is destroyed; tools and tests without one
// get a process-wide pool made on first use.
//
// Include this only in .cpp files (it pulls in Asio's coroutine machinery).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "facility/coro/coro.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {

namespace asio = boost::asio;

// The WorkerPool alive, else the process's fallback pool, made on first
// use, sized to the cores.
asio::thread_pool& worker_pool();

// The application's worker pool: worker_pool() while it lives. shutdown()
// (and the destructor) drops the work still queued (big work waiting for a
// place among it: its awaiter ends with operation_aborted if its loop runs
// again, and it never runs), waits for the work
// running (which meanwhile sees work_abandoned() of abandon.hpp and ends
// at its next check), joins the threads and frees what the dropped work held
// (once the program is stopping, a big result let go of is left to the exit
// instead: leave_frees_to_exit of abandon.hpp); call it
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

// How much of the pool a piece of work may take. Small work runs as soon as
// a worker is free; big work at most max(1, workers - 1) at once, so one
// worker is always left to small work.
enum class WorkSize { small, big };

namespace detail {

// What a worker hands back to the loop: the result or the exception.
template <class R>
struct BlockingOutcome {
    std::exception_ptr error;
    std::optional<R> value;
    bool cancelled = false;  // the awaiter was cancelled while the work ran
};
template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
    bool cancelled = false;
};

// Makes `flag` the one work_abandoned() reads on this thread, besides the
// pool's, for as long as it lives.
class AbandonedWorkScope {
public:
    explicit AbandonedWorkScope(const std::atomic<bool>* flag);
    ~AbandonedWorkScope();
    AbandonedWorkScope(const AbandonedWorkScope&) = delete;
    AbandonedWorkScope& operator=(const AbandonedWorkScope&) = delete;

private:
    const std::atomic<bool>* saved_;
};

// A place of big work on the pool, held by its awaiter while the work
// runs (so at most max(1, workers - 1) at once); given back, to the first
// waiting, when it is destroyed. Loop side.
class BigWorkPlace {
public:
    // Waits in turn for a place, on the awaiting coroutine's executor;
    // no worker waits. Once the awaiter is cancelled it leaves the queue
    // (a place granted meanwhile goes to the next) and throws
    // operation_aborted; so does one dropped by WorkerPool::shutdown.
    static asio::awaitable<BigWorkPlace> take();
    BigWorkPlace(BigWorkPlace&& o) noexcept : generation_(std::exchange(o.generation_, 0)) {}
    BigWorkPlace& operator=(BigWorkPlace&&) = delete;
    BigWorkPlace(const BigWorkPlace&) = delete;
    ~BigWorkPlace();

private:
    explicit BigWorkPlace(std::uint64_t generation) : generation_(generation) {}
    // The pool's shutdown starts a new generation: the places of the old
    // one count no more. 0: moved from.
    std::uint64_t generation_;
};

// Drops the big work waiting for a place and forgets the places held;
// WorkerPool::shutdown.
void drop_big_work();

// Wakes each waiter (a shared object whose `timer` its coroutine awaits)
// from any thread: the timer is cancelled on its own loop, and the waker
// keeps no hold on it, so a waiter is freed there too, never on the
// waker's thread after its loop has ended. Used by the queues of the
// parse memory bound and of big work's places.
template <class Waiter>
void wake_on_their_loops(std::vector<std::shared_ptr<Waiter>>& waiters) {
    for (auto& w : waiters) {
        const asio::any_io_executor loop = w->timer.get_executor();
        auto ring = [w = std::move(w)] { w->timer.cancel(); };
        asio::post(loop, std::move(ring));
    }
    waiters.clear();
}

}  // namespace detail

// Runs `fn` on the worker pool and returns its result (or rethrows its
// exception) on the awaiting coroutine's executor. `fn`, and what it
// holds, is freed on the worker before the result goes back, so the
// awaiter resumes with its captures gone.
// An awaiter cancelled meanwhile (its client gone, the server stopping)
// marks its work abandoned: that work, and no other, then sees
// work_abandoned() of abandon.hpp and may end at its next check (work that
// never checks runs to its end). The awaiter still waits for the work to
// end, drops its result and throws operation_aborted. Only that flag
// reaches the worker: nothing of the awaiter's cancellation is thrown
// there (a cancellation thrown there has nothing to catch it), and once
// the result is posted to the loop the worker touches nothing of the loop
// again, so a loop destroyed soon after its last await is safe.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Outcome = detail::BlockingOutcome<R>;
    // Already cancelled: nothing to start (its cancellation would not come again).
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    facility::coro::throw_if_cancelled(state);
    auto initiate = [](auto handler, F work) {
        // Counted as the loop's work until the result has been handled there.
        auto loop = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Set on the loop when the awaiter is cancelled, read on the worker.
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([abandoned](asio::cancellation_type_t) { abandoned->store(true, std::memory_order_relaxed); });
        auto job = [work = std::optional<F>(std::move(work)), handler = std::move(handler), loop = std::move(loop),
                    abandoned, slot]() mutable {
            Outcome out;
            {
                detail::AbandonedWorkScope scope(abandoned.get());
                try {
                    if constexpr (std::is_void_v<R>)
                        (*work)();
                    else
                        out.value.emplace((*work)());
                } catch (...) {
                    out.error = std::current_exception();
                }
                work.reset();
            }
            // The handler and the loop's work count travel with the result
            // and are let go of on the loop; the copy posted to counts
            // nothing. Asio's post still wakes the loop after queueing, so
            // the result waits until post has returned: the awaiter (and the
            // loop's owner after it) goes on only once this worker is done
            // with the loop.
            auto handed = std::make_shared<std::atomic<bool>>(false);
            {
                auto target = asio::prefer(loop, asio::execution::outstanding_work.untracked);
                auto done = [handler = std::move(handler), out = std::move(out), loop = std::move(loop), handed,
                             abandoned = std::move(abandoned), slot]() mutable {
                    while (!handed->load(std::memory_order_acquire)) std::this_thread::yield();
                    // On the loop, where the cancellation is emitted: none comes after this.
                    if (slot.is_connected()) slot.clear();
                    out.cancelled = abandoned->load(std::memory_order_relaxed);
                    std::move(handler)(std::move(out));
                };
                asio::post(target, std::move(done));
            }
            handed->store(true, std::memory_order_release);
        };
        asio::post(worker_pool(), std::move(job));
    };
    // Bound to a named local: g++ 12 miscompiles capturing lambdas written
    // inside a co_await expression.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiate), asio::use_awaitable,
                                                                                  std::move(fn));
    Outcome out = co_await std::move(op);
    if (out.cancelled) facility::coro::throw_cancelled();
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

// run_blocking for work of `size`: big work first waits for its place
// (BigWorkPlace::take), holds it while it runs and gives it back once it
// has ended; cancelled while it waits, it never runs.
template <class F>
auto run_blocking(F fn, WorkSize size) -> asio::awaitable<std::invoke_result_t<F&>> {
    std::optional<detail::BigWorkPlace> place;
    if (size == WorkSize::big) {
        detail::BigWorkPlace taken = co_await detail::BigWorkPlace::take();
        place.emplace(std::move(taken));
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
        co_await run_blocking(std::move(fn));
    else
        co_return co_await run_blocking(std::move(fn));
}

// The JSON text of `v` (to_json), written on the worker pool, where `v`
// is freed too: writing or freeing a big answer would hold up every other
// client of the loop. Pass the answer's own value (moved in): a copy left
// with the caller is freed where the caller drops it.
asio::awaitable<std::string> to_json_on_worker(Value v);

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
