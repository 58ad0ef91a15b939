#include "zolto/log/commands/viewcore/parsememory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/coro.hpp"
#include "tests/zolto/log/commands/viewcore/loopcache.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/settings/settings.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (sanitizer/allocator_interface.h,
// which not every compiler ships).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zolto::log::commands::viewcore {
namespace {

namespace asio = boost::asio;

class ParseMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings::MAX_PARSE_MEMORY;
        settings::MAX_PARSE_MEMORY = 1000;
        ASSERT_EQ(ParseMemory::shared().used(), 0);
    }
    void TearDown() override {
        settings::MAX_PARSE_MEMORY = saved_;
        EXPECT_EQ(ParseMemory::shared().used(), 0);
    }

private:
    std::int64_t saved_ = 0;
};

asio::awaitable<void> reserve_into(std::int64_t bytes, std::string name, std::optional<ParseReservation>& into,
                                   std::vector<std::string>& granted, Turn turn = Turn::in_order) {
    into.emplace(co_await ParseReservation::make(bytes, name, turn));
    granted.push_back(name);
}

// Reservations that do not fit are granted in the order they were asked
// for, when room is given back. A reservation over the whole bound fails
// at once.
TEST_F(ParseMemoryTest, ReservationsWaitTheirTurn) {
    asio::io_context ioc;
    std::vector<std::string> granted;
    std::optional<ParseReservation> a, b, c;
    asio::co_spawn(ioc, reserve_into(600, "a", a, granted), asio::detached);
    asio::co_spawn(ioc, reserve_into(500, "b", b, granted), asio::detached);
    asio::co_spawn(ioc, reserve_into(450, "c", c, granted), asio::detached);
    ioc.poll();
    EXPECT_EQ(granted, std::vector<std::string>{"a"});
    EXPECT_EQ(ParseMemory::shared().used(), 600);
    try {
        tests::support::run(ParseReservation::make(1001, "Parsing big.xml"));  // a loop of its own: ioc has waiters
        FAIL() << "reserved";
    } catch (const ParseMemoryError& e) {
        EXPECT_EQ(std::string(e.what()), "Parsing big.xml needs at least 1001 bytes, over the parse memory bound of 1000 bytes; the server's "
                  "--max-parse-memory raises the bound");
    }
    a.reset();
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ParseMemory::shared().used(), 950);
    b.reset();
    c.reset();
}

// Reservations asked for ahead go before those waiting in order, in their
// own order: one that fits takes its room at once past the waiters in
// order, not past one waiting ahead.
TEST_F(ParseMemoryTest, ReservationsAheadGoBeforeThoseInOrder) {
    asio::io_context ioc;
    std::vector<std::string> granted;
    std::optional<ParseReservation> a, b, c, d, e, f;
    asio::co_spawn(ioc, reserve_into(600, "a", a, granted), asio::detached);
    asio::co_spawn(ioc, reserve_into(300, "b", b, granted), asio::detached);
    asio::co_spawn(ioc, reserve_into(700, "c", c, granted), asio::detached);
    asio::co_spawn(ioc, reserve_into(100, "d", d, granted, Turn::ahead), asio::detached);
    asio::co_spawn(ioc, reserve_into(300, "e", e, granted, Turn::ahead), asio::detached);
    asio::co_spawn(ioc, reserve_into(100, "f", f, granted, Turn::ahead), asio::detached);
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "d"}));
    b.reset();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "d", "e"}));
    a.reset();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "d", "e", "f"}));
    d.reset();
    e.reset();
    f.reset();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "d", "e", "f", "c"}));
    c.reset();
}

// A waiter whose request ends (its loop gone) leaves the queue: it holds
// up no one after it, those behind it that fit now go on, and nothing
// stays taken for it, nor for one granted whose request ended before it
// went on.
TEST_F(ParseMemoryTest, AWaiterThatEndsLeavesTheQueue) {
    std::vector<std::string> granted;
    std::optional<ParseReservation> a, a2, past, gone, next, last, unseen;
    asio::io_context ioc;
    tests::support::run(ioc, reserve_into(300, "a", a, granted));
    tests::support::run(ioc, reserve_into(300, "a2", a2, granted));
    {
        asio::io_context other;
        asio::co_spawn(other, reserve_into(500, "gone", gone, granted), asio::detached);
        other.poll();
        // Past "gone", which could not fit even without it.
        asio::co_spawn(ioc, reserve_into(300, "past", past, granted), asio::detached);
        ioc.restart();
        ioc.poll();
        a2.reset();  // "gone" would fit now but for "past"
        asio::co_spawn(ioc, reserve_into(100, "next", next, granted), asio::detached);
        ioc.restart();
        ioc.poll();
        EXPECT_EQ(granted, (std::vector<std::string>{"a", "a2", "past"}));  // behind "gone"
    }
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "a2", "past", "next"}));
    asio::co_spawn(ioc, reserve_into(100, "last", last, granted), asio::detached);
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "a2", "past", "next", "last"}));
    {
        asio::io_context other;
        asio::co_spawn(other, reserve_into(900, "unseen", unseen, granted), asio::detached);
        other.poll();
        a.reset();
        past.reset();
        next.reset();
        last.reset();
        EXPECT_EQ(ParseMemory::shared().used(), 900);  // granted, not yet gone on
    }
    EXPECT_EQ(ParseMemory::shared().used(), 0);
}

