// The run-info directory of a job that is still running: its files listed
// and read like any directory (FileHandler), the path of its reporter
// socket, where to start showing a growing file, and the live follow of
// that file through one `tail` child process.
//
// Callers: the live view, one handler per run-info directory, on the
// viewing half's event loop. `get_tail_start` scans on the worker pool; a
// follow runs on the loop thread that first asks it for a chunk and must
// then be used from that thread only. Names that viewers give go through
// the directory's confinement rule (`confined_path`): a refused name
// throws ValueError before any file is opened or child started.
//
// A follow owns its child and the read end of the child's output. Closing
// it, destroying it or cancelling the coroutine waiting on it ends the
// child (SIGTERM, then SIGKILL after a grace) and reaps it, every time,
// without waiting: a task on the follow's loop collects the child (or, if
// that loop goes first, its destruction does). The child also
// ends by itself when this process is gone (`tail --pid`), and inherits no
// descriptor but 0-2.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zolto/log/commands/archive/filehandler.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::archive {

using viewcore::Value;

// Replacement pairs applied to every chunk of a follow, in order. The one
// pair maps "\n" to itself: chunks pass through unchanged.
extern const std::vector<std::pair<std::string, std::string>> ESCAPE_STD;

// Pace and size of a follow's chunks.
struct FollowOptions {
    // A chunk stops after the line with which its text passes this many
    // characters (that line included).
    std::size_t chunk_chars = 1024;
    // Hard cap on one chunk in bytes, for a line that never ends.
    std::size_t max_chunk_bytes = 256 * 1024;
    // Least time between two chunks, counted from the request of the next.
    std::chrono::milliseconds pacing{250};
    // Wait after starting the child, before the first read.
    std::chrono::milliseconds start_delay{100};
    // Program run as the child, looked up on PATH.
    std::string tail_program = "tail";
    // How long an ended follow's child has after SIGTERM before SIGKILL.
    std::chrono::milliseconds kill_grace{200};
};

// Children of ended follows that were signalled and are not collected yet
// (all follows of the process): a stop waits until none is left.
std::size_t tail_children_ending();

namespace detail {

// Turns the raw bytes of a child's output into text chunks: CR LF and a lone
// CR become LF, invalid UTF-8 becomes U+FFFD, and a CR or a UTF-8 sequence
// cut at the end of the bytes fed so far waits for the next feed. Pure; the
// follow feeds it what it reads.
class ChunkDecoder {
public:
    void feed(std::string_view bytes);
    // True when the decoded text holds a whole chunk: a line end after the
    // character limit was passed, or `max_bytes` of text.
    bool has_full_chunk(std::size_t chunk_chars, std::size_t max_bytes) const;
    bool empty() const { return text_.size() == taken_; }
    // The next chunk: whole lines until their characters pass `chunk_chars`
    // (the crossing line included), text without a line end yet counting as
    // a line; at most `max_bytes` bytes, cut at a character boundary.
    std::string take(std::size_t chunk_chars, std::size_t max_bytes);

private:
    std::string text_;     // decoded, from `taken_` on still to deliver
    std::size_t taken_ = 0;
    std::string pending_;  // raw bytes held back: a final CR, a cut sequence
};

}  // namespace detail

class TailFollow;

class RunInfoFileHandler : public FileHandler {
public:
    explicit RunInfoFileHandler(std::filesystem::path runinfo_dir, FollowOptions follow_options = {});
    ~RunInfoFileHandler() override;

    // `dir` joined with "reporter.sock", relative when `dir` is.
    std::string socketpath;

    // `stdinput` with ESCAPE_STD applied.
    static std::string _escape(std::string_view stdinput);

    // TailStart {start_line, start_bytes, section_start_bytes}: the index of
    // the first of the window's last `line_offset` + 1 lines (the window
    // runs from `start_bytes` to the end of the file; LF ends a line, CR is
    // text, a last line without LF counts), the byte offset where it starts,
    // and `start_bytes` as given. A window without a line (a new, empty
    // file; a section that has just started: `start_bytes` at the end)
    // starts at its own start. Throws ValueError for a refused name, a
    // negative offset or one beyond the end of the file,
    // FileNotFoundError / FileError when the file cannot be read.
    boost::asio::awaitable<Value> get_tail_start(std::string filename, std::int64_t start_bytes = 0,
                                                 std::int64_t line_offset = 20);

    // A follow of `filename` from byte `start_bytes` - 1 (`tail -c +N`
    // counts from 1; 0 means the first byte). Does nothing until its first
    // `next`, which checks the name and starts the child.
    std::unique_ptr<TailFollow> tailing_file(std::string filename, std::int64_t start_bytes = 0);

    const FollowOptions& follow_options() const { return follow_options_; }

private:
    FollowOptions follow_options_;
};

// One live follow: an asynchronous sequence of text chunks.
class TailFollow {
public:
    TailFollow(std::filesystem::path dir, std::string filename, std::int64_t start_bytes, FollowOptions options);
    ~TailFollow();  // ends the child
    TailFollow(const TailFollow&) = delete;
    TailFollow& operator=(const TailFollow&) = delete;

    // The next chunk, or none once the follow has ended (the child exited,
    // a read failed, or `close` was called, also while this call waited).
    // The first call checks the name and starts the child; its failures are
    // thrown from there. Nothing to read yet is a wait, not an end; a read
    // failure is logged at error level and ends the follow. Cancelling the
    // awaiting coroutine ends the follow too.
    boost::asio::awaitable<std::optional<std::string>> next();

    // Ends the follow and its child now. Safe while a `next` is waiting; that
    // call then returns none.
    void close();

    bool ended() const { return ended_; }
    // The child's process id while it runs, else 0.
    int child_pid() const { return pid_; }

private:
    struct Io;
    void start(const boost::asio::any_io_executor& ex);
    void end_child();
    void finish();  // close() and drop the loop's objects

    std::filesystem::path dir_;
    std::string filename_;
    std::int64_t start_bytes_;
    FollowOptions options_;
    bool started_ = false;
    bool ended_ = false;
    bool chunk_given_ = false;
    int pid_ = 0;
    std::unique_ptr<Io> io_;
    detail::ChunkDecoder decoder_;
};

}  // namespace zolto::log::commands::archive
