// Shared by the live view's tests: short follow pacing and reporter waits,
// and running a loop until a condition holds.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "zolto/log/commands/livefeed/livefeed.hpp"

namespace zolto::log::commands::livefeed::testing {

using namespace std::chrono_literals;

inline LiveOptions quick_options() {
    LiveOptions o;
    o.follow.pacing = 20ms;
    o.follow.start_delay = 20ms;
    o.archive_tries = 3;
    o.archive_wait = 20ms;
    o.files_interval = 30ms;
    o.reporter.connect_tries = 10;
    o.reporter.connect_wait = 20ms;
    return o;
}

// Runs `ctx` until `pred` holds or `limit` has passed; whether it holds.
template <class Pred>
bool run_until(boost::asio::io_context& ctx, Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(10ms);
    }
    return pred();
}

}  // namespace zolto::log::commands::livefeed::testing