// A request that fits the room free goes past waiters that could not be
// granted even if every grant made out of turn were given back, so it
// delays none of them; once one of them could, none goes past it until it
// has been granted. Requests asked for ahead still go first, and hold
// back later ones as any earlier waiter does. Each step: "name=bytes" asks
// in order, "name^bytes" ahead, "-name" gives back; then the grants so far.
TEST_F(ParseMemoryTest, ARequestThatFitsGoesPastWaitersItDelaysNot) {
    struct Step {
        std::string op;
        std::vector<std::string> granted;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"past a big head",
         {{"a=600", {"a"}}, {"b=900", {"a"}}, {"c=100", {"a", "c"}}, {"-a", {"a", "c", "b"}}}},
        {"a head that would fit but for grants out of turn holds the later ones back",
         {{"a=400", {"a"}},
          {"a2=300", {"a", "a2"}},
          {"b=500", {"a", "a2"}},
          {"c=300", {"a", "a2", "c"}},
          {"-a2", {"a", "a2", "c"}},
          {"d=100", {"a", "a2", "c"}},
          {"-c", {"a", "a2", "c", "b", "d"}}}},
        {"a waiter behind the head holds back those after it, not those before it",
         {{"a=400", {"a"}},
          {"a2=300", {"a", "a2"}},
          {"h=900", {"a", "a2"}},
          {"k=350", {"a", "a2"}},
          {"m=500", {"a", "a2"}},
          {"s=200", {"a", "a2", "s"}},
          {"-a2", {"a", "a2", "s", "k"}},
          {"t=50", {"a", "a2", "s", "k"}},
          {"-s", {"a", "a2", "s", "k"}},
          {"-k", {"a", "a2", "s", "k", "m", "t"}}}},
        {"ahead",
         {{"a=600", {"a"}},
          {"b=900", {"a"}},
          {"s=300", {"a", "s"}},
          {"d^200", {"a", "s"}},
          {"t=50", {"a", "s"}},
          {"-s", {"a", "s", "d", "t"}},
          {"e^100", {"a", "s", "d", "t", "e"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context ioc;
        std::vector<std::string> granted;
        std::map<std::string, std::optional<ParseReservation>> held;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.op);
            if (step.op[0] == '-') {
                held[step.op.substr(1)].reset();
            } else {
                const auto at = step.op.find_first_of("=^");
                const std::string name = step.op.substr(0, at);
                const Turn turn = step.op[at] == '^' ? Turn::ahead : Turn::in_order;
                asio::co_spawn(ioc, reserve_into(std::stoll(step.op.substr(at + 1)), name, held[name], granted, turn),
                               asio::detached);
            }
            ioc.restart();
            ioc.poll();
            EXPECT_EQ(granted, step.granted);
        }
        // Those still waiting are granted as the others give back.
        for (std::size_t round = 0; round <= held.size(); ++round) {
            for (auto& [name, reservation] : held) reservation.reset();
            ioc.restart();
            ioc.poll();
        }
        EXPECT_EQ(granted.size(), held.size());
        EXPECT_EQ(ParseMemory::shared().used(), 0);
    }
}

// Runs `aw` on `ioc` under a cancellation signal; `ended` holds its
// outcome once `done`.
struct Cancellable {
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr ended;

    void spawn(asio::io_context& ioc, asio::awaitable<void> aw) {
        auto record = [this](std::exception_ptr e) {
            done = true;
            ended = e;
        };
        asio::co_spawn(ioc, std::move(aw), asio::bind_cancellation_slot(cancel.slot(), std::move(record)));
    }
    bool aborted() const { return tests::support::aborted(ended); }
};

asio::awaitable<void> reserve_cancellable(bool throws_itself, std::int64_t bytes, std::string name,
                                          std::optional<ParseReservation>& into, std::vector<std::string>& granted) {
    // A coroutine may handle its cancellation itself rather than throw at its next wait.
    co_await asio::this_coro::throw_if_cancelled(throws_itself);
    co_await reserve_into(bytes, name, into, granted);
}

// A waiter whose request is cancelled (its client gone) leaves the queue
// at once and ends with operation_aborted, whether or not its coroutine
// throws at its next wait by itself: the ones behind it go on, and
// nothing stays taken for it.
TEST_F(ParseMemoryTest, ACancelledWaiterLeavesTheQueueAtOnce) {
    for (const bool throws_itself : {true, false}) {
        SCOPED_TRACE(throws_itself ? "throwing at its next wait" : "not throwing by itself");
        asio::io_context ioc;
        std::vector<std::string> granted;
        std::optional<ParseReservation> a, gone, next;
        tests::support::run(ioc, reserve_into(600, "a", a, granted));
        Cancellable waiter;
        waiter.spawn(ioc, reserve_cancellable(throws_itself, 500, "gone", gone, granted));
        asio::co_spawn(ioc, reserve_into(500, "next", next, granted), asio::detached);
        ioc.restart();
        ioc.poll();
        EXPECT_EQ(granted, std::vector<std::string>{"a"});
        waiter.cancel.emit(asio::cancellation_type::terminal);
        ioc.restart();
        ioc.poll();
        EXPECT_TRUE(waiter.done);
        EXPECT_TRUE(waiter.aborted());
        // Out of the queue: the room that comes back goes to the next one.
        a.reset();
        ioc.restart();
        ioc.poll();
        EXPECT_EQ(granted, (std::vector<std::string>{"a", "next"}));
        EXPECT_EQ(ParseMemory::shared().used(), 500);
        next.reset();
        // A waiter left unfinished ends with its loop.
    }
}

// A cache that keeps an entry while a reservation waits takes room past
// it; the first in line then asks the caches for it on its loop (where
// some caches alone let go of their entries), else it would wait forever.
TEST_F(ParseMemoryTest, TheFirstWaiterTakesRoomBackFromTheCaches) {
    testing::LoopCache cache;
    asio::io_context ioc;
    std::vector<std::string> granted;
    std::optional<ParseReservation> a, b;
    tests::support::run(ioc, reserve_into(600, "a", a, granted));
    asio::co_spawn(ioc, reserve_into(700, "b", b, granted), asio::detached);
    ioc.poll();
    ASSERT_TRUE(cache.keep(400));  // taken past the waiter
    a.reset();
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cache.held(), 0);
    b.reset();
}

