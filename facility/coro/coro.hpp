// Cancellation and waking for the coroutines of an event loop, in one
// place: the test that a failure is a cancellation, the way a cancelled
// coroutine ends, and the signal that wakes every coroutine waiting on it.
//
// Callers: the viewing half's loop code (the worker pool's helpers, the
// parse memory bound, shared work, the archive, the live view) and the HTTP
// layer. Header only; include it in .cpp files or in headers that already
// pull in Asio's coroutines. The free functions: any thread; a WakeSignal:
// the thread that runs its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>

namespace facility::coro {

namespace asio = boost::asio;

// Whether the failure is an awaited operation's cancellation
// (operation_aborted): a client gone, a stop, work abandoned.
inline bool is_cancellation(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}
inline bool is_cancellation(const std::exception& e) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system && is_cancellation(*system);
}
inline bool is_cancellation(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
        return false;
    }
}

// Ends a cancelled coroutine as Asio's own operations do.
[[noreturn]] inline void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// Ends the coroutine whose cancellation state this is when it was cancelled.
inline void throw_if_cancelled(const asio::cancellation_state& state) {
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

// A timer that never expires: coroutines wait on it (async_wait) until
// wake_all() cancels it, which wakes every waiter at once; rearm() before it
// is waited on again. A waiter cancelled on its own leaves alone.
class WakeSignal : public asio::steady_timer {
public:
    explicit WakeSignal(const asio::any_io_executor& executor) : asio::steady_timer(executor, time_point::max()) {}
    // How many waiters were woken.
    std::size_t wake_all() { return cancel(); }
    void rearm() { expires_at(time_point::max()); }
};

}  // namespace facility::coro
