// Abandoning work on the worker pool when the program stops.
//
// The pool's shutdown waits for the work running on its threads; a parse of
// a big run would hold the stop for as long as it takes. Long loops of
// such work (a parse's element walk, its record numbering, its section
// index) call throw_if_abandoned(), which throws Abandoned while the pool
// is being shut down: the work ends early and its result is dropped with
// the loop it would have gone back to. Light: parsers include it.
#pragma once

#include <atomic>
#include <stdexcept>

namespace zolto::log::commands::viewcore {

// Not one of the viewing half's errors: nothing answers with it.
class Abandoned : public std::runtime_error {
public:
    Abandoned() : std::runtime_error("work abandoned: the program is stopping") {}
};

namespace detail {
extern std::atomic<bool> abandoning;
}

// Whether the worker pool is being shut down. Any thread.
inline bool work_abandoned() { return detail::abandoning.load(std::memory_order_relaxed); }

// Throws Abandoned while the worker pool is being shut down.
inline void throw_if_abandoned() {
    if (work_abandoned()) throw Abandoned();
}

}  // namespace zolto::log::commands::viewcore