// Work under a charge of its own (no bounded run) grows its reservation
// from the bound as it measures more, and fails with the reason once no
// room is left; the bytes go back when the reservation and the charge
// have ended.
TEST_F(ParseMemoryTest, ChargesGrowTheirReservationUntilTheBound) {
    asio::io_context ioc;
    std::optional<ParseReservation> other;
    std::vector<std::string> granted;
    tests::support::run(ioc, reserve_into(300, "other", other, granted));
    auto mine = tests::support::run(ioc, ParseReservation::make(100, "Parsing x.xml"));
    {
        ParseCharge charge(mine, "Parsing x.xml");
        ParseCharge::counted(100);
        EXPECT_TRUE(ParseCharge::allow(500));
        ParseCharge::counted(500);
        EXPECT_EQ(mine.bytes(), 600);
        EXPECT_FALSE(ParseCharge::allow(200));
        try {
            ParseCharge::check();
            FAIL() << "no failure";
        } catch (const ParseMemoryError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Parsing x.xml takes more memory than the parse memory bound of 1000 bytes leaves "
                      "(900 bytes in use by parses)");
        }
    }
    EXPECT_EQ(ParseMemory::shared().used(), 900);  // the reservation keeps what the parse took
    mine = std::move(*other);
    other.reset();
    EXPECT_EQ(ParseMemory::shared().used(), 300);
    mine = ParseReservation();
}

// What the caches free when a parse asks them for room, on that parse's
// thread, goes back to the bound; the parse's charge is not credited with
// it as well, or the parse would pass the bound by the caches' size.
TEST_F(ParseMemoryTest, WhatTheCachesFreeIsNotCreditedToTheParseThatAskedForRoom) {
    ParseMemory& memory = ParseMemory::shared();
    auto entry = std::make_unique<std::vector<char>>(std::size_t{64} << 20, 'x');
    std::int64_t cached = 0;
    const std::uint64_t reclaimer = memory.add_reclaimer([&](std::int64_t) -> std::int64_t {
        if (cached == 0) return 0;
        // Freed on the asking thread, seen by the allocator's per-thread
        // counts and, for the XML loader's blocks, by its hook.
        entry.reset();
        ParseCharge::counted(-cached);
        const std::int64_t freed = std::exchange(cached, 0);
        memory.give_back(freed);
        return freed;
    });
    ASSERT_TRUE(memory.try_take(600));
    cached = 600;
    asio::io_context ioc;
    auto mine = tests::support::run(ioc, ParseReservation::make(100, "Parsing z.xml"));
    {
        ParseCharge charge(mine, "Parsing z.xml");
        ParseCharge::counted(100);
        EXPECT_TRUE(ParseCharge::allow(400));  // room the cache gave back
        ParseCharge::counted(400);
        EXPECT_EQ(cached, 0);
        EXPECT_EQ(mine.bytes(), 500);
        // 500 in use: 600 more is over the bound whoever else holds what.
        EXPECT_FALSE(ParseCharge::allow(600));
        try {
            ParseCharge::check();
            FAIL() << "no failure";
        } catch (const ParseMemoryError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Parsing z.xml takes more memory than the parse memory bound of 1000 bytes: it was seen to use 500 bytes "
                      "and then asked for 600 bytes more; the server's --max-parse-memory raises the bound");
        }
    }
    memory.remove_reclaimer(reclaimer);
    mine = ParseReservation();
}

