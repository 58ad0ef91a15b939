#include "zolto/log/commands/viewcore/async.hpp"

#include "facility/coro/coro.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zolto::log::commands::viewcore {

std::atomic<bool> detail::abandoning{false};
std::atomic<bool> detail::leaving_to_exit{false};
thread_local const std::atomic<bool>* detail::abandoned_work = nullptr;

detail::AbandonedWorkScope::AbandonedWorkScope(const std::atomic<bool>* flag) : saved_(abandoned_work) {
    abandoned_work = flag;
}

detail::AbandonedWorkScope::~AbandonedWorkScope() { abandoned_work = saved_; }

namespace {

// What is left to the process's end: reachable from a static pointer, so a
// leak checker counts none of it as lost.
struct LeftToExit {
    std::mutex mutex;
    std::vector<const void*> blocks;
    std::vector<std::shared_ptr<const void>> owned;
};

LeftToExit& left_to_exit() {
    static LeftToExit* left = new LeftToExit;
    return *left;
}

}  // namespace

void leave_frees_to_exit(bool on) { detail::leaving_to_exit.store(on, std::memory_order_relaxed); }

void detail::leave_block_to_exit(const void* block) noexcept {
    // Kept past any parse: never refused by the charge of the parse that
    // unwinds here, nor counted to it.
    ParseCharge::Excluded aside;
    LeftToExit& left = left_to_exit();
    std::lock_guard lock(left.mutex);
    try {
        left.blocks.push_back(block);
    } catch (...) {
        // No room even for the pointer: the block is lost to a leak
        // checker, never freed twice.
    }
}

void leave_to_exit(std::shared_ptr<const void> owned) {
    if (!owned) return;
    ParseCharge::Excluded aside;
    LeftToExit& left = left_to_exit();
    std::lock_guard lock(left.mutex);
    left.owned.push_back(std::move(owned));
}

namespace {

std::size_t default_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

std::atomic<asio::thread_pool*>& installed() {
    static std::atomic<asio::thread_pool*> pool{nullptr};
    return pool;
}

// The threads of the pool worker_pool() answers; 0: the fallback's.
std::atomic<std::size_t> installed_threads{0};

// Big work waiting for a place on the pool, and the places held.
struct PlaceWaiter {
    explicit PlaceWaiter(asio::any_io_executor loop) : timer(std::move(loop)) {}
    facility::coro::WakeSignal timer;
    // Under the gate's lock.
    std::uint64_t granted = 0;  // the generation of the place granted
    bool dropped = false;
};

struct BigWorkGate {
    std::mutex mutex;
    std::size_t running = 0;
    std::uint64_t generation = 1;
    std::deque<std::shared_ptr<PlaceWaiter>> queue;
};

BigWorkGate& gate() {
    // Never destroyed: the fallback pool, a static too, may free work that
    // holds a place after other statics are gone.
    static BigWorkGate* g = new BigWorkGate;
    return *g;
}

std::size_t big_work_places() {
    const std::size_t threads = installed_threads.load(std::memory_order_acquire);
    return std::max<std::size_t>(1, (threads ? threads : default_threads()) - 1);
}

using PlaceWakes = std::vector<std::shared_ptr<PlaceWaiter>>;

// Under the gate's lock: the first waiters get the places free, in turn.
void admit_locked(BigWorkGate& g, PlaceWakes& wakes) {
    while (!g.queue.empty() && g.running < big_work_places()) {
        auto w = std::move(g.queue.front());
        g.queue.pop_front();
        w->granted = g.generation;
        ++g.running;
        wakes.push_back(std::move(w));
    }
}

void wake(PlaceWakes& wakes) { detail::wake_on_their_loops(wakes); }

void give_back_place(std::uint64_t generation) {
    BigWorkGate& g = gate();
    PlaceWakes wakes;
    {
        std::lock_guard lock(g.mutex);
        if (generation != g.generation) return;
        --g.running;
        admit_locked(g, wakes);
    }
    wake(wakes);
}

}  // namespace

