/*
 * Serves the run-info directory in two ways: a scan that finds where to begin showing a file's
 * last lines after a byte offset, and a live follow that runs tail as a child process and hands
 * its output out in chunks. On its first call, TailFollow::next spawns the child. After that it
 * reads the child's non-blocking pipe and feeds ChunkDecoder, which turns CR and CR LF into LF,
 * holds back a trailing CR or an unfinished UTF-8 sequence, and cuts text into chunks bounded by
 * characters and by bytes. The pipe and timer are bound to the executor of the first next call.
 * Ending a follow signals its child; a child that has not exited at once is collected later on
 * that executor as an EndingChild, and children_ending counts these across all follows.
 */
#include "zolto/log/commands/archive/runinfo.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"

// The process environment, passed as it stands to the spawned tail.
extern char** environ;

namespace zolto::log::commands::archive {

using viewcore::Error;
using viewcore::Map;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::WindowLineReader;
using viewcore::repair_utf8;
using viewcore::run_blocking;
using viewcore::throw_file_error;
namespace asio = boost::asio;

namespace fs = std::filesystem;

// Find/replace pairs that _escape applies in order; a pair whose find is empty or equal to its
// replacement leaves the text as it is.
const std::vector<std::pair<std::string, std::string>> ESCAPE_STD = {{"\n", "\n"}};

namespace {

facility::logging::Logger& logger() {
    // The logger is looked up once, and later calls reuse the kept reference.
    static facility::logging::Logger& l = facility::logging::getLogger("zolto.log.commands.archive");
    return l;
}

// UTF-8 continuation bytes have the form 10xxxxxx and begin no character of their own.
bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Counts characters by counting non-continuation bytes, so "é" (two bytes) counts as one; invalid
// bytes each count as one.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !continuation(static_cast<unsigned char>(c)); }));
}

// Bytes at the end of `s` that start a UTF-8 sequence not complete yet.
std::size_t cut_sequence(std::string_view s) {
    const std::size_t n = s.size();
    // Walks back at most three bytes to the last lead byte. Example: a text ending in E2 82 has a
    // continuation at back 1 and the lead E2 at back 2; since E2 needs 3 bytes and only 2 are
    // present, 2 bytes are held.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(s[n - back]);
        if (continuation(b)) continue;
        // C0, C1 and F5–FF are never valid leads, so they get length 1 and are never held back; an
        // ASCII last byte likewise holds nothing.
        const std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
        return len > back ? back : 0;
    }
    // Three trailing continuation bytes with no lead in reach hold nothing back.
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- decoder

namespace detail {

void ChunkDecoder::feed(std::string_view bytes) {
    // Held-back bytes go in front of the new ones, so a CR LF pair or a multibyte character split
    // across two pipe reads is decoded whole.
    std::string in = std::move(pending_);
    pending_.clear();
    in.append(bytes);
    std::size_t keep = 0;
    // A trailing CR is a complete byte on its own, so nothing before it needs holding; the CR
    // alone waits to see whether an LF follows.
    if (!in.empty() && in.back() == '\r') keep = 1;  // may be the first half of CR LF
    else keep = cut_sequence(in);
    pending_.assign(in, in.size() - keep, keep);
    in.resize(in.size() - keep);

    std::string lines;
    lines.reserve(in.size());
    // Each CR becomes LF, and an LF right after it is swallowed: "a\r\nb\rc" becomes "a\nb\nc".
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\r') {
            lines += in[i];
            continue;
        }
        lines += '\n';
        if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    }
    // The consumed prefix is erased only once it is at least half of the buffer, so a run of small
    // takes does not shift the remaining text every time.
    if (taken_ > 0 && taken_ * 2 >= text_.size()) {
        text_.erase(0, taken_);
        taken_ = 0;
    }
    text_ += repair_utf8(lines);
}

bool ChunkDecoder::has_full_chunk(std::size_t chunk_chars, std::size_t max_bytes) const {
    // This is true once the unread text reaches max_bytes, or once the character count from the
    // read position passes chunk_chars within a line that has its LF. Example with chunk_chars 10:
    // after "12345\n" (6) and "abcdef\n" (13 in total) the answer is true; if "abcdef" has no LF
    // yet, it is false and next reads on.
    if (text_.size() - taken_ >= max_bytes) return true;
    std::size_t total = 0, pos = taken_;
    while (pos < text_.size()) {
        const std::size_t nl = text_.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text_.size() : nl + 1;
        total += char_count(std::string_view(text_).substr(pos, end - pos));
        if (total > chunk_chars) return nl != std::string::npos;
        pos = end;
    }
    return false;
}

