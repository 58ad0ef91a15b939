#include "zolto/log/commands/viewcore/sharedwork.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::viewcore {
namespace {

// Shared work as a parse is: pool work that runs until `release`, or until
// it sees itself abandoned; then its value, or `failure`.
struct Parse {
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::atomic<bool> saw_abandoned{false};
    bool fails = false;

    SharedWork<std::string>::Work work() {
        return [this]() -> asio::awaitable<std::string> {
            auto parse = [this] {
                ++started;
                while (!release) {
                    if (work_abandoned()) saw_abandoned = true;
                    throw_if_abandoned();
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                if (fails) throw std::runtime_error("bad run");
                return std::string("parsed");
            };
            co_return co_await run_blocking(std::move(parse));
        };
    }
};

// One awaiter of shared work, under a cancellation signal of its own.
struct Awaiter {
    asio::cancellation_signal cancel;
    bool done = false;
    std::string value;
    std::string failure;

    static asio::awaitable<void> await(std::shared_ptr<SharedWork<std::string>> shared, Awaiter* self) {
        try {
            self->value = co_await shared->wait();
        } catch (const boost::system::system_error& e) {
            self->failure = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        } catch (const std::exception& e) {
            self->failure = e.what();
        }
        self->done = true;
    }
    void spawn(asio::io_context& ioc, std::shared_ptr<SharedWork<std::string>> shared) {
        asio::co_spawn(ioc, await(std::move(shared), this), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    }
};

// Runs the loop until `ready` holds, a few seconds at most.
template <class Pred>
void run_until(asio::io_context& ioc, Pred ready) {
    for (int i = 0; i < 5000 && !ready(); ++i) {
        ioc.restart();
        ioc.run_one_for(std::chrono::milliseconds(1));
    }
}

// Two clients await one parse: the one that leaves gets operation_aborted
// at once, the parse goes on for the other, which gets its value; it was
// run once. An awaiter that comes after the end gets the value at once,
// and a failure reaches every awaiter.
TEST(SharedWork, AnAwaiterLeavesTheOthersGetTheOutcome) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        asio::io_context ioc;
        Parse parse;
        parse.fails = fails;
        auto shared = SharedWork<std::string>::start(ioc.get_executor(), parse.work());
        Awaiter gone, stays, late;
        gone.spawn(ioc, shared);
        stays.spawn(ioc, shared);
        run_until(ioc, [&] { return parse.started > 0 && shared->waiting() == 2; });
        ASSERT_EQ(shared->waiting(), 2u);
        gone.cancel.emit(asio::cancellation_type::terminal);
        run_until(ioc, [&] { return gone.done; });
        EXPECT_TRUE(gone.done);
        EXPECT_EQ(gone.failure, "aborted");
        EXPECT_FALSE(stays.done);
        EXPECT_FALSE(shared->abandoned());
        parse.release = true;
        run_until(ioc, [&] { return stays.done; });
        ASSERT_TRUE(stays.done);
        EXPECT_TRUE(shared->done());
        EXPECT_EQ(stays.value, fails ? "" : "parsed");
        EXPECT_EQ(stays.failure, fails ? "bad run" : "");
        EXPECT_FALSE(parse.saw_abandoned);
        late.spawn(ioc, shared);
        ioc.restart();
        ioc.poll();
        EXPECT_TRUE(late.done);
        EXPECT_EQ(late.value, stays.value);
        EXPECT_EQ(late.failure, stays.failure);
        EXPECT_EQ(parse.started, 1);
    }
}

// The grace after the last awaiter left, set for one test.
struct Grace {
    std::int64_t saved = settings::LEFT_WORK_GRACE_MS;
    explicit Grace(std::int64_t ms) { settings::LEFT_WORK_GRACE_MS = ms; }
    ~Grace() { settings::LEFT_WORK_GRACE_MS = saved; }
};

// When every client has gone, the parse is cancelled (here at once, with
// no grace): its pool work sees itself abandoned and ends early, and the
// shared work says so, ending with operation_aborted for anyone who still
// waits on it. Work started and not yet awaited runs on.
TEST(SharedWork, WhenEveryAwaiterHasLeftTheWorkIsCancelled) {
    Grace none(0);
    asio::io_context ioc;
    Parse parse;
    auto shared = SharedWork<std::string>::start(ioc.get_executor(), parse.work());
    run_until(ioc, [&] { return parse.started > 0; });
    Awaiter first, second;
    first.spawn(ioc, shared);
    second.spawn(ioc, shared);
    run_until(ioc, [&] { return shared->waiting() == 2; });
    EXPECT_FALSE(parse.saw_abandoned);
    first.cancel.emit(asio::cancellation_type::terminal);
    second.cancel.emit(asio::cancellation_type::terminal);
    run_until(ioc, [&] { return first.done && second.done && shared->done(); });
    const bool ended_early = shared->done();
    parse.release = true;
    run_until(ioc, [&] { return shared->done(); });
    EXPECT_TRUE(ended_early);
    EXPECT_EQ(first.failure, "aborted");
    EXPECT_EQ(second.failure, "aborted");
    EXPECT_TRUE(shared->abandoned());
    EXPECT_TRUE(parse.saw_abandoned);
    Awaiter after;
    after.spawn(ioc, shared);
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(after.failure, "aborted");
}

// A client that gave up on its own timeout asks again: its new request
// joins the work its first one left, within the grace, and gets its value;
// the work ran once and never saw itself abandoned. Left again, with no
// one joining, the work is cancelled once the grace has passed, and a
// later join starts it anew.
TEST(SharedWork, AClientThatAsksAgainWithinTheGraceJoinsTheWorkItLeft) {
    struct Case {
        const char* what;
        std::int64_t grace_ms;
        bool asks_again;
    } cases[] = {
        {"asks again", 600000, true},
        {"never again", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Grace grace(c.grace_ms);
        asio::io_context ioc;
        Parse parse;
        std::shared_ptr<SharedWork<std::string>> slot;
        auto first = SharedWork<std::string>::join(slot, ioc.get_executor(), parse.work());
        Awaiter timed_out;
        timed_out.spawn(ioc, first);
        run_until(ioc, [&] { return parse.started > 0 && first->waiting() == 1; });
        timed_out.cancel.emit(asio::cancellation_type::terminal);
        run_until(ioc, [&] { return timed_out.done; });
        EXPECT_EQ(timed_out.failure, "aborted");
        if (c.asks_again) {
            EXPECT_FALSE(first->abandoned());
            auto again = SharedWork<std::string>::join(slot, ioc.get_executor(), parse.work());
            EXPECT_EQ(again, first);
            Awaiter retry;
            retry.spawn(ioc, again);
            run_until(ioc, [&] { return again->waiting() == 1; });
            parse.release = true;
            run_until(ioc, [&] { return retry.done; });
            EXPECT_EQ(retry.value, "parsed");
            EXPECT_FALSE(parse.saw_abandoned);
            EXPECT_EQ(parse.started, 1);
        } else {
            run_until(ioc, [&] { return first->done(); });
            EXPECT_TRUE(first->abandoned());
            EXPECT_TRUE(parse.saw_abandoned);
            EXPECT_EQ(slot, nullptr);
            parse.release = true;
            auto anew = SharedWork<std::string>::join(slot, ioc.get_executor(), parse.work());
            EXPECT_NE(anew, first);
            Awaiter later;
            later.spawn(ioc, anew);
            run_until(ioc, [&] { return later.done; });
            EXPECT_EQ(later.value, "parsed");
            EXPECT_EQ(parse.started, 2);
        }
    }
}

asio::awaitable<void> await_end(std::shared_ptr<SharedWork<void>> shared, int* ended) {
    co_await shared->wait();
    ++*ended;
}

// Work awaited for its end alone (a parse that leaves its result in
// place): every awaiter resumes once it has ended, the work run once.
TEST(SharedWork, WorkWithoutAValueIsAwaitedForItsEnd) {
    asio::io_context ioc;
    int runs = 0, ended = 0;
    auto work = [&runs]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        ++runs;
    };
    auto shared = SharedWork<void>::start(ioc.get_executor(), work);
    for (int i = 0; i < 3; ++i) asio::co_spawn(ioc, await_end(shared, &ended), asio::detached);
    ioc.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ended, 3);
    EXPECT_TRUE(shared->done());
}

}  // namespace
}  // namespace zolto::log::commands::viewcore