asio::awaitable<detail::BigWorkPlace> detail::BigWorkPlace::take() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    facility::coro::throw_if_cancelled(state);
    BigWorkGate& g = gate();
    auto waiter = std::make_shared<PlaceWaiter>(co_await asio::this_coro::executor);
    {
        PlaceWakes wakes;
        {
            std::lock_guard lock(g.mutex);
            waiter->timer.rearm();
            g.queue.push_back(waiter);
            // Granted at once when a place is free.
            admit_locked(g, wakes);
        }
        std::erase(wakes, waiter);
        wake(wakes);
    }
    // A waiter whose coroutine ends before it resumes with its place leaves
    // the queue, or gives the place it was granted to the next.
    struct Leave {
        std::shared_ptr<PlaceWaiter> waiter;
        bool done = false;
        ~Leave() {
            if (done) return;
            BigWorkGate& g = gate();
            std::uint64_t granted = 0;
            {
                std::lock_guard lock(g.mutex);
                granted = waiter->granted;
                if (!granted) std::erase(g.queue, waiter);
            }
            if (granted) give_back_place(granted);
        }
    } leave{waiter};
    for (;;) {
        facility::coro::throw_if_cancelled(state);
        bool dropped = false;
        std::uint64_t granted = 0;
        {
            std::lock_guard lock(g.mutex);
            // Granted before a shutdown: as good as dropped.
            dropped = waiter->dropped || (waiter->granted && waiter->granted != g.generation);
            granted = waiter->granted;
        }
        if (dropped) facility::coro::throw_cancelled();
        if (granted) {
            leave.done = true;
            co_return BigWorkPlace(granted);
        }
        boost::system::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

detail::BigWorkPlace::~BigWorkPlace() {
    if (generation_) give_back_place(generation_);
}

void detail::drop_big_work() {
    BigWorkGate& g = gate();
    PlaceWakes wakes;
    {
        std::lock_guard lock(g.mutex);
        ++g.generation;
        g.running = 0;
        for (auto& w : g.queue) w->dropped = true;
        wakes.assign(g.queue.begin(), g.queue.end());
        g.queue.clear();
    }
    // Their loops have stopped: they end with operation_aborted if one runs
    // again, or are freed with it.
    wake(wakes);
}

asio::thread_pool& worker_pool() {
    if (asio::thread_pool* pool = installed().load(std::memory_order_acquire)) return *pool;
    static asio::thread_pool fallback(default_threads());
    return fallback;
}

WorkerPool::WorkerPool(std::size_t threads)
    : pool_(std::make_unique<asio::thread_pool>(threads ? threads : default_threads())) {
    asio::thread_pool* expected = nullptr;
    if (!installed().compare_exchange_strong(expected, pool_.get()))
        throw std::logic_error("another worker pool is alive");
    installed_threads.store(threads ? threads : default_threads(), std::memory_order_release);
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() {
    if (!pool_) return;
    // Work posted from now on goes to the fallback pool, never to a pool
    // being torn down.
    installed().store(nullptr, std::memory_order_release);
    installed_threads.store(0, std::memory_order_release);
    // Big work waiting for a place never runs; the places of the work
    // running here count no more.
    detail::drop_big_work();
    // Stopped first: work that ends early below frees its thread for none
    // of the work still queued.
    pool_->stop();
    // The work running ends at its next check rather than when it is done:
    // its loop has stopped and nothing will take its result.
    detail::abandoning.store(true, std::memory_order_relaxed);
    pool_->join();
    pool_.reset();  // the dropped work's handlers are destroyed here, while their loop still exists
    detail::abandoning.store(false, std::memory_order_relaxed);
}

asio::awaitable<std::string> to_json_on_worker(Value v) {
    auto write = [v = std::move(v)] { return to_json(v); };
    co_return co_await run_blocking(std::move(write));
}

}  // namespace zolto::log::commands::viewcore