std::string ChunkDecoder::take(std::size_t chunk_chars, std::size_t max_bytes) {
    // Whole lines are taken, up to and including the one whose characters pass chunk_chars, or all
    // the text when no line does.
    std::size_t total = 0, pos = taken_;
    while (pos < text_.size()) {
        const std::size_t nl = text_.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text_.size() : nl + 1;
        total += char_count(std::string_view(text_).substr(pos, end - pos));
        pos = end;
        if (total > chunk_chars) break;
    }
    std::size_t size = pos - taken_;
    // Over max_bytes, the cut moves back while the byte after it is a continuation, so the chunk
    // ends on a character boundary. Example: max_bytes 4 over "abc" + C3 A9 finds A9 at the cut
    // and takes "abc". If the cut backs down to 0, max_bytes bytes are taken as they are.
    if (size > max_bytes) {
        size = max_bytes;
        while (size > 0 && continuation(static_cast<unsigned char>(text_[taken_ + size]))) --size;
        if (size == 0) size = std::min(max_bytes, pos - taken_);
    }
    std::string chunk = text_.substr(taken_, size);
    taken_ += size;
    // Once everything is taken, the buffer is emptied at once, so it does not grow across chunks.
    if (taken_ == text_.size()) {
        text_.clear();
        taken_ = 0;
    }
    return chunk;
}

}  // namespace detail

// ---------------------------------------------------------------- handler

RunInfoFileHandler::RunInfoFileHandler(fs::path runinfo_dir, FollowOptions follow_options)
    : FileHandler(std::move(runinfo_dir)), follow_options_(std::move(follow_options)) {
    // Built from dir_ as given, so it is relative whenever dir_ is relative.
    socketpath = (dir_ / "reporter.sock").string();
}

RunInfoFileHandler::~RunInfoFileHandler() = default;

std::string RunInfoFileHandler::_escape(std::string_view stdinput) {
    // Each pair replaces every non-overlapping occurrence from left to right over the whole text,
    // and a later pair sees the output of the earlier ones.
    std::string text(stdinput);
    for (const auto& [find, put] : ESCAPE_STD) {
        if (find.empty() || find == put) continue;
        std::string out;
        std::size_t pos = 0;
        for (std::size_t hit; (hit = text.find(find, pos)) != std::string::npos; pos = hit + find.size())
            out.append(text, pos, hit - pos).append(put);
        out.append(text, pos);
        text = std::move(out);
    }
    return text;
}

asio::awaitable<Value> RunInfoFileHandler::get_tail_start(std::string filename, std::int64_t start_bytes,
                                                          std::int64_t line_offset) {
    // Reports which line a view must start at to show the last line_offset + 1 lines from
    // start_bytes to the end of the file. start_bytes is the byte offset of that line, start_line
    // is its index counted from the window start, and section_start_bytes is the offset asked for.
    const fs::path path = confined_path(dir_, filename);
    if (start_bytes < 0) throw ValueError("negative start offset " + std::to_string(start_bytes));
    // A negative line_offset still keeps one line.
    const std::int64_t keep = std::max<std::int64_t>(line_offset, 0) + 1;
    // A named local: g++ 12 miscompiles capturing lambdas inside co_await.
    auto scan = [path, start_bytes, keep]() -> Value {
        const viewcore::OpenFilePtr file = viewcore::open_file(path.string());
        // `tail` reads a start past the end as a truncated file and prints
        // from byte 0, which would show text outside the window.
        struct stat st{};
        if (::fstat(file->fd(), &st) != 0) throw_file_error(errno, path.string());
        if (start_bytes > static_cast<std::int64_t>(st.st_size))
            throw ValueError("start offset " + std::to_string(start_bytes) + " lies beyond the end of the file (" +
                             std::to_string(st.st_size) + " bytes)");
        WindowLineReader reader(file, start_bytes, -1);
        // Start offsets of the last `keep` lines, as a ring.
        std::vector<std::int64_t> starts(static_cast<std::size_t>(std::min<std::int64_t>(keep, 1 << 20)));
        std::int64_t count = 0;
        std::string_view line;
        while (reader.next(line)) {
            starts[static_cast<std::size_t>(count % static_cast<std::int64_t>(starts.size()))] = reader.line_offset();
            ++count;
        }
        std::int64_t start_line = 0, start_at = start_bytes;
        if (count > 0) {
            start_line = std::max<std::int64_t>(count - keep, 0);
            start_at = starts[static_cast<std::size_t>(start_line % static_cast<std::int64_t>(starts.size()))];
        }
        Map ts;
        ts.set("start_line", start_line);
        ts.set("start_bytes", start_at);
        ts.set("section_start_bytes", start_bytes);
        return Value(std::move(ts));
    };
    // The open, the stat and the scan happen inside the lambda handed to run_blocking rather than
    // directly in this coroutine.
    co_return co_await run_blocking(std::move(scan));
}

