// One bound on the memory of every parse of the process together (the
// file read, its conversion, the tree and the records) and of the caches
// derived from parses: settings::MAX_PARSE_MEMORY bytes, read at each
// request so a program sets it at start-up and a test may lower it.
//
// A parse first reserves what it surely needs (ParseReservation, on the
// event loop): reservations wait their turn, first come first served, and
// one larger than the whole bound fails at once. The work of the parse
// then runs on a worker under a ParseCharge, which measures what that
// thread allocates and takes more from the bound as the use grows; when
// no room is left the parse fails with a ParseMemoryError giving the
// reason.
// The bytes go back when the reservation and its charges have ended; after
// a big parse the allocator is told to give free pages back to the system.
//
// Derived caches register a reclaimer: a request that does not fit first
// asks them to let go of entries, least recently used first.
//
// Threading: ParseMemory is thread-safe. A ParseReservation is made and
// ended on the loop; a ParseCharge lives on one worker thread, inside the
// work it measures.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::viewcore {

// A parse refused for the shared bound; the message gives the reason.
class ParseMemoryError : public ValueError {
public:
    using ValueError::ValueError;
};

class ParseMemory {
public:
    // The process's bound.
    static ParseMemory& shared();

    ParseMemory() = default;
    ParseMemory(const ParseMemory&) = delete;
    ParseMemory& operator=(const ParseMemory&) = delete;

    // settings::MAX_PARSE_MEMORY, at least 1.
    std::int64_t limit() const;
    std::int64_t used() const;

    // Takes `bytes` at once when they fit (after the caches let go of what
    // they can); false otherwise. Does not wait for waiters: the work that
    // asks is already under way. Any thread.
    bool try_take(std::int64_t bytes);
    // Any thread; hands freed room to the waiters in their order.
    void give_back(std::int64_t bytes);
    // Waits in turn until `bytes` fit, then takes them. Throws
    // ParseMemoryError at once, naming `what`, when `bytes` is over the whole bound. Loop side.
    boost::asio::awaitable<void> take(std::int64_t bytes, const std::string& what);

    // Called, without the bound's lock, with the bytes wanted; lets go of
    // cached entries and returns what it gave back. One reclaimer.
    using Reclaimer = std::function<std::int64_t(std::int64_t wanted)>;
    void set_reclaimer(Reclaimer reclaimer);

    // What a reservation and its charges hold together; the bytes go back
    // when the last of them lets go.
    struct Held;

private:
    struct Waiter;
    std::int64_t reclaim(std::int64_t wanted);
    friend class ParseReservation;
    friend class ParseCharge;

    mutable std::mutex mutex_;
    std::int64_t used_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::mutex reclaimer_mutex_;
    Reclaimer reclaimer_;
};

// Loop side: room reserved for one parse while it runs.
class ParseReservation {
public:
    // `work` as a function to run on a worker under a charge to this
    // reservation (which it keeps alive): an allocation refused for the
    // bound there (std::bad_alloc from the program's operator new, or the
    // XML loader's refusal) ends the work with the ParseMemoryError.
    template <class F>
    auto bind(F work, std::string what) const;

    // Waits for `bytes` of the shared bound (ParseMemory::take).
    static boost::asio::awaitable<ParseReservation> make(std::int64_t bytes, std::string what);
    ParseReservation() = default;  // holds nothing
    ParseReservation(ParseReservation&&) noexcept = default;
    ParseReservation& operator=(ParseReservation&&) noexcept = default;
    ~ParseReservation();
    std::int64_t bytes() const;

private:
    explicit ParseReservation(std::shared_ptr<ParseMemory::Held> held) : held_(std::move(held)) {}
    friend class ParseCharge;
    std::shared_ptr<ParseMemory::Held> held_;
};

// Worker side: while alive, what this thread allocates (where the
// allocator can tell, every block; otherwise the XML loader's blocks) is
// charged to a reservation, which grows from the shared bound as needed.
// Allocations are checked where a hook asks (the XML loader's blocks, and
// every operator new in the server, see allow()).
// Without a reservation given it starts with none. Charges nest: an inner one on the same thread does nothing.
class ParseCharge {
public:
    explicit ParseCharge(std::string what);
    ParseCharge(const ParseReservation& reservation, std::string what);
    ~ParseCharge();
    ParseCharge(const ParseCharge&) = delete;
    ParseCharge& operator=(const ParseCharge&) = delete;

    // For allocation hooks: whether `bytes` more may be allocated on this
    // thread; false when the charge cannot grow (then failed() holds). True
    // when no charge is active.
    static bool allow(std::int64_t bytes);
    // Records blocks the allocator cannot count itself (the XML loader's
    // blocks where the allocator keeps no per-thread totals).
    static void counted(std::int64_t bytes);
    // Throws the charge's ParseMemoryError when this thread's charge has
    // refused an allocation or is over and cannot grow; for work that
    // allocates outside the hooks.
    static void check();
    // The reason an allowance was refused, for the caller to throw.
    [[noreturn]] static void fail();
    // Whether this thread's charge refused an allocation.
    static bool failed();
    // In a handler of std::bad_alloc: the charge's ParseMemoryError when
    // the charge refused an allocation, else the bad_alloc again.
    [[noreturn]] static void rethrow_refusal();
    // Peak bytes measured by the charge of this thread; 0 without one.
    static std::int64_t peak();

private:
    void start(std::shared_ptr<ParseMemory::Held> held, std::string what);
    bool grow_to(std::int64_t use);
    std::int64_t measure() const;

    bool active_ = false;
    ParseCharge* saved_ = nullptr;
    std::shared_ptr<ParseMemory::Held> held_;
    std::string what_;
    std::uint64_t base_allocated_ = 0;
    std::uint64_t base_deallocated_ = 0;
    std::int64_t counted_ = 0;
    std::int64_t peak_ = 0;
    bool failed_ = false;
};

template <class F>
auto ParseReservation::bind(F work, std::string what) const {
    return [held = held_, what = std::move(what), work = std::move(work)]() mutable {
        ParseCharge charge(ParseReservation(held), what);
        try {
            return work();
        } catch (const std::bad_alloc&) {
            ParseCharge::rethrow_refusal();
        }
    };
}

// What a parse of the file at `path` surely needs to start with: twice its
// size (the text and its tree); 0 when it cannot be read. Any thread.
std::int64_t parse_memory_estimate(const std::filesystem::path& path);

// Asks the allocator to give its free pages back to the system now
// (blocking; run it on a worker). Any thread.
void release_free_memory();

}  // namespace zolto::log::commands::viewcore
