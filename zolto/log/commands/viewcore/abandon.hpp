// Abandoning work on the worker pool that no one will take the result of:
// the program stops, or the coroutine awaiting the work was cancelled (its
// client gone).
//
// The pool's shutdown waits for the work running on its threads; a parse of
// a big run would hold the stop for as long as it takes, and a parse whose
// clients have all gone would take the workers from those still waiting.
// Long loops of such work (a parse's element walk, its record numbering,
// its section index, the JSON parser's slices: jsonhandler.hpp) call
// throw_if_abandoned(), which throws Abandoned while the pool is being shut
// down or while the work's own awaiter has been cancelled (run_blocking
// marks the work it runs; a stopping server cancels the handlers still
// waiting): the work ends early and its result is dropped. Light: parsers
// include it.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>

namespace zolto::log::commands::viewcore {

// Not one of the viewing half's errors: nothing answers with it.
class Abandoned : public std::runtime_error {
public:
    Abandoned() : std::runtime_error("work abandoned: no one waits for its result") {}
};

namespace detail {
extern std::atomic<bool> abandoning;
extern std::atomic<bool> leaving_to_exit;
// Keeps the heap block at `block` (a list's or map's node, with all it
// holds) reachable to the process's end, never freed.
void leave_block_to_exit(const void* block) noexcept;
// The flag of the work this thread runs for run_blocking, set once its
// awaiter is cancelled; null outside such work.
extern thread_local const std::atomic<bool>* abandoned_work;
}  // namespace detail

// Whether the worker pool is being shut down, or the awaiter of the work
// this thread runs has been cancelled. Any thread.
inline bool work_abandoned() {
    if (detail::abandoning.load(std::memory_order_relaxed)) return true;
    const std::atomic<bool>* own = detail::abandoned_work;
    return own && own->load(std::memory_order_relaxed);
}

// The program is stopping: from now on what is let go of is left to the
// process's end instead of being freed piece by piece, which for a big
// parsed run or an abandoned parse's tree takes longer than the rest of
// the stop (the exit gives all the memory back at once). A list's or
// map's node of a Value freed by its last owner (so the whole tree an
// abandoned parse unwinds) and a big result handed to let_go (a run, a
// text, also one whose free was queued on the pool and dropped by its
// shutdown) are kept, still reachable, so a leak checker does not count
// them. Set by the program when a signal stops it; tests set it back.
// Any thread.
void leave_frees_to_exit(bool on = true);
inline bool leaving_frees_to_exit() { return detail::leaving_to_exit.load(std::memory_order_relaxed); }
// Keeps `owned` alive and reachable to the process's end. Any thread.
void leave_to_exit(std::shared_ptr<const void> owned);

// Throws Abandoned when work_abandoned().
inline void throw_if_abandoned() {
    if (work_abandoned()) throw Abandoned();
}

}  // namespace zolto::log::commands::viewcore