// A parse's work as its allocations would go: `need` bytes in steps,
// refused where the bound says (as the XML loader and the server's
// operator new refuse), counted as the loader counts its blocks.
// `swallow`: the work catches the refusal and ends as though done, and
// says in `clean` whether it was refused, counting its ends in `ended`.
struct Attempts {
    std::vector<bool> clean;
    std::atomic<int> ended{0};
};

std::function<void()> growing(std::int64_t need, bool swallow, Attempts* attempts) {
    return [need, swallow, attempts] {
        constexpr std::int64_t step = 50;
        bool refused = false;
        try {
            for (std::int64_t used = 0; used < need; used += step) {
                if (!ParseCharge::allow(step)) throw std::bad_alloc();
                ParseCharge::counted(step);
            }
        } catch (const std::bad_alloc&) {
            if (!swallow) throw;
            refused = true;
        }
        if (attempts) {
            attempts->clean.push_back(!refused);
            attempts->ended.fetch_add(1, std::memory_order_release);
        }
    };
}

asio::awaitable<void> parse_into(std::int64_t estimate, std::string what, std::function<void()> work,
                                 std::string& outcome) {
    try {
        co_await run_bounded(estimate, what, std::move(work));
        outcome = "done";
    } catch (const ParseMemoryError& e) {
        outcome = e.what();
    }
}

