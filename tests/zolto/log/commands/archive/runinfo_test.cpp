/*
 * Tests RunInfoFileHandler's tail support. get_tail_start picks where a tail of a log section
 * should begin. detail::ChunkDecoder turns raw bytes into chunks of text. tailing_file returns a
 * TailFollow whose next() starts a tail child process and hands back its output as chunks, or
 * nullopt once the follow has ended. Follow tests drive coroutines with run or on their own
 * io_context, and quick shortens the pauses. The last tests inspect the child through /proc and
 * waitpid: its inherited descriptors, its end and reaping under every way of ending a follow, and
 * the signalling of many children without holding up the loop.
 */
#include "zolto/log/commands/archive/runinfo.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <functional>

#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::archive {

using namespace viewcore;
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tests::support::run;
using tests::support::TempDir;
using tests::support::write_file;

std::string numbered_lines(int n, const std::string& end = "\n") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + end;
    return out;
}

void append(const fs::path& p, const std::string& text) {
    // The file is opened in append mode on each call, so each part lands as its own write at the
    // file's end while the follow watches it.
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << text;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Signal 0 checks only that the pid exists. A zombie still passes, which is why the tests also
// check waitpid.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Short pauses keep the follow tests quick; the pacing rule itself is the same.
FollowOptions quick() {
    FollowOptions o;
    o.pacing = std::chrono::milliseconds(20);
    o.start_delay = std::chrono::milliseconds(20);
    return o;
}

class RunInfoTest : public ::testing::Test {
protected:
    TempDir scratch;
    fs::path root = scratch.path() / "run";
    void SetUp() override { fs::create_directory(root); }
};

TEST(RunInfoHandler, SocketPathAndEscape) {
    RunInfoFileHandler rel(fs::path("runs/run1"));
    // The socket path is the run directory joined with reporter.sock, and it stays relative when
    // the directory is. _escape leaves markup and line-ending characters as they are.
    EXPECT_EQ(rel.socketpath, "runs/run1/reporter.sock");
    EXPECT_EQ(rel.dir(), fs::path("runs/run1"));
    EXPECT_EQ(RunInfoFileHandler::_escape("a <b> & c\n\r"), "a <b> & c\n\r");
}

TEST_F(RunInfoTest, TailStartTable) {
    const std::string first = "line 1\n";
    struct Case {
        const char* what;
        std::string content;
        std::int64_t start_bytes;
        std::int64_t start_line;
        std::int64_t offset;  // expected start_bytes
    };
    const std::string crlf = numbered_lines(22, "\r\n");
    const std::string prefix = "before\nthe window\n";
    const Case cases[] = {
        {"21 lines", numbered_lines(21), 0, 0, 0},
        {"22 lines", numbered_lines(22), 0, 1, static_cast<std::int64_t>(first.size())},
        {"no final newline", numbered_lines(21) + "tail", 0, 1, static_cast<std::int64_t>(first.size())},
        {"CR kept in its line", crlf, 0, 1, static_cast<std::int64_t>(first.size()) + 1},
        {"window of a section", prefix + numbered_lines(22), static_cast<std::int64_t>(prefix.size()), 1,
         static_cast<std::int64_t>(prefix.size() + first.size())},
        {"5 lines", numbered_lines(5), 0, 0, 0},
        {"empty file", "", 0, 0, 0},
        {"window at the end", numbered_lines(3), static_cast<std::int64_t>(numbered_lines(3).size()), 0,
         static_cast<std::int64_t>(numbered_lines(3).size())},
    };
    RunInfoFileHandler h(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(root / "log", c.content);
        // The same handler is reused while the file is rewritten for each case; the second
        // argument is the section start in bytes.
        const Value ts = run(h.get_tail_start("log", c.start_bytes));
        EXPECT_EQ(ts, Value(Map{{"start_line", c.start_line}, {"start_bytes", c.offset},
                                {"section_start_bytes", c.start_bytes}}));
    }
}

TEST_F(RunInfoTest, TailStartRefusals) {
    write_file(root / "log", "x\n");
    write_file(scratch.path() / "outside", "x\n");
    RunInfoFileHandler h(root);
    EXPECT_THROW(run(h.get_tail_start("../outside")), ValueError);
    EXPECT_THROW(run(h.get_tail_start((scratch.path() / "outside").string())), ValueError);
    EXPECT_THROW(run(h.get_tail_start("log", -1)), ValueError);
    // Past the end: tail would read it as a truncated file and show it from byte 0.
    EXPECT_THROW(run(h.get_tail_start("log", 3)), ValueError);
    write_file(root / "empty", "");
    // On an empty file, any start past 0 is past the end. A start equal to the size is allowed, as
    // the table's last case shows.
    EXPECT_THROW(run(h.get_tail_start("empty", 1)), ValueError);
    EXPECT_THROW(run(h.get_tail_start("missing")), FileNotFoundError);
    fs::create_directory(root / "sub");
    // Names are folded before use, so sub/../log is the log itself, and an absolute name under
    // root is accepted.
    EXPECT_EQ(run(h.get_tail_start("sub/../log")).at("start_bytes"), Value(0));
    EXPECT_EQ(run(h.get_tail_start((root / "log").string())).at("start_line"), Value(0));
}

// --- chunks ---------------------------------------------------------------

std::vector<std::string> chunks_of(detail::ChunkDecoder& d, std::size_t limit = 1024) {
    std::vector<std::string> out;
    while (!d.empty()) out.push_back(d.take(limit, 256 * 1024));
    return out;
}

TEST(ChunkDecoder, CharacterLimitTable) {
    const std::string line100 = std::string(99, 'a') + "\n";   // 100 characters
    const std::string e_line = std::string(50, 'x') + "\xC3\xA9\n";  // 52 characters, 53 bytes
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::size_t> sizes;  // bytes of each chunk
    };
    std::string exactly;  // 1024 characters in lines, then one more line
    for (int i = 0; i < 10; ++i) exactly += line100;
    exactly += std::string(23, 'b') + "\n";
    // exactly is 10 lines of 100 characters and one of 24, 1024 in all. A chunk ends at the first
    // line end after its count passes 1024. At exactly 1024 the next line still joins, and the
    // line that crosses is kept whole, so cc closes the first chunk and after starts the second.
    const Case cases[] = {
        {"exactly 1024 does not stop", exactly + "next\n", {exactly.size() + 5}},
        {"the crossing line is included", exactly + "cc\n" + "after\n", {exactly.size() + 3, 6}},
        {"half a line is a line", "partial", {7}},
        {"characters, not bytes", [&] { std::string s; for (int i = 0; i < 20; ++i) s += e_line; return s; }(),
         {20 * e_line.size()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        detail::ChunkDecoder d;
        d.feed(c.input);
        std::vector<std::size_t> sizes;
        for (const auto& ch : chunks_of(d)) sizes.push_back(ch.size());
        EXPECT_EQ(sizes, c.sizes);
    }
}

TEST(ChunkDecoder, SplitSequencesWaitForTheirRest) {
    struct Case {
        const char* what;
        std::vector<std::string> feeds;
        std::vector<std::string> after_each;  // text available after each feed
    };
    // Text is held back until it can be decided: an incomplete UTF-8 sequence waits for its rest,
    // and a trailing CR waits for the next byte. CR LF and a lone CR both become LF. Bytes that
    // are invalid outright become U+FFFD at once.
    const Case cases[] = {
        {"UTF-8 in two parts", {"caf\xC3", "\xA9\n"}, {"caf", "\xC3\xA9\n"}},
        {"4-byte character in three parts", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}},
        {"CR LF in two parts", {"a\r", "\nb"}, {"a", "\nb"}},
        {"lone CR", {"a\r", "b\rc"}, {"a", "\nb\nc"}},
        {"CR LF in one read", {"a\r\nb\r\n"}, {"a\nb\n"}},
        {"invalid bytes repaired", {"a\xFF" "b\n"}, {"a\xEF\xBF\xBD" "b\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        detail::ChunkDecoder d;
        for (std::size_t i = 0; i < c.feeds.size(); ++i) {
            d.feed(c.feeds[i]);
            std::string got;
            for (const auto& ch : chunks_of(d)) got += ch;
            EXPECT_EQ(got, c.after_each[i]) << "after feed " << i;
        }
    }
}

TEST(ChunkDecoder, EndlessLineIsCut) {
    detail::ChunkDecoder d;
    d.feed(std::string(300, 'z') + "\xC3\xA9" + std::string(10, 'z'));
    // With a 301-byte cap, a chunk is ready although no line has ended. The cut falls back to byte
    // 300, the start of é, so no character is split.
    EXPECT_TRUE(d.has_full_chunk(1024, 301));
    const std::string first = d.take(1024, 301);
    EXPECT_EQ(first.size(), 300u);  // not inside the two-byte character
    EXPECT_EQ(d.take(1024, 301), "\xC3\xA9" + std::string(10, 'z'));
}

// --- the follow, with the real tail ------------------------------------------

TEST_F(RunInfoTest, FirstChunkOfThirtyLines) {
    write_file(root / "log", numbered_lines(30));
    RunInfoFileHandler h(root, quick());
    std::string first = run([&]() -> asio::awaitable<std::string> {
        const Value ts = co_await h.get_tail_start("log");
        auto follow = h.tailing_file("log", ts.at("start_bytes").as_int());
        auto chunk = co_await follow->next();
        co_return chunk.value_or("<none>");
    }());
    std::string expected = "\n";
    for (int i = 10; i <= 30; ++i) expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(first, expected);
}

TEST_F(RunInfoTest, FollowSeesAppendsSplitWrites) {
    write_file(root / "log", "");
    RunInfoFileHandler h(root, quick());
    std::string got = run([&]() -> asio::awaitable<std::string> {
        auto follow = h.tailing_file("log", 0);
        std::string text;
        // Each part appended alone, waited for before the next.
        const std::vector<std::string> parts = {"caf\xC3", "\xA9 one\r", "\ntwo\n", "half", " line\n"};
        append(root / "log", parts[0]);
        // The loop sleeps once more than there are later parts, so after the last append the
        // follow gets another 150 ms before the chunks are read.
        for (std::size_t i = 1; i <= parts.size(); ++i) {
            co_await sleep_for(std::chrono::milliseconds(150));
            if (i < parts.size()) append(root / "log", parts[i]);
        }
        // Reading goes on until the last line arrives or the follow ends. Every chunk handed back
        // must carry text.
        while (text.find("half line\n") == std::string::npos) {
            auto chunk = co_await follow->next();
            if (!chunk) break;
            EXPECT_FALSE(chunk->empty());
            text += *chunk;
        }
        co_return text;
    }());
    // The é split across writes arrives whole. The CR ending one write and the LF starting the
    // next become a single newline.
    EXPECT_EQ(got, "caf\xC3\xA9 one\ntwo\nhalf line\n");
}

TEST_F(RunInfoTest, StartZeroAndOneGiveTheSameText) {
    write_file(root / "log", "abc\ndef\n");
    RunInfoFileHandler h(root, quick());
    for (std::int64_t start : {0, 1}) {
        SCOPED_TRACE(start);
        auto chunk = run([&]() -> asio::awaitable<std::optional<std::string>> {
            auto follow = h.tailing_file("log", start);
            co_return co_await follow->next();
        }());
        EXPECT_EQ(chunk, std::optional<std::string>("abc\ndef\n"));
    }
}

TEST_F(RunInfoTest, FollowRefusalsAndMissingFiles) {
    write_file(scratch.path() / "outside", "secret\n");
    RunInfoFileHandler h(root, quick());
    for (const std::string& name : {std::string("../outside"), (scratch.path() / "outside").string()}) {
        SCOPED_TRACE(name);
        auto follow = h.tailing_file(name, 0);
        // A refused name surfaces from the first next() as ValueError before any child is started,
        // so child_pid stays 0.
        EXPECT_THROW(run(follow->next()), ValueError);
        EXPECT_EQ(follow->child_pid(), 0);
    }
    auto missing = h.tailing_file("missing", 0);
    // A missing file ends the follow quietly: next() gives nullopt and ended() turns true.
    EXPECT_EQ(run(missing->next()), std::nullopt);
    EXPECT_TRUE(missing->ended());

    FollowOptions bad = quick();
    bad.tail_program = "no-such-program-for-follows";
    RunInfoFileHandler nothing(root, bad);
    write_file(root / "log", "x\n");
    auto follow = nothing.tailing_file("log", 0);
    // A tail program that cannot be started makes next() fail with Error.
    EXPECT_THROW(run(follow->next()), Error);
}

// The descriptors a process holds, past 0-2 those that tail opens itself
// (the file it follows, its inotify handle) left out.
std::vector<std::string> inherited_fds(int pid, const fs::path& followed) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        const std::string fd = e.path().filename();
        const std::string target = fs::read_symlink(e.path()).string();
        // Descriptors 0 to 2 are kept bare and any other with its target, so an unexpected one
        // shows what it points at. Sorting removes any dependence on the order /proc lists them
        // in.
        if (fd.size() == 1 && fd[0] <= '2') out.push_back(fd);
        else if (target != followed.string() && target.find("inotify") == std::string::npos) out.push_back(fd + " " + target);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(RunInfoTest, ChildHoldsOnlyStandardDescriptorsAndEndsEveryWay) {
    write_file(root / "log", "one\n");
    RunInfoFileHandler h(root, quick());
    enum class End { close, destroy, cancel, stop_while_waiting };
    // The four ways are: close() after the first chunk, destroying the follow, a terminal
    // cancellation of the coroutine waiting in next(), and close() while next() waits.
    for (End how : {End::close, End::destroy, End::cancel, End::stop_while_waiting}) {
        SCOPED_TRACE(static_cast<int>(how));
        int pid = 0;
        asio::io_context ctx;
        asio::cancellation_signal cancel;
        auto follow = h.tailing_file("log", 0);
        // Ends the second next() once it had time to reach its wait for
        // more; armed only after the first chunk, however late that comes.
        asio::steady_timer later(ctx);
        auto body = [&]() -> asio::awaitable<void> {
            auto chunk = co_await follow->next();
            EXPECT_EQ(chunk, std::optional<std::string>("one\n"));
            pid = follow->child_pid();
            EXPECT_TRUE(process_alive(pid));
            // Besides tail's own file and inotify handle, only 0 to 2: no descriptor of the test
            // process is passed to the child.
            EXPECT_EQ(inherited_fds(pid, fs::absolute(root / "log")), (std::vector<std::string>{"0", "1", "2"}));
            if (how == End::close) follow->close();
            if (how == End::destroy) follow.reset();
            if (how == End::cancel || how == End::stop_while_waiting) {
                later.expires_after(std::chrono::milliseconds(100));
                later.async_wait([&](auto) {
                    // Terminal cancellation ends the waiting next() with an exception that reaches
                    // the co_spawn handler. close() instead lets next() return nullopt.
                    if (how == End::cancel) cancel.emit(asio::cancellation_type::terminal);
                    if (how == End::stop_while_waiting) follow->close();
                });
                auto waiting = co_await follow->next();  // nothing appended: waits
                EXPECT_EQ(waiting, std::nullopt);
            }
        };
        bool failed_by_cancel = false;
        asio::co_spawn(ctx, body(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                           failed_by_cancel = e != nullptr;
                       }));
        ctx.run();
        EXPECT_EQ(failed_by_cancel, how == End::cancel);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(process_alive(pid));  // ended and reaped: not even a zombie
        int status;
        // A return of -1 means the pid is no longer a child of this process that could be
        // collected: the follow has already reaped it.
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    }
}

// Whether a process exists (a zombie too) with SIGTERM pending.
bool present_with_term_pending(int pid) {
    // Reads the shared and per-thread pending-signal masks, both in hex, from /proc; SIGTERM is
    // bit 14, 0x4000. Once the process is reaped the file is gone and the answer is false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(status, line))
        if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
            pending = pending || (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    return pending;
}

// Takes the follow's first chunk, notes its child, then waits until it is closed.
asio::awaitable<void> first_chunk_then_wait(TailFollow* follow, std::vector<int>* pids) {
    EXPECT_EQ(co_await follow->next(), std::optional<std::string>("one\n"));
    pids->push_back(follow->child_pid());
    // The second next() returns nullopt once close() ends the follow, which finishes this
    // coroutine.
    EXPECT_EQ(co_await follow->next(), std::nullopt);
}

// Follows ended together, as at a stop, whose children hold SIGTERM back:
// ending them signals every child and waits for none (the loop runs on
// meanwhile); each child is then killed after the grace and collected.
TEST_F(RunInfoTest, EndingFollowsSignalsEveryChildAndHoldsNoLoop) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 to start a stubborn tail";
    const fs::path stubborn = scratch.path() / "stubborn-tail";
    // Gives one line, then holds on (tail itself would end on its own once
    // its output pipe is closed), for at most 30 s.
    write_file(stubborn,
               "#!/usr/bin/python3\n"
               "import signal, sys, time\n"
               "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
               "sys.stdout.write('one\\n')\n"
               "sys.stdout.flush()\n"
               "time.sleep(30)\n");
    fs::permissions(stubborn, fs::perms::owner_all);
    write_file(root / "log", "one\n");
    FollowOptions options = quick();
    options.tail_program = stubborn.string();
    // The stubborn child blocks SIGTERM, so it outlives the signal and is ended only by the kill
    // after the 300 ms grace.
    options.kill_grace = std::chrono::milliseconds(300);
    RunInfoFileHandler h(root, options);

    asio::io_context ctx;
    constexpr int kFollows = 6;
    std::vector<std::unique_ptr<TailFollow>> follows;
    std::vector<int> pids;
    for (int i = 0; i < kFollows; ++i) {
        follows.push_back(h.tailing_file("log", 0));
        asio::co_spawn(ctx, first_chunk_then_wait(follows.back().get(), &pids), asio::detached);
    }
    // Every child started and its first chunk given.
    for (int i = 0; i < 1000 && pids.size() < kFollows; ++i) ctx.run_one_for(std::chrono::milliseconds(10));
    ASSERT_EQ(pids.size(), static_cast<std::size_t>(kFollows));

    int signalled_and_present = 0;
    int ticks_while_ending = 0;
    asio::steady_timer tick(ctx);
    std::function<void()> arm = [&] {
        tick.expires_after(std::chrono::milliseconds(5));
        tick.async_wait([&](boost::system::error_code) {
            // Counts loop turns while children still await their kill. Once tail_children_ending()
            // falls to 0, the timer is not re-armed.
            if (tail_children_ending() == 0) return;
            ++ticks_while_ending;
            arm();
        });
    };
    asio::post(ctx, [&] {
        // All six follows are closed in one handler and checked right after. Each child already
        // has SIGTERM pending only if close() signals without waiting for an earlier child to die.
        for (auto& follow : follows) follow->close();
        for (int pid : pids) signalled_and_present += present_with_term_pending(pid);
        arm();
    });
    // restart clears any stopped state left by the run_one_for calls, so run_for goes on to
    // process the posted close.
    ctx.restart();
    ctx.run_for(std::chrono::seconds(10));
    EXPECT_EQ(signalled_and_present, kFollows) << "a child was waited for before the others were signalled";
    // The loop kept ticking through the 300 ms grace, so waiting to kill the children did not
    // block it.
    EXPECT_GT(ticks_while_ending, 0);
    EXPECT_EQ(tail_children_ending(), 0u);
    for (int pid : pids) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(process_alive(pid));  // killed and collected: not even a zombie
        int status;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    }
}

}  // namespace
}  // namespace zolto::log::commands::archive
