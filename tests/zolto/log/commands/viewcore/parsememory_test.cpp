#include "zolto/log/commands/viewcore/parsememory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/coro.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/settings/settings.hpp"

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
                                   std::vector<std::string>& granted) {
    into.emplace(co_await ParseReservation::make(bytes, name));
    granted.push_back(name);
}

// Reservations are granted in the order they were asked for: a small one
// that would fit waits behind a big one asked for earlier, and both go on
// when room is given back. A reservation over the whole bound fails at once.
TEST_F(ParseMemoryTest, ReservationsWaitTheirTurn) {
    asio::io_context ioc;
    std::vector<std::string> granted;
    std::optional<ParseReservation> a, b, c;
    asio::co_spawn(ioc, reserve_into(600, "a", a, granted), asio::detached);
    asio::co_spawn(ioc, reserve_into(500, "b", b, granted), asio::detached);
    asio::co_spawn(ioc, reserve_into(100, "c", c, granted), asio::detached);
    ioc.poll();
    EXPECT_EQ(granted, std::vector<std::string>{"a"});
    EXPECT_EQ(ParseMemory::shared().used(), 600);
    try {
        tests::support::run(ParseReservation::make(1001, "Parsing big.xml"));  // a loop of its own: ioc has waiters
        FAIL() << "reserved";
    } catch (const ParseMemoryError& e) {
        EXPECT_EQ(std::string(e.what()), "Parsing big.xml needs at least 1001 bytes, over the parse memory bound of 1000 bytes");
    }
    a.reset();
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ParseMemory::shared().used(), 600);
    b.reset();
    c.reset();
}

// A waiter whose request ends (its loop gone) leaves the queue: it holds
// up no one after it, and nothing stays taken for it.
TEST_F(ParseMemoryTest, AWaiterThatEndsLeavesTheQueue) {
    std::vector<std::string> granted;
    std::optional<ParseReservation> a, gone, next;
    asio::io_context ioc;
    tests::support::run(ioc, reserve_into(600, "a", a, granted));
    {
        asio::io_context other;
        asio::co_spawn(other, reserve_into(500, "gone", gone, granted), asio::detached);
        other.poll();
    }
    asio::co_spawn(ioc, reserve_into(300, "next", next, granted), asio::detached);
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "next"}));
    a.reset();
    next.reset();
}

// Work under a charge grows its reservation from the bound as it measures
// more, and fails with the reason once no room is left; the bytes go back
// when the reservation and the charge have ended.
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

// Work bound to a reservation runs under its charge on a worker: an
// allocation refused there (the server's operator new throws bad_alloc)
// ends the work with the reason; a bad_alloc of its own stays one.
TEST_F(ParseMemoryTest, BoundWorkFailsWithTheReason) {
    asio::io_context ioc;
    auto memory = tests::support::run(ioc, ParseReservation::make(100, "Parsing y.xml"));
    auto refused = [] {
        ParseCharge::counted(900);
        if (!ParseCharge::allow(200)) throw std::bad_alloc();
        return 1;
    };
    EXPECT_THROW(tests::support::run(ioc, run_blocking(memory.bind(refused, "Parsing y.xml"))), ParseMemoryError);
    EXPECT_EQ(ParseMemory::shared().used(), 100);  // the refused growth took nothing
    auto own = []() -> int { throw std::bad_alloc(); };
    EXPECT_THROW(tests::support::run(ioc, run_blocking(memory.bind(own, "Parsing y.xml"))), std::bad_alloc);
    memory = ParseReservation();
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