// Parses that fit the bound one by one but not all together all complete,
// whatever the number of workers: one that cannot grow because others
// hold the room is ended and run again once the room it needs is its
// turn, never failed; no worker waits for memory, so none of them can
// hold up the others. Only one over the bound on its own fails, with the
// reason.
TEST_F(ParseMemoryTest, ParsesThatFitAloneAllCompleteTogether) {
    const std::string over = "takes more memory than the parse memory bound of 1000 bytes: it was seen to use 1000 bytes and then asked "
                             "for 50 bytes more; the server's --max-parse-memory raises the bound";
    struct Case {
        const char* what;
        std::size_t workers;
        std::int64_t estimate;
        std::vector<std::int64_t> needs;
        std::vector<std::string> outcomes;
    };
    const Case cases[] = {
        {"four, two at a time, one worker", 1, 200, {450, 450, 450, 450}, {"done", "done", "done", "done"}},
        {"four, two at a time, two workers", 2, 200, {450, 450, 450, 450}, {"done", "done", "done", "done"}},
        {"every one short at once, one worker", 1, 300, {900, 900, 900}, {"done", "done", "done"}},
        {"every one short at once, two workers", 2, 400, {700, 700, 700}, {"done", "done", "done"}},
        {"one over the bound among them", 2, 200, {450, 1200, 450}, {"done", "Parsing 1 " + over, "done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerPool pool(c.workers);
        asio::io_context ioc;
        std::vector<std::string> outcomes(c.needs.size(), "waiting");
        for (std::size_t i = 0; i < c.needs.size(); ++i)
            asio::co_spawn(ioc, parse_into(c.estimate, "Parsing " + std::to_string(i), growing(c.needs[i], false, nullptr),
                                           outcomes[i]),
                           asio::detached);
        ioc.run_for(std::chrono::seconds(30));  // returns once all have ended
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(ParseMemory::shared().used(), 0);
    }
}

// Small parses asked for all the while by several viewers, their work on
// the workers (growing past their reservations, giving room back from
// there), and a big one waiting behind room held in turn.
struct SmallStream {
    static constexpr int kViewers = 4;
    static constexpr int kRounds = 50;
    // Small attempts run before the room held in turn is given back.
    static constexpr int kBeforeRelease = 20;
    std::optional<ParseReservation> in_turn;
    std::atomic<int> runs{0};  // small attempts started, on the workers
    int runs_at_release = -1;
    int runs_at_big = -1;
    int viewers_done = 0;
};

asio::awaitable<void> small_parses(SmallStream& s) {
    auto work = [&s, grow = growing(150, false, nullptr)] {
        s.runs.fetch_add(1);
        grow();
    };
    for (int round = 0; round < SmallStream::kRounds; ++round) {
        co_await run_bounded(100, "Parsing small.xml", work);
        if (s.runs_at_release < 0 && s.runs.load() >= SmallStream::kBeforeRelease) {
            s.runs_at_release = s.runs.load();
            s.in_turn.reset();
        }
    }
    ++s.viewers_done;
}

asio::awaitable<void> big_parse(SmallStream& s) {
    ParseReservation big = co_await ParseReservation::make(900, "Parsing big.xml");
    s.runs_at_big = s.runs.load();
    auto work = [] {};
    co_await run_blocking(work);
}

// Small requests go past a big one while it could not be granted anyway;
// once the room held in turn is given back, so that only they keep it out,
// no more go past: it is granted when those running end, not starved by
// the ones arriving all the while.
TEST_F(ParseMemoryTest, SmallRequestsGoPastABigOneWithoutStarvingIt) {
    WorkerPool pool(2);
    asio::io_context ioc;
    SmallStream s;
    s.in_turn = tests::support::run(ioc, ParseReservation::make(600, "Parsing held.xml"));
    asio::co_spawn(ioc, big_parse(s), asio::detached);
    for (int i = 0; i < SmallStream::kViewers; ++i) asio::co_spawn(ioc, small_parses(s), asio::detached);
    ioc.restart();
    ioc.run_for(std::chrono::seconds(20));  // returns once all have ended
    EXPECT_GE(s.runs_at_release, SmallStream::kBeforeRelease);  // they went past the big one
    ASSERT_GE(s.runs_at_big, 0);
    // Only those granted before the release, one per viewer at most.
    EXPECT_LE(s.runs_at_big - s.runs_at_release, SmallStream::kViewers);
    EXPECT_EQ(s.viewers_done, SmallStream::kViewers);
}

// Work that swallowed a refusal (a parser turning it into a partial
// result) is run again as well: what it built is not the parse it was
// asked for.
TEST_F(ParseMemoryTest, WorkThatSwallowedARefusalIsRunAgain) {
    asio::io_context ioc;
    std::optional<ParseReservation> other;
    std::vector<std::string> granted;
    tests::support::run(ioc, reserve_into(600, "other", other, granted));
    Attempts attempts;
    std::string outcome;
    asio::co_spawn(ioc, parse_into(100, "Parsing s.xml", growing(700, true, &attempts), outcome), asio::detached);
    // The first attempt ends for want of room.
    ioc.restart();
    while (attempts.ended.load(std::memory_order_acquire) == 0) ioc.run_one_for(std::chrono::milliseconds(100));
    EXPECT_EQ(attempts.clean, std::vector<bool>{false});
    other.reset();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(30));
    EXPECT_EQ(outcome, "done");
    EXPECT_EQ(attempts.clean, (std::vector<bool>{false, true}));
}

// Work run under the bound fails with the reason when it needs more than
// the whole bound; a bad_alloc of its own stays one.
TEST_F(ParseMemoryTest, BoundWorkFailsWithTheReason) {
    asio::io_context ioc;
    auto refused = [] {
        ParseCharge::counted(900);
        if (!ParseCharge::allow(200)) throw std::bad_alloc();
    };
    try {
        tests::support::run(ioc, run_bounded(100, "Parsing y.xml", refused));
        FAIL() << "no failure";
    } catch (const ParseMemoryError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Parsing y.xml takes more memory than the parse memory bound of 1000 bytes: it was seen to use 900 bytes "
                  "and then asked for 200 bytes more; the server's --max-parse-memory raises the bound");
    }
    auto own = [] { throw std::bad_alloc(); };
    EXPECT_THROW(tests::support::run(ioc, run_bounded(100, "Parsing y.xml", own)), std::bad_alloc);
}

