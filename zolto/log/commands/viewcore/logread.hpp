// Reading a log file's byte window: the algorithms behind the run archive's
// `read_bytes` and `read_lines`, shared by every archive implementation and
// by the device-execution scan. With Wait::disk they block, and callers run
// them on the worker pool; with Wait::never they read only what is in memory
// (preadv2 with RWF_NOWAIT), at most LOOP_READ_BYTES, and throw WouldBlock
// otherwise, so the event loop can try a page before handing it to the
// pool. Calls may run on any thread; a descriptor may serve many at once.
//
// Log files have LF as the only line end; CR stays in the text and every
// line keeps its LF. Text is returned as the file's bytes (a page may be
// cut inside a UTF-8 sequence; logpages.hpp repairs that for callers).
//
// No page, and no single line, may hold more than settings::MAX_PAGE_BYTES
// bytes: past that a read throws ValueError rather than growing without
// bound (a log with one multi-gigabyte line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "zolto/log/commands/viewcore/openfiles.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {

// The most a Wait::never read takes from the file before it gives up
// (WouldBlock): a bigger page is read, and written out, on the worker pool.
inline constexpr std::int64_t LOOP_READ_BYTES = std::int64_t{256} << 10;

namespace detail {
// The positioned read under every page: preadv2 with `flags` (RWF_NOWAIT
// for Wait::never). Tests put in their own to make reads that would wait;
// null puts the system's back.
using PositionedRead = ssize_t (*)(int fd, char* buf, size_t n, off_t pos, int flags);
void set_positioned_read(PositionedRead read);
}  // namespace detail

// Pulls the whole lines of a window: from byte `log_start`, to the end of
// the file when `log_size` <= 0, else line after line until more than
// `log_size` bytes have been read (the line during which the count passes
// `log_size` is the last one, so a window ending exactly at a line end also
// yields the next line). A missing file throws FileNotFoundError, another
// failure FileError.
class WindowLineReader {
public:
    WindowLineReader(const std::string& path, std::int64_t log_start, std::int64_t log_size);
    WindowLineReader(OpenFilePtr file, std::int64_t log_start, std::int64_t log_size, Wait wait = Wait::disk);
    ~WindowLineReader();
    WindowLineReader(const WindowLineReader&) = delete;
    WindowLineReader& operator=(const WindowLineReader&) = delete;

    // The next line with its LF (the last line of the file may lack one);
    // valid until the next call. False when the window is done.
    bool next(std::string_view& line);
    // Byte offset in the file of the line `next` returned last.
    std::int64_t line_offset() const { return line_offset_; }
    // Counts the remaining lines of the window without handing them out.
    std::int64_t skip_rest();

private:
    bool fill();

    OpenFilePtr file_;
    Wait wait_;
    std::int64_t file_pos_;
    std::int64_t read_ = 0;  // bytes taken from the file
    std::int64_t log_size_;
    std::int64_t consumed_ = 0;
    std::int64_t line_offset_ = 0;
    std::int64_t max_line_;
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
};

// Log page {count, file_content} of a byte window: `count` is the window's
// size (`log_size`, or from `log_start` to the end of the file when
// `log_size` <= 0); the content is the window's bytes [offset, offset +
// limit) clipped to the window: the whole window when both are 0, nothing
// for `limit` 0 otherwise, to the window's end for a negative `limit`, from
// the window's start for a negative `offset`; empty when `offset` is at or
// past the end. A missing file throws FileNotFoundError whatever the window.
Value read_bytes_page(const std::string& path, std::int64_t log_start = 0, std::int64_t log_size = -1,
                      std::int64_t offset = 0, std::int64_t limit = 0);
Value read_bytes_page(const OpenFile& file, std::int64_t log_start, std::int64_t log_size, std::int64_t offset,
                      std::int64_t limit, Wait wait = Wait::disk);

// Log page {count, file_content} of a window's lines: `count` is the
// number of lines of the window; the content is all lines when `offset` and
// `limit` are both none, else lines [offset, offset + limit) with negative
// indexes counting from the end. Giving only one of them throws TypeError
// once the window has been read (a file that cannot be read fails first).
// Keeps only the lines the page can need, so a page of a huge window costs
// one pass and little memory.
Value read_lines_page(const std::string& path, std::optional<std::int64_t> offset = std::nullopt,
                      std::optional<std::int64_t> limit = std::nullopt, std::int64_t log_start = 0,
                      std::int64_t log_size = -1);
Value read_lines_page(OpenFilePtr file, std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                      std::int64_t log_start, std::int64_t log_size, Wait wait = Wait::disk);

// Makes a log page map.
Value log_page(Value count, Value file_content);

}  // namespace zolto::log::commands::viewcore
