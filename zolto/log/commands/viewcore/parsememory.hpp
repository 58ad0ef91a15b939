// One bound on the memory of every parse of the process together (the
// file read, its conversion, the tree and the records, a cached document's
// decoding, a document's text) and of the caches derived from parses:
// settings::MAX_PARSE_MEMORY bytes, read at each request so a program sets
// it at start-up and a test may lower it.
//
// Every bounded parse goes through run_bounded (the archive's parses and
// cache reads, a cached document's decoding, a document's text, the robot
// messages): it first reserves what the parse surely needs
// (ParseReservation, on the event loop; reservations wait their turn,
// first come first served, and one larger than the whole bound fails at
// once; a later one that fits goes first where it delays no earlier one,
// see take), then runs the work on a worker under a ParseCharge, which
// measures what that thread allocates and takes more from the bound as the
// use grows. A parse that cannot grow because others hold the room is not
// failed: it is ended, frees what it built, and runs again once a
// reservation of what it was seen to need is granted in turn. Only a parse
// that needs more than the whole bound fails, with a ParseMemoryError
// giving the reason: what it was seen to use before the refusal and what
// more it asked for, readable and in bytes, and that the server's
// --max-parse-memory raises the bound. No worker ever waits for memory, so
// parses waiting for room never hold up the ones that would give it back.
// A big parse (kBigParseWork) then waits for a place on the pool, as big
// work takes at most all the workers but one (async.hpp); no worker waits
// for that either.
// The bytes go back when the reservation and its charges have ended; after
// a big parse the allocator is told to give free pages back to the system.
//
// Derived caches and the kept parsed runs register reclaimers: a request
// that does not fit asks each in turn to let go of entries, least recently
// used first, until it fits; so does the reservation at the head of the
// queue, on the loop, while it waits.
//
// Words, one meaning each, here and in the archive and its index: a holder
// "lets go of" a run or text (drops its reference: Archive::let_go_of_run,
// KeptRuns::let_go, let_go below); bytes "go back" to the bound only when
// the last holder has let go ("give_back"; OwnedRoom's settle and shrink
// set what an owner holds). KeptRuns::unlist moves no bytes: the list stops
// tracking a run its archive no longer holds.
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
#include <utility>
#include <vector>

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::viewcore {

// A parse refused for the shared bound; the message gives the reason.
// Through run_bounded only a parse that needs more than the whole bound.
class ParseMemoryError : public ValueError {
public:
    using ValueError::ValueError;
};

// A bounded parse that reserves this much or more (the estimate of an
// 8 MB text) keeps a worker busy for a good part of a second or more: big
// work, which leaves a worker to the rest (run_bounded).
inline constexpr std::int64_t kBigParseWork = std::int64_t{16} << 20;

// Where a request for room joins the queue: at its end, or ahead of the
// requests in order, behind the earlier ones ahead (work whose end lets go
// of memory held meanwhile, such as the text of a parsed document).
enum class Turn { in_order, ahead };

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

    // What a reservation and its charges hold together; the bytes go back
    // when the last of them lets go.
    struct Held;

    // Takes `bytes` at once when they fit (after the caches let go of what
    // they can); false otherwise. Does not wait for waiters: the work that
    // asks is already under way (a waiter at the head is told, and asks
    // the caches on the loop). Any thread.
    bool try_take(std::int64_t bytes);
    // Any thread; hands freed room to the waiters in their order (past
    // them where take allows).
    void give_back(std::int64_t bytes);
    // Waits in turn until `bytes` fit, then takes them, held by the
    // result; at the head of the queue it asks the reclaimers for what it
    // lacks each time the room in use changes. Ahead of those in order, it
    // takes the room at once when it fits and no other waits ahead.
    // Out of turn: a request that fits the room free now is granted past
    // the waiters ahead of it when none of them could be granted even if
    // every grant made out of turn (and what its work grew since) were
    // given back, so it delays none of them; once one could, none is
    // granted out of turn until it has been, so it waits only for those
    // already running. Throws ParseMemoryError at once, naming `what`,
    // when `bytes` is over the whole bound. Once the awaiting coroutine is
    // cancelled (its client gone), it leaves the queue at once, giving
    // back what it was granted meanwhile, and throws operation_aborted.
    // Loop side.
    // `holding`: room the caller holds already and keeps while it waits (a
    // parsed run whose text or decoding it asks room for). Such a waiter
    // fails at once when `bytes` and `holding` together are over the
    // bound, is queued ahead, and, when every byte in use is held by
    // waiters like it (none of which could go on), the first of them is
    // granted past the bound: waits that hold room never hold each other
    // up for ever. One such grant is made at a time, but it may be up to
    // the bound beside what the waiter holds.
    boost::asio::awaitable<std::shared_ptr<Held>> take(std::int64_t bytes, const std::string& what,
                                                       Turn turn = Turn::in_order, std::int64_t holding = 0);

    // Called, without the bound's lock, on the thread that asks for room
    // (a worker or the loop), with the bytes wanted; lets go of cached
    // entries and returns what it gave back. A reclaimer whose entries
    // belong to one thread returns 0 on the others. Reclaimers must not ask
    // the bound for room themselves.
    using Reclaimer = std::function<std::int64_t(std::int64_t wanted)>;
    // Adds a reclaimer, asked after those added before it; the number
    // removes it. Any thread.
    std::uint64_t add_reclaimer(Reclaimer reclaimer);
    // Once this returns, the reclaimer is not running and is not called
    // again. Not from inside a reclaimer.
    void remove_reclaimer(std::uint64_t id);

private:
    struct Waiter;
    using Wakes = std::vector<std::shared_ptr<Waiter>>;
    std::int64_t reclaim(std::int64_t wanted);
    // Gives back what `held` holds; one granted out of turn stops counting so.
    void give_back(std::int64_t bytes, const Held* held);
    // Under the lock: grants the waiters that now fit, in their order, then
    // (with `out_of_turn`) those behind that fit and delay no one ahead of
    // them; tells the one left at the head that the room changed.
    void grant_locked(Wakes& wake, bool out_of_turn = true);
    static void wake(Wakes& waiters);
    friend class ParseReservation;
    friend class ParseCharge;
    friend class OwnedRoom;

    mutable std::mutex mutex_;
    std::int64_t used_ = 0;
    // What the queued waiters hold while they wait (take's `holding`).
    std::int64_t queued_holding_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    // The reservations granted out of turn and not yet given back; what
    // they hold, growth included, is what the waiters ahead of them wait
    // for beyond the room used in turn.
    std::vector<const Held*> out_of_turn_;
    // Held while the reclaimers run, so removing one waits for its call.
    std::mutex reclaimer_mutex_;
    std::vector<std::pair<std::uint64_t, Reclaimer>> reclaimers_;
    std::uint64_t next_reclaimer_ = 1;
};