// A parse over the bound says what it was seen to use before it was
// refused and what more it asked for then, readable and in bytes, and
// that --max-parse-memory raises the bound; not the bound plus the one
// small block refused ("at least 314573024 bytes" under 314572800), which
// told the operator nothing. So does a reservation over the bound, with
// the room its run holds beside it.
TEST_F(ParseMemoryTest, AParseOverTheBoundSaysWhatItWasSeenToUseAndHowToRaiseIt) {
    settings::MAX_PARSE_MEMORY = std::int64_t{300} << 20;  // 314572800
    struct Case {
        const char* name;
        std::int64_t used;   // counted before the refused block
        std::int64_t asked;  // the block refused
        std::string said;
    } cases[] = {
        {"one small block past the bound", std::int64_t{300} << 20, 224,
         "Parsing results.json takes more memory than the parse memory bound of 300.0 MiB (314572800 bytes): it was "
         "seen to use 300.0 MiB (314572800 bytes) and then asked for 224 bytes more; the server's "
         "--max-parse-memory raises the bound"},
        {"one big block", std::int64_t{100} << 20, std::int64_t{500} << 20,
         "Parsing results.json takes more memory than the parse memory bound of 300.0 MiB (314572800 bytes): it was "
         "seen to use 100.0 MiB (104857600 bytes) and then asked for 500.0 MiB more; the server's "
         "--max-parse-memory raises the bound"},
    };
    asio::io_context ioc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = [&c] {
            ParseCharge::counted(c.used);
            if (!ParseCharge::allow(c.asked)) throw std::bad_alloc();
        };
        try {
            tests::support::run(ioc, run_bounded(100, "Parsing results.json", refused));
            ADD_FAILURE() << "no failure";
        } catch (const ParseMemoryError& e) {
            EXPECT_EQ(std::string(e.what()), c.said);
            EXPECT_EQ(std::string(e.what()).find("314573024"), std::string::npos);
        }
    }
    try {
        tests::support::run(ioc, ParseReservation::make(std::int64_t{200} << 20, "Writing the document of run.zip",
                                                        Turn::ahead, std::int64_t{150} << 20));
        ADD_FAILURE() << "granted";
    } catch (const ParseMemoryError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Writing the document of run.zip needs at least 350.0 MiB (367001600 bytes), 150.0 MiB (157286400 "
                  "bytes) of it held by its run already, over the parse memory bound of 300.0 MiB (314572800 bytes); "
                  "the server's --max-parse-memory raises the bound");
    }
}

