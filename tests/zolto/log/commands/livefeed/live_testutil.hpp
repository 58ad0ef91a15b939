// Shared by the live view's tests: short follow pacing and reporter waits,
// and running a loop until a condition holds.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "tests/support/coro.hpp"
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

using tests::support::run_until;

}  // namespace zolto::log::commands::livefeed::testing
