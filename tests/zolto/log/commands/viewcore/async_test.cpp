#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/coro.hpp"

namespace zolto::log::commands::viewcore {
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

// A capture that takes a while to free and says when it is gone.
struct SlowToFree {
    std::shared_ptr<std::atomic<bool>> freed;
    explicit SlowToFree(std::shared_ptr<std::atomic<bool>> f) : freed(std::move(f)) {}
    SlowToFree(SlowToFree&& o) noexcept : freed(std::move(o.freed)) {}
    SlowToFree(const SlowToFree&) = delete;
    ~SlowToFree() {
        if (!freed) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        *freed = true;
    }
};

asio::awaitable<bool> freed_on_resume() {
    auto freed = std::make_shared<std::atomic<bool>>(false);
    auto work = [held = SlowToFree(freed)] { return held.freed != nullptr; };
    const bool ran = co_await run_blocking(std::move(work));
    co_return ran && *freed;
}

// What the work holds is freed before its awaiter resumes: a caller that
// hands over a big buffer counts on it being gone once it has the result.
TEST(RunBlocking, CapturesAreFreedBeforeTheAwaiterResumes) {
    EXPECT_TRUE(run_until_complete(freed_on_resume()));
}

// Waits for work that runs until `release`, then waits once more on the
// loop (where a cancellation shows).
asio::awaitable<void> work_then_wait(std::atomic<bool>* release, std::atomic<int>* started, std::atomic<int>* finished) {
    auto work = [release, started, finished] {
        ++*started;
        while (!*release) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ++*finished;
        return 0;
    };
    co_await run_blocking(work);
    asio::steady_timer next(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    co_await next.async_wait(asio::use_awaitable);
}

// An awaiter cancelled while its work runs on the pool (a viewer that
// disconnects meanwhile), round after round: the work runs to its end, the
// awaiter ends at its next wait with operation_aborted, and the process
// lives on. Forwarded into the pool's task, the cancellation threw on a pool
// thread, where nothing catches it, and ended the process.
TEST(RunBlocking, CancelledAwaitersLetTheirWorkFinish) {
    asio::io_context ctx;
    constexpr int rounds = 100;
    std::atomic<int> started{0}, finished{0};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> release{false};
        asio::cancellation_signal cancel;
        bool done = false;
        std::exception_ptr ended;
        asio::co_spawn(ctx, work_then_wait(&release, &started, &finished),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                           done = true;
                           ended = e;
                       }));
        ctx.restart();
        while (started == round) ctx.run_one_for(std::chrono::milliseconds(1));
        ctx.restart();
        ctx.poll();
        cancel.emit(asio::cancellation_type::terminal);
        // The forwarded cancellation reaches the pool's task while the work runs.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        release = true;
        for (int i = 0; i < 5000 && !done; ++i) {
            ctx.restart();
            ctx.run_one_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(done);
        ASSERT_TRUE(ended);
        try {
            std::rethrow_exception(ended);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
    }
    EXPECT_EQ(finished, rounds);
}

// Pool work that runs until it sees work_abandoned() (as a parse's loops
// check it), or until `release`; says what it saw.
struct Watched {
    std::atomic<bool> started{false};
    std::atomic<bool> saw_abandoned{false};
    std::atomic<bool> release{false};
    bool done = false;
    std::exception_ptr ended;
};

asio::awaitable<void> watched_work(Watched* w) {
    auto work = [w] {
        w->started = true;
        while (!w->release) {
            if (work_abandoned()) {
                w->saw_abandoned = true;
                throw_if_abandoned();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    co_await run_blocking(work);
}

// An awaiter cancelled while its work runs (its client gone): that work,
// and no other, sees work_abandoned() and ends early; the awaiter waits
// for its end and then ends with operation_aborted. Before, the work ran
// to its end for no one while the other clients waited behind it.
TEST(RunBlocking, TheWorkOfACancelledAwaiterIsAbandoned) {
    asio::io_context ctx;
    Watched gone, stays;
    asio::cancellation_signal cancel;
    auto record = [](Watched* w) {
        return [w](std::exception_ptr e) {
            w->done = true;
            w->ended = e;
        };
    };
    asio::co_spawn(ctx, watched_work(&gone), asio::bind_cancellation_slot(cancel.slot(), record(&gone)));
    asio::co_spawn(ctx, watched_work(&stays), record(&stays));
    while (!gone.started || !stays.started) ctx.run_one_for(std::chrono::milliseconds(1));
    cancel.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 5000 && !gone.done; ++i) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(1));
    }
    const bool ended_early = gone.done;
    gone.release = stays.release = true;
    for (int i = 0; i < 5000 && !(gone.done && stays.done); ++i) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(gone.done && stays.done);
    EXPECT_TRUE(ended_early);
    EXPECT_TRUE(gone.saw_abandoned);
    ASSERT_TRUE(gone.ended);
    try {
        std::rethrow_exception(gone.ended);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_FALSE(stays.saw_abandoned);
    EXPECT_FALSE(stays.ended);
    EXPECT_FALSE(work_abandoned());  // on this thread, as on a worker after its work
}

// A loop destroyed as soon as its last await of pool work has resumed
// (tests and tools with a loop of their own do that), round after round:
// the worker let go of the loop's work count only after handing the result
// over, touching a destroyed loop.
TEST(RunBlocking, LoopMayGoRightAfterItsLastResult) {
    for (int round = 0; round < 300; ++round) {
        asio::io_context ctx;
        EXPECT_EQ(run_until_complete(ctx, hop(std::this_thread::get_id())), "done");
    }
}

// The work runs until the pool's shutdown abandons it.
asio::awaitable<void> wait_for_shutdown([[maybe_unused]] std::shared_ptr<int> held, std::atomic<int>* started,
                                        std::atomic<int>* resumed) {
    auto work = [started] {
        ++*started;
        while (!work_abandoned()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    };
    co_await run_blocking(work);
    ++*resumed;
}

// The application's pool, shut down after its loop stopped and before the
// loop is destroyed: the work still queued is dropped and the coroutines
// awaiting it are freed then (not later, against a loop that is gone), the
// work running ends, and later work goes to a pool that exists. Under the
// sanitizers this shows no use of a freed loop.
TEST(WorkerPool, ShutdownDropsQueuedWorkWhileTheLoopExists) {
    auto ioc = std::make_unique<asio::io_context>(1);
    auto pool = std::make_unique<WorkerPool>(1);
    EXPECT_THROW(WorkerPool another(1), std::logic_error);
    std::atomic<int> started{0}, resumed{0};
    auto held = std::make_shared<int>(0);
    for (int i = 0; i < 4; ++i) asio::co_spawn(*ioc, wait_for_shutdown(held, &started, &resumed), asio::detached);
    std::thread loop([&] { ioc->run(); });
    while (started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ioc->stop();
    loop.join();
    pool->shutdown();
    EXPECT_EQ(started, 1);  // one thread: three were still queued
    EXPECT_EQ(resumed, 0);
    // Every awaiting coroutine (the finished one's resumption, the dropped
    // ones' unwinding) now waits in the stopped loop, which still exists,
    // and is freed with it.
    ioc.reset();
    EXPECT_EQ(held.use_count(), 1);
    pool.reset();
    EXPECT_EQ(run_until_complete(hop(std::this_thread::get_id())), "done");
}

// Pool work held until its gate opens; counts what ran and how its awaiter ended.
struct Gated {
    std::atomic<bool> open{false};
    std::atomic<int> started{0};
    bool done = false;
    std::exception_ptr ended;
};

asio::awaitable<void> gated_work(Gated* g, WorkSize size) {
    auto work = [g] {
        ++g->started;
        while (!g->open && !work_abandoned()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    co_await run_blocking(work, size);
}

// Spawns gated work of `size` on `ctx`; `cancel`, when given, can cancel its awaiter.
void spawn_gated(asio::io_context& ctx, Gated& g, WorkSize size, asio::cancellation_signal* cancel = nullptr) {
    auto record = [&g](std::exception_ptr e) {
        g.done = true;
        g.ended = e;
    };
    if (cancel)
        asio::co_spawn(ctx, gated_work(&g, size), asio::bind_cancellation_slot(cancel->slot(), record));
    else
        asio::co_spawn(ctx, gated_work(&g, size), record);
}

// Runs the loop until `reached` holds (true), or gives up after a few seconds (false).
template <class P>
bool run_until(asio::io_context& ctx, P reached) {
    for (int i = 0; i < 5000 && !reached(); ++i) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(1));
    }
    return reached();
}

using tests::support::aborted;

// Big work never takes the last worker: with big work on every other one
// and more waiting for a place, small work still runs at once. The big
// work queued runs, in turn, as a place comes free; one whose awaiter is
// cancelled while it waits leaves the queue, never runs, and holds up no
// one behind it. Before, the big works took every worker and the small one
// waited for them to end.
TEST(WorkerPool, BigWorkLeavesAWorkerToSmallWork) {
    for (const std::size_t workers : {2u, 3u}) {
        SCOPED_TRACE(workers);
        WorkerPool pool(workers);
        asio::io_context ctx;
        const std::size_t places = workers - 1;
        std::vector<std::unique_ptr<Gated>> big;
        for (std::size_t i = 0; i < places + 2; ++i) {
            big.push_back(std::make_unique<Gated>());
            spawn_gated(ctx, *big.back(), WorkSize::big);
        }
        auto started = [&] {
            int n = 0;
            for (auto& g : big) n += g->started;
            return n;
        };
        ASSERT_TRUE(run_until(ctx, [&] { return started() >= static_cast<int>(places); }));
        Gated small;
        small.open = true;
        spawn_gated(ctx, small, WorkSize::small);
        ASSERT_TRUE(run_until(ctx, [&] { return small.done; }));
        EXPECT_FALSE(small.ended);
        EXPECT_EQ(started(), static_cast<int>(places));  // the others still wait for a place
        // The last one waiting is cancelled; the one before it runs once a place is free.
        asio::cancellation_signal cancel;
        Gated gone;
        spawn_gated(ctx, gone, WorkSize::big, &cancel);
        ctx.poll();
        cancel.emit(asio::cancellation_type::terminal);
        ASSERT_TRUE(run_until(ctx, [&] { return gone.done; }));
        EXPECT_TRUE(aborted(gone.ended));
        big[0]->open = true;
        ASSERT_TRUE(run_until(ctx, [&] { return big[places]->started == 1; }));
        EXPECT_EQ(big[places + 1]->started, 0);
        for (auto& g : big) g->open = true;
        ASSERT_TRUE(run_until(ctx, [&] {
            for (auto& g : big)
                if (!g->done) return false;
            return true;
        }));
        for (auto& g : big) EXPECT_FALSE(g->ended);
        EXPECT_EQ(gone.started, 0);
    }
}

// A pool of one worker still runs big work, one at a time.
TEST(WorkerPool, OneWorkerRunsBigWork) {
    WorkerPool pool(1);
    asio::io_context ctx;
    Gated a, b;
    a.open = b.open = true;
    spawn_gated(ctx, a, WorkSize::big);
    spawn_gated(ctx, b, WorkSize::big);
    ASSERT_TRUE(run_until(ctx, [&] { return a.done && b.done; }));
    EXPECT_FALSE(a.ended);
    EXPECT_FALSE(b.ended);
}

// The pool shut down (after its loop stopped) while big work waits for a
// place: that work never runs, on this pool or the next; its awaiter ends
// with operation_aborted once the loop runs again; and the places of the
// work that ran count no more, so big work runs on the pool made next.
TEST(WorkerPool, ShutdownDropsBigWorkWaitingForAPlace) {
    asio::io_context ctx;
    auto pool = std::make_unique<WorkerPool>(2);
    Gated running, waiting;
    spawn_gated(ctx, running, WorkSize::big);
    spawn_gated(ctx, waiting, WorkSize::big);
    ASSERT_TRUE(run_until(ctx, [&] { return running.started == 1; }));
    ctx.poll();
    ctx.stop();
    pool->shutdown();  // the running work sees work_abandoned() and ends
    pool.reset();
    WorkerPool next(2);
    ASSERT_TRUE(run_until(ctx, [&] { return running.done && waiting.done; }));
    EXPECT_TRUE(aborted(waiting.ended));
    EXPECT_EQ(waiting.started, 0);
    Gated after;
    after.open = true;
    spawn_gated(ctx, after, WorkSize::big);
    ASSERT_TRUE(run_until(ctx, [&] { return after.done; }));
    EXPECT_FALSE(after.ended);
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