// Loop side: room reserved for one parse while it runs.
class ParseReservation {
public:
    // Waits for `bytes` of the shared bound (ParseMemory::take).
    static boost::asio::awaitable<ParseReservation> make(std::int64_t bytes, std::string what,
                                                         Turn turn = Turn::in_order, std::int64_t holding = 0);
    ParseReservation() = default;  // holds nothing
    ParseReservation(ParseReservation&&) noexcept = default;
    ParseReservation& operator=(ParseReservation&&) noexcept = default;
    ~ParseReservation();
    std::int64_t bytes() const;

private:
    explicit ParseReservation(std::shared_ptr<ParseMemory::Held> held) : held_(std::move(held)) {}
    friend class ParseCharge;
    friend boost::asio::awaitable<void> run_bounded(std::int64_t, std::string, std::function<void()>, Turn,
                                                    std::int64_t);
    std::shared_ptr<ParseMemory::Held> held_;
};

// Worker side: while alive, what this thread allocates (where the
// allocator can tell, every block; otherwise the XML loader's blocks) is
// charged to a reservation, which grows from the shared bound as needed.
// Allocations are checked where a hook asks (the XML loader's blocks, and
// every operator new in the server, see allow()).
// Without a reservation given it starts with none. Charges nest: an inner one on the same thread does nothing.
// A charge made here fails with ParseMemoryError whenever it cannot grow;
// only run_bounded's charges end their work to be run again instead.
class ParseCharge {
public:
    explicit ParseCharge(std::string what);
    ParseCharge(const ParseReservation& reservation, std::string what);
    ~ParseCharge();
    ParseCharge(const ParseCharge&) = delete;
    ParseCharge& operator=(const ParseCharge&) = delete;