// A bounded parse whose awaiter is cancelled while it runs ends at its
// next check of throw_if_abandoned(), is not run again, and gives its room
// back; the awaiter ends with operation_aborted.
TEST_F(ParseMemoryTest, ACancelledParseEndsEarlyAndIsNotRunAgain) {
    asio::io_context ioc;
    std::atomic<int> attempts{0};
    std::atomic<bool> grown{false}, release{false};
    auto work = [&attempts, &grown, &release] {
        ++attempts;
        if (!ParseCharge::allow(300)) throw std::bad_alloc();
        ParseCharge::counted(300);
        grown = true;
        while (!release) {
            throw_if_abandoned();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    Cancellable parse;
    parse.spawn(ioc, run_bounded(200, "Parsing c.xml", work));
    ASSERT_TRUE(tests::support::run_until(ioc, [&] { return grown.load(); }, std::chrono::seconds(30)));
    EXPECT_GE(ParseMemory::shared().used(), 300);  // grown past its reservation
    parse.cancel.emit(asio::cancellation_type::terminal);
    // The work never ends by itself before its release.
    const bool ended_early = tests::support::run_until(ioc, [&] { return parse.done; }, std::chrono::seconds(30));
    release = true;
    ASSERT_TRUE(tests::support::run_until(ioc, [&] { return parse.done; }, std::chrono::seconds(30)));
    EXPECT_TRUE(ended_early);
    EXPECT_TRUE(parse.aborted());
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(ParseMemory::shared().used(), 0);
}

// Big parses (a reservation of kBigParseWork or more) leave a worker to
// the rest: with one running on one of two workers and another granted its
// room but waiting for a place, a small parse runs at once; the waiting
// one runs when the first ends. Before, the two big ones took both workers
// and the small one (a small run's document) waited for them.
TEST_F(ParseMemoryTest, BigParsesLeaveAWorkerToSmallOnes) {
    settings::MAX_PARSE_MEMORY = 4 * kBigParseWork;
    WorkerPool pool(2);
    asio::io_context ioc;
    std::atomic<bool> open{false};
    std::atomic<int> big_started{0};
    auto big = [&open, &big_started] {
        ++big_started;
        while (!open && !work_abandoned()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    Cancellable first, second, small;
    first.spawn(ioc, run_bounded(kBigParseWork, "Parsing big1.xml", big));
    second.spawn(ioc, run_bounded(kBigParseWork, "Parsing big2.xml", big));
    auto run_until = [&ioc](auto reached) {
        for (int i = 0; i < 5000 && !reached(); ++i) {
            ioc.restart();
            ioc.run_one_for(std::chrono::milliseconds(1));
        }
        return reached();
    };
    ASSERT_TRUE(run_until([&] { return big_started >= 1 && ParseMemory::shared().used() == 2 * kBigParseWork; }));
    small.spawn(ioc, run_bounded(100, "Parsing small.xml", [] {}));
    ASSERT_TRUE(run_until([&] { return small.done; }));
    EXPECT_FALSE(small.ended);
    EXPECT_EQ(big_started, 1);
    open = true;
    ASSERT_TRUE(run_until([&] { return first.done && second.done; }));
    EXPECT_FALSE(first.ended);
    EXPECT_FALSE(second.ended);
    EXPECT_EQ(big_started, 2);
}

// Room that does not fit asks the reclaimers in the order they
// were added, each for what is still wanted, until the room is found; a
// removed reclaimer is not asked again.
// A text made under run_bounded and handed out stays counted, from the
// parse's own room (never free in between, never counted twice), until its
// last owner lets go of it; one made outside any charge is counted too.
TEST_F(ParseMemoryTest, BoundedTextHoldsItsRoomAsLongAsItLives) {
    ParseMemory& memory = ParseMemory::shared();
    std::shared_ptr<const std::string> text;
    auto write = [&text] { text = bounded_text(std::string(300, 'x')); };
    run_until_complete(run_bounded(400, "Writing", std::move(write)));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string(300, 'x'));
    const auto bytes = static_cast<std::int64_t>(text->capacity());
    EXPECT_EQ(memory.used(), bytes);
    std::shared_ptr<const std::string> reader = text;
    text.reset();
    EXPECT_EQ(memory.used(), bytes);
    reader.reset();
    EXPECT_EQ(memory.used(), 0);

    auto loose = bounded_text(std::string(200, 'y'));
    EXPECT_EQ(memory.used(), static_cast<std::int64_t>(loose->capacity()));
}

// Waits that hold room while they wait (a request holding its parsed run
// asks room for its text) never wait for each other for ever: one that
// could not fit beside what it holds fails at once, and when all the room
// in use is held by such waiters the first goes on past the bound, the
// next only once it has ended.
TEST_F(ParseMemoryTest, WaitersHoldingRoomNeverWaitForEachOtherForEver) {
    ParseMemory& memory = ParseMemory::shared();
    asio::io_context ioc;
    OwnedRoom one, two;  // two parsed runs, held by their requests
    one.settle(400);
    two.settle(400);
    auto never = asio::co_spawn(ioc, ParseReservation::make(700, "Writing", Turn::ahead, 400), asio::use_future);
    ioc.poll();
    ASSERT_EQ(never.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(never.get(), ParseMemoryError);

    std::vector<std::string> granted;
    std::optional<ParseReservation> first, second;
    auto text_of = [&granted](const char* name, std::optional<ParseReservation>& into) -> asio::awaitable<void> {
        into.emplace(co_await ParseReservation::make(300, name, Turn::ahead, 400));
        granted.push_back(name);
    };
    asio::co_spawn(ioc, text_of("first", first), asio::detached);
    asio::co_spawn(ioc, text_of("second", second), asio::detached);
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(granted, std::vector<std::string>{"first"});
    EXPECT_EQ(memory.used(), 1100);
    first.reset();  // its text sent, its run let go of
    one.give_back();
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(memory.used(), 700);
    second.reset();
    two.give_back();
}

// What a parse built and keeps past its work holds its room until it is
// freed: grown from the charge that built it (the bound never counts it
// twice nor as free), shrunk as parts of it go, given back at the end.
// A big one is freed on the worker pool whoever lets go of it last, so the
// loop never spends a big free's time; a small one at once.
TEST_F(ParseMemoryTest, KeptResultsOwnTheirRoomAndBigOnesAreFreedOnThePool) {
    ParseMemory& memory = ParseMemory::shared();
    OwnedRoom room;
    auto build = [&room] { room.settle(300); };
    run_until_complete(run_bounded(500, "Parsing", std::move(build)));
    EXPECT_EQ(memory.used(), 300);
    OwnedRoom::shrink(room.handle(), 100);
    EXPECT_EQ(memory.used(), 200);
    room.settle(250);  // outside a charge: taken as it is in use
    EXPECT_EQ(memory.used(), 250);
    room.give_back();
    EXPECT_EQ(memory.used(), 0);

    struct Traced {
        explicit Traced(std::promise<std::thread::id>* p) : freed(p) {}
        ~Traced() { freed->set_value(std::this_thread::get_id()); }
        std::promise<std::thread::id>* freed;
    };
    for (const std::int64_t bytes : {std::int64_t{1000}, std::int64_t{64} << 20}) {
        SCOPED_TRACE(bytes);
        std::promise<std::thread::id> freed, after;
        let_go(std::make_shared<Traced>(&freed), bytes, [&after] { after.set_value(std::this_thread::get_id()); });
        const std::thread::id where = freed.get_future().get();
        EXPECT_EQ(after.get_future().get(), where);
        EXPECT_EQ(where == std::this_thread::get_id(), bytes < (std::int64_t{4} << 20));
    }
}

// The program marked stopping (leave_frees_to_exit) for as long as it lives.
struct Stopping {
    Stopping() { leave_frees_to_exit(true); }
    ~Stopping() { leave_frees_to_exit(false); }
};

// Bytes the program's allocator holds in use now.
std::size_t allocated_now() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Once the program is stopping, a big result let go of (a run, a text) is
// left to the exit, still reachable, not freed piece by piece: neither by
// let_go itself, nor on the pool, nor on the thread that shuts the pool
// down when its free was queued there before the stop and dropped unrun.
// Small ones are freed as before. Before, the first went to the pool and
// the second was freed by the shutdown on the exiting thread.
TEST_F(ParseMemoryTest, OnceStoppingBigResultsLetGoOfAreLeftToTheExit) {
    struct Traced {
        explicit Traced(std::atomic<int>* f) : freed(f) {}
        ~Traced() { ++*freed; }
        std::atomic<int>* freed;
    };
    const std::int64_t big = std::int64_t{64} << 20;
    std::atomic<int> freed{0};
    {
        Stopping stopping;
        std::promise<void> after;
        let_go(std::make_shared<Traced>(&freed), big, [&after] { after.set_value(); });
        after.get_future().get();  // after the free, were there one
        EXPECT_EQ(freed.load(), 0);
        let_go(std::make_shared<Traced>(&freed), 1000);
        EXPECT_EQ(freed.load(), 1);
    }
    freed = 0;
    {
        WorkerPool pool(1);
        // Its one worker busy until the shutdown: the free queued behind it never runs.
        std::promise<void> started;
        asio::post(worker_pool(), [&started] {
            started.set_value();
            while (!work_abandoned()) std::this_thread::yield();
        });
        started.get_future().get();
        let_go(std::make_shared<Traced>(&freed), big);
        Stopping stopping;
        pool.shutdown();
        EXPECT_EQ(freed.load(), 0);
    }
}

// Once the program is stopping, the tree of a parse abandoned on a worker
// is left to the exit as it unwinds (each list and map node its last owner
// lets go of is kept, with all below it), so the pool's shutdown does not
// wait for it to be freed node by node. Not stopping, it is freed.
TEST(LeftToExit, AnAbandonedParsesTreeIsNotFreedOnceStopping) {
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) {
        if (i) text += ',';
        text += R"({"name":"a test case name well past the inline size )" + std::to_string(i) +
                R"(","tags":["one","two"],"n":)" + std::to_string(i) + "}";
    }
    text += "]";
    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "stopping" : "running");
        std::optional<Stopping> stop;
        if (stopping) stop.emplace();
        const std::size_t start = allocated_now();
        std::size_t built = 0;
        auto parse = [&text, &built, start] {
            Value tree = parse_json(text);
            built = allocated_now() - start;
            throw Abandoned();
        };
        EXPECT_THROW(run_until_complete(run_blocking(std::move(parse))), Abandoned);
        const std::size_t now = allocated_now();
        const std::size_t freed = start + built > now ? start + built - now : 0;
        ASSERT_GT(built, std::size_t{10} << 20);
        if (stopping)
            EXPECT_LT(freed, built / 10) << "built " << built << ", freed " << freed;
        else
            EXPECT_GT(freed, built / 2) << "built " << built << ", freed " << freed;
    }
}

