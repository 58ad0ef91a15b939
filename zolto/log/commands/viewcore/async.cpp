#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace zolto::log::commands::viewcore {

std::atomic<bool> detail::abandoning{false};
thread_local const std::atomic<bool>* detail::abandoned_work = nullptr;

detail::AbandonedWorkScope::AbandonedWorkScope(const std::atomic<bool>* flag) : saved_(abandoned_work) {
    abandoned_work = flag;
}

detail::AbandonedWorkScope::~AbandonedWorkScope() { abandoned_work = saved_; }

namespace {

std::size_t default_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

std::atomic<asio::thread_pool*>& installed() {
    static std::atomic<asio::thread_pool*> pool{nullptr};
    return pool;
}

}  // namespace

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
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::shutdown() {
    if (!pool_) return;
    // Work posted from now on goes to the fallback pool, never to a pool
    // being torn down.
    installed().store(nullptr, std::memory_order_release);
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