    // While alive, what this thread allocates and frees is none of its
    // charge's: for caches let go of (their bytes go back to the bound
    // themselves) or kept on a charged thread. Nests; any thread.
    class Excluded {
    public:
        Excluded();
        ~Excluded();
        Excluded(const Excluded&) = delete;
        Excluded& operator=(const Excluded&) = delete;

    private:
        ParseCharge* charge_;
        std::uint64_t allocated_ = 0;
        std::uint64_t deallocated_ = 0;
    };

    // For allocation hooks: whether `bytes` more may be allocated on this
    // thread; false when the charge cannot grow (then failed() holds). True
    // when no charge is active.
    static bool allow(std::int64_t bytes);
    // Records blocks the allocator cannot count itself (the XML loader's
    // blocks where the allocator keeps no per-thread totals).
    static void counted(std::int64_t bytes);
    // Throws the charge's refusal when this thread's charge has refused an
    // allocation or is over and cannot grow; for work that allocates
    // outside the hooks.
    static void check();
    // Throws the refusal of this thread's charge: ParseMemoryError with the
    // reason, or, under run_bounded when the parse alone would fit, the
    // signal that ends its work to be run again.
    [[noreturn]] static void fail();
    // Whether this thread's charge refused an allocation.
    static bool failed();
    // In a handler of std::bad_alloc: the charge's ParseMemoryError when
    // the charge refused an allocation, else the bad_alloc again.
    [[noreturn]] static void rethrow_refusal();
    // Peak bytes measured by the charge of this thread; 0 without one.
    static std::int64_t peak();
    // What the charge of this thread measures in use now; 0 without one.
    static std::int64_t in_use();
    // Moves `bytes` this thread's charge holds for something it built and
    // hands out (a document's text) to a holder that gives them back to
    // the bound when the last owner lets go of it: the result stays
    // counted as long as it lives, not only while its parse runs, without
    // the room ever being free in between. What the charge does not hold
    // (no charge, or one that could not measure the result) is taken even
    // past the bound, as the bytes are already in use.
    static std::shared_ptr<ParseMemory::Held> hand_over(std::int64_t bytes);

private:
    friend class OwnedRoom;
    // Moves up to `bytes` this thread's charge holds to whoever takes
    // over what it built; what it does not hold is taken past the bound.
    static void take_over(std::int64_t bytes);
    friend boost::asio::awaitable<void> run_bounded(std::int64_t, std::string, std::function<void()>, Turn,
                                                    std::int64_t);
    void start(std::shared_ptr<ParseMemory::Held> held, std::string what);
    // `asked`: the allocation that brought the use to `use` (0: none).
    bool grow_to(std::int64_t use, std::int64_t asked = 0);
    std::int64_t measure() const;

    bool active_ = false;
    ParseCharge* saved_ = nullptr;
    std::shared_ptr<ParseMemory::Held> held_;
    std::string what_;
    std::uint64_t base_allocated_ = 0;
    std::uint64_t base_deallocated_ = 0;
    std::int64_t counted_ = 0;
    std::int64_t peak_ = 0;
    // At the refusal: the most used before it, and the allocation refused.
    std::int64_t refused_used_ = 0;
    std::int64_t refused_asked_ = 0;
    bool failed_ = false;
    // Ends its work to be run again when others hold the room.
    bool retry_ = false;
};

