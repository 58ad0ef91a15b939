// Work on the event loop whose outcome several coroutines await: an
// archive's parse or a document's text, asked for by several clients at
// once, is done once for all of them, and no longer than one of them
// still waits for it.
//
// SharedWork<T>::start() runs the work as a coroutine of its own on the
// loop: the cancellation of whoever started it does not reach it. wait()
// awaits its outcome: each awaiter gets a copy of the value, or the
// exception rethrown. An awaiter cancelled meanwhile (its client gone)
// leaves at once with operation_aborted and the others wait on. When the
// last awaiter leaves before the end, the work goes on for a grace
// (settings::LEFT_WORK_GRACE_MS): a client that gave up on a timeout of
// its own and asks again joins it (join(), or wait() on it) instead of
// starting it anew. Once the grace has passed with no awaiter, the work is
// cancelled (terminal): what it awaits ends early (run_blocking's work
// sees work_abandoned()), abandoned() turns true, and its outcome is most
// likely operation_aborted, so a caller that still wants the result starts
// new work instead of waiting on this one. Work that nobody has awaited
// yet runs on. Work whose result must outlive its awaiters (a parsed run
// kept for the next request) stores it itself, before it returns.
//
// T is copyable (a shared_ptr, for a big result), or void for work awaited
// for its end alone (a parse that leaves its result in place). The
// function given to start() lives until the work has ended, so a coroutine
// lambda may use its captures.
//
// Loop thread only: start(), wait(), done(), abandoned() and the work run
// on the one thread that runs the executor given to start().
// Include this only in .cpp files (it pulls in Asio's coroutine machinery).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "facility/coro/coro.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::viewcore {

namespace asio = boost::asio;

template <class T>
class SharedWork : public std::enable_shared_from_this<SharedWork<T>> {
    static_assert(std::is_void_v<T> || std::is_copy_constructible_v<T>, "each awaiter gets a copy of the value");
    struct Private {};
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

public:
    using Work = std::function<asio::awaitable<T>()>;

    // Starts `work` on `executor` (the loop) as a coroutine of its own.
    static std::shared_ptr<SharedWork> start(asio::any_io_executor executor, Work work) {
        auto shared = std::make_shared<SharedWork>(Private{}, executor);
        shared->launch(std::move(work));
        return shared;
    }

    // The work under way in `slot`, joined (within its grace too); else
    // (none, ended, or cancelled once every awaiter had left) `work`
    // started there. The slot is emptied when the
    // work it holds ends, even before this returns, or when its coroutine
    // goes with its loop: what is in a slot is always work under way on a
    // loop alive. `slot` must outlive the work.
    static std::shared_ptr<SharedWork> join(std::shared_ptr<SharedWork>& slot, asio::any_io_executor executor,
                                            Work work) {
        if (slot && !slot->done_ && !slot->abandoned_) return slot;
        auto shared = std::make_shared<SharedWork>(Private{}, executor);
        slot = shared;
        shared->slot_ = &slot;
        shared->launch(std::move(work));
        return shared;
    }

    SharedWork(Private, asio::any_io_executor executor) : end_(executor), grace_(executor) {}
    SharedWork(const SharedWork&) = delete;
    SharedWork& operator=(const SharedWork&) = delete;

private:
    void launch(Work work) {
        auto shared = this->shared_from_this();
        // The completion handler holds the work's cancellation signal (in
        // `shared`) until its coroutine is over: the coroutine reads it to
        // its last step.
        auto ended = [shared](std::exception_ptr) {};
        asio::co_spawn(end_.get_executor(), run(shared, std::move(work)),
                       asio::bind_cancellation_slot(shared->cancel_.slot(), std::move(ended)));
    }

public:

    // The work's value, or its exception; operation_aborted when this
    // awaiter is cancelled first (it leaves; the work is cancelled once the
    // grace after the last one left has passed with no one joining).
    asio::awaitable<T> wait() {
        const auto self = this->shared_from_this();  // alive while awaited
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (!done_) {
            facility::coro::throw_if_cancelled(state);
            // Joined within the grace: the work is no longer left.
            if (waiting_++ == 0) grace_.cancel();
            // Woken for all by the work's end (the timer cancelled), or
            // alone by this awaiter's cancellation (its wait cancelled).
            boost::system::error_code ec;
            co_await end_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            --waiting_;
            if (!done_) {
                if (waiting_ == 0 && !abandoned_) left();
                facility::coro::throw_cancelled();
            }
        }
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) co_return *value_;
    }

    // Whether the outcome is in: wait() returns it at once.
    bool done() const { return done_; }
    // Whether every awaiter left before the end and the work was cancelled
    // (after the grace).
    bool abandoned() const { return abandoned_; }
    // Awaiters waiting now.
    std::size_t waiting() const { return waiting_; }

private:
    static asio::awaitable<void> run(std::shared_ptr<SharedWork> self, Work work) {
        struct Vacate {
            SharedWork& work;
            ~Vacate() {
                if (work.slot_ && work.slot_->get() == &work) work.slot_->reset();
            }
        } vacate{*self};
        try {
            if constexpr (std::is_void_v<T>) {
                co_await work();
                self->value_.emplace(true);
            } else {
                T value = co_await work();
                self->value_.emplace(std::move(value));
            }
        } catch (...) {
            self->error_ = std::current_exception();
        }
        self->done_ = true;
        self->end_.wake_all();
        self->grace_.cancel();
    }

    // Every awaiter has left: the work is cancelled once the grace has
    // passed without one joining.
    void left() {
        const auto grace = std::chrono::milliseconds(std::max<std::int64_t>(settings::LEFT_WORK_GRACE_MS, 0));
        if (grace.count() == 0) return abandon();
        grace_.expires_after(grace);
        // Weak: work that ends meanwhile is not kept alive by its grace.
        // The round tells an expiry queued before a later join and leave.
        std::weak_ptr<SharedWork> weak = this->weak_from_this();
        grace_.async_wait([weak, round = ++grace_round_](const boost::system::error_code& ec) {
            const std::shared_ptr<SharedWork> self = weak.lock();
            if (ec || !self || self->grace_round_ != round || self->done_ || self->abandoned_ || self->waiting_ > 0)
                return;
            self->abandon();
        });
    }
    void abandon() {
        abandoned_ = true;
        cancel_.emit(asio::cancellation_type::terminal);
    }

    facility::coro::WakeSignal end_;  // woken at the end
    asio::steady_timer grace_;  // set while every awaiter has left
    std::uint64_t grace_round_ = 0;
    asio::cancellation_signal cancel_;
    std::optional<Stored> value_;
    std::exception_ptr error_;
    bool done_ = false;
    bool abandoned_ = false;
    std::size_t waiting_ = 0;
    // Where join() put it; emptied at the end.
    std::shared_ptr<SharedWork>* slot_ = nullptr;
};

}  // namespace zolto::log::commands::viewcore