TEST_F(ParseMemoryTest, ReclaimersAreAskedInTurnUntilTheRoomIsFound) {
    ParseMemory& memory = ParseMemory::shared();
    struct Cache {
        std::int64_t held = 0;
        std::vector<std::int64_t> asked;
        std::int64_t release(std::int64_t wanted) {
            asked.push_back(wanted);
            const std::int64_t freed = held;
            held = 0;
            ParseMemory::shared().give_back(freed);
            return freed;
        }
    } first, second, third;
    std::vector<std::uint64_t> ids;
    for (Cache* c : {&first, &second, &third}) {
        c->held = 300;
        ASSERT_TRUE(memory.try_take(300));
        ids.push_back(memory.add_reclaimer([c](std::int64_t wanted) { return c->release(wanted); }));
    }
    EXPECT_TRUE(memory.try_take(500));
    EXPECT_EQ(first.asked, std::vector<std::int64_t>{400});
    EXPECT_EQ(second.asked, std::vector<std::int64_t>{100});
    EXPECT_TRUE(third.asked.empty());
    EXPECT_EQ(memory.used(), 800);

    memory.remove_reclaimer(ids[2]);
    EXPECT_FALSE(memory.try_take(300));
    EXPECT_EQ(third.asked.size(), 0u);
    EXPECT_EQ(first.asked.size(), 2u);
    memory.remove_reclaimer(ids[0]);
    memory.remove_reclaimer(ids[1]);
    memory.give_back(third.held + 500);
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