// The one road of every bounded parse, from the loop: reserves `estimate`
// bytes in turn, runs `work` on the worker pool under a charge to that
// reservation, and gives the room back once it has ended. Work that could
// not grow because other parses (or caches) held the room is ended there:
// it unwinds and frees, and runs again, from the start, once a
// reservation of what it was seen to need (at least twice the last one,
// at most the whole bound) is granted in turn, so it is retried a few
// times at most and never fails for others' use. Throws ParseMemoryError
// when the work needs more than the whole bound, otherwise what the work
// throws. An attempt whose refusal the work swallowed is run again too.
// `work` must start afresh at each call and leave nothing behind when it
// ends early: build into locals, hand the result out at its end. `turn`
// places its reservations in the queue. Once the awaiter is cancelled, the
// attempt under way is abandoned (run_blocking), never run again, and
// operation_aborted is thrown when it has ended.
// `holding`: room the caller holds meanwhile (ParseMemory::take): the
// work fails when it needs more than the bound leaves beside it.
// An attempt that reserves kBigParseWork or more is big work on the pool
// (WorkSize::big of async.hpp): after its reservation is granted it waits
// its turn for a place, so small parses, cache reads and documents always
// find a worker free.
boost::asio::awaitable<void> run_bounded(std::int64_t estimate, std::string what, std::function<void()> work,
                                         Turn turn = Turn::in_order, std::int64_t holding = 0);

// `text`, counted in the bound for as long as the returned text lives
// (ParseCharge::hand_over of its capacity): for a text a parse makes under
// run_bounded and hands on to readers that may keep it past its run. The
// last owner may let go of it on any thread; its frees are credited to no
// charge.
std::shared_ptr<const std::string> bounded_text(std::string text);

// The room in the bound of a result that outlives its parse (a parsed
// run: its document and section index), held from the moment it is built
// until its owner is freed, whoever holds it meanwhile: the bound never
// counts it as free while it is in memory. The owner sets its size as it
// changes (settle); the room goes back when the owner frees its content
// and then lets go (give_back, or the destructor). Not thread-safe: one
// owner at a time, any thread.
class OwnedRoom {
public:
    OwnedRoom() = default;
    ~OwnedRoom() { give_back(); }
    OwnedRoom(const OwnedRoom&) = delete;
    OwnedRoom& operator=(const OwnedRoom&) = delete;

    std::int64_t bytes() const;
    // The owner now holds `bytes`. Growth is taken from this thread's
    // charge, which built it (no charge: taken from the bound even past
    // it, as the bytes are in use already); a shrink goes back at once.
    void settle(std::int64_t bytes);
    // The room as a handle of its own, for work that frees part of the
    // owner elsewhere and shrinks the room after (shrink).
    static void shrink(const std::shared_ptr<ParseMemory::Held>& room, std::int64_t bytes);
    const std::shared_ptr<ParseMemory::Held>& handle();
    void give_back();

private:
    std::shared_ptr<ParseMemory::Held> held_;
};

// Frees `owned`'s last reference on the worker pool when it holds `bytes`
// past a few megabytes (a parsed run, a big text), so a big free never
// holds up the event loop; small ones are let go of here and now. `then`,
// when given, runs after the free, on the same thread. Once the program is
// stopping (leave_frees_to_exit of abandon.hpp) a big one is left to the
// exit instead, reachable, also one whose job the pool's shutdown drops;
// `then` still runs. Any thread.
void let_go(std::shared_ptr<const void> owned, std::int64_t bytes, std::function<void()> then = {});

// What a parse of the file at `path` surely needs to start with: twice its
// size (the text and its tree); 0 when it cannot be read. Any thread.
std::int64_t parse_memory_estimate(const std::filesystem::path& path);
// The same for `text_bytes` of text to decode.
std::int64_t parse_memory_estimate(std::uintmax_t text_bytes);

// Asks the allocator to give its free pages back to the system now
// (blocking; run it on a worker). Any thread.
void release_free_memory();

}  // namespace zolto::log::commands::viewcore