std::unique_ptr<TailFollow> RunInfoFileHandler::tailing_file(std::string filename, std::int64_t start_bytes) {
    // The follow is only constructed here; nothing is opened or spawned until its first next call.
    return std::make_unique<TailFollow>(dir_, std::move(filename), start_bytes, follow_options_);
}

// ---------------------------------------------------------------- follow

namespace {

// Children signalled whose exit has not been collected yet, of all follows.
std::atomic<std::size_t> children_ending{0};

// One signalled child until its exit is collected. Dropped uncollected (its
// loop went first), it kills the child and collects it there and then.
struct EndingChild {
    // Counted from construction until destruction, whether or not the child was collected.
    explicit EndingChild(pid_t p) : pid(p) { ++children_ending; }
    ~EndingChild() {
        if (!collected) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        --children_ending;
    }
    EndingChild(const EndingChild&) = delete;
    EndingChild& operator=(const EndingChild&) = delete;

    bool try_collect() {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD counts as collected, since there is then no child left to wait for.
        collected = r == pid || (r < 0 && errno == ECHILD);
        return collected;
    }

    pid_t pid;
    bool collected = false;
};

// Collects a signalled child without holding the loop: looks again after
// short pauses, and kills it once `grace` has passed.
asio::awaitable<void> collect(std::shared_ptr<EndingChild> child, std::chrono::milliseconds grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The pauses double from 1 ms to a cap of 20 ms (1, 2, 4, 8, 16, 20, 20…). SIGKILL is sent
    // once, when grace has run out, and polling goes on until the exit is collected.
    const auto kill_at = std::chrono::steady_clock::now() + grace;
    bool killed = false;
    std::chrono::milliseconds pause{1};
    boost::system::error_code ec;
    while (!child->try_collect()) {
        if (!killed && std::chrono::steady_clock::now() >= kill_at) {
            ::kill(child->pid, SIGKILL);
            killed = true;
        }
        timer.expires_after(pause);
        // Wait errors go into ec instead of being thrown, so a failed or cancelled wait just leads
        // to another check.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace

// Counts children signalled but not yet collected, across all follows; it falls as each
// EndingChild is destroyed.
std::size_t tail_children_ending() { return children_ending; }

struct TailFollow::Io {
    // Created in start with the executor of the first next call; every later wait of the follow
    // runs on it.
    explicit Io(const asio::any_io_executor& ex) : pipe(ex), timer(ex) {}
    asio::posix::stream_descriptor pipe;
    asio::steady_timer timer;
};

TailFollow::TailFollow(fs::path dir, std::string filename, std::int64_t start_bytes, FollowOptions options)
    : dir_(std::move(dir)), filename_(std::move(filename)), start_bytes_(start_bytes), options_(std::move(options)) {}

TailFollow::~TailFollow() {
    // Exceptions from ending the child are logged, so none leaves the destructor.
    try {
        end_child();
    } catch (const std::exception& e) {
        logger().error("Ending a tail child failed: %s", std::string(e.what()));
    }
}

void TailFollow::start(const asio::any_io_executor& ex) {
    const fs::path path = confined_path(dir_, filename_);
    if (start_bytes_ < 0) throw ValueError("negative start offset " + std::to_string(start_bytes_));
    // Absolute and normalised: no name can read as an option of tail.
    const std::string fpath = fs::absolute(path).lexically_normal().string();

    int fds[2];
    // Both pipe ends are close-on-exec; the write end reaches tail only through the dup2 onto its
    // stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_file_error(errno, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // tail's stdin and stderr both go to /dev/null, so only the followed text reaches the pipe.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of this process's but 0-2 reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    // The child starts with no signals blocked and with default handling of these five, whatever
    // this process has set for them.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // With -c, "+N" asks tail for output from byte N on; -f keeps following, and --pid has tail
    // stop after this process exits.
    const std::string from = "+" + std::to_string(start_bytes_);
    const std::string pid = "--pid=" + std::to_string(::getpid());
    // -s bounds how long tail takes to notice that this process is gone.
    std::vector<std::string> args = {options_.tail_program, "-c", from, "-f", pid, "-s", "0.5", fpath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp searches PATH when tail_program contains no slash.
    const int err = ::posix_spawnp(&child, options_.tail_program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        throw Error("Could not start " + options_.tail_program + ": " + std::strerror(err));
    }
    pid_ = child;
    io_ = std::make_unique<Io>(ex);
    // Non-blocking, so the plain read in next returns EAGAIN rather than stalling the loop.
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    io_->pipe.assign(fds[0]);
}

void TailFollow::end_child() {
    // After the first call pid_ is 0, so later calls only close the pipe if it is still open.
    bool exited = pid_ <= 0;
    if (!exited) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        exited = r == pid_ || (r < 0 && errno == ECHILD);
        // SIGTERM goes only to a child that has not already exited.
        if (!exited) ::kill(pid_, SIGTERM);
    }
    if (io_ && io_->pipe.is_open()) {
        boost::system::error_code ec;
        io_->pipe.close(ec);
    }
    if (!exited && io_) {
        // Collected on the loop, not waited for here: ending many follows
        // at once signals every child before any has to be gone.
        auto child = std::make_shared<EndingChild>(pid_);
        // A child that has already exited is collected right here; otherwise a collector is left
        // running on the follow's executor.
        if (!child->try_collect())
            asio::co_spawn(io_->timer.get_executor(), collect(std::move(child), options_.kill_grace), asio::detached);
    }
    pid_ = 0;
}

void TailFollow::close() {
    // ended_ is set before the cancel, so a wait woken by the cancellation sees the flag and
    // returns none instead of rethrowing.
    ended_ = true;
    if (io_) io_->timer.cancel();
    end_child();
}

void TailFollow::finish() {
    close();
    // Only here, with no wait pending: an ended follow may then outlive its
    // loop. (A wait's cancellation handler stays bound to the task until the
    // wait completes, so its objects must live that long.)
    io_.reset();
}

asio::awaitable<std::optional<std::string>> TailFollow::next() {
    // A follow that has ended answers none and drops its pipe and timer. Otherwise the result is
    // the next chunk, or none once tail has exited and its output is drained, or when a read
    // fails.
    if (ended_) {
        io_.reset();
        co_return std::nullopt;
    }
    const auto ex = co_await asio::this_coro::executor;
    // Any exit but a chunk or a close ends the follow and its child.
    struct EndOnThrow {
        TailFollow& f;
        bool armed = true;
        ~EndOnThrow() {
            if (armed) f.finish();
        }
    } guard{*this};

    std::chrono::milliseconds pause{0};
    // The first call spawns tail and waits start_delay; later calls wait pacing only after a chunk
    // has been given.
    if (!started_) {
        started_ = true;
        start(ex);
        pause = options_.start_delay;
    } else if (chunk_given_) {
        pause = options_.pacing;
    }
    if (pause.count() > 0) {
        io_->timer.expires_after(pause);
        try {
            co_await io_->timer.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            if (ended_) co_return std::nullopt;  // closed meanwhile (the guard lets go of the loop's objects)
            throw;                               // the awaiting task was cancelled
        }
    }
    char buf[1 << 16];
    bool eof = false;
    for (;;) {
        if (ended_) co_return std::nullopt;  // the guard lets go of the loop's objects
        // Take what is there now, up to one whole chunk.
        while (!eof && !decoder_.has_full_chunk(options_.chunk_chars, options_.max_chunk_bytes)) {
            const ssize_t n = ::read(io_->pipe.native_handle(), buf, sizeof buf);
            if (n > 0) {
                decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                continue;
            }
            if (n == 0) {
                eof = true;  // the child is gone
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // nothing yet: wait
            logger().error("Reading the follow of %s failed: %s", filename_, std::string(std::strerror(errno)));
            co_return std::nullopt;
        }
        // Whatever is buffered is handed out even when it is short of a full chunk, so output
        // appears as soon as the pipe runs dry.
        if (!decoder_.empty()) {
            std::string chunk = decoder_.take(options_.chunk_chars, options_.max_chunk_bytes);
            chunk_given_ = true;
            // Disarmed only on this path, so the follow and its child stay alive for the next
            // call; every other return or throw finishes the follow.
            guard.armed = false;
            co_return RunInfoFileHandler::_escape(chunk);
        }
        if (eof) co_return std::nullopt;
        try {
            // With nothing buffered and the child still running, the loop waits until the pipe is
            // readable and then reads again.
            co_await io_->pipe.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            if (ended_) co_return std::nullopt;  // closed meanwhile
            throw;
        }
    }
}

}  // namespace zolto::log::commands::archive
