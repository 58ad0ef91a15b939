#include "zolto/log/commands/viewcore/logread.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::viewcore {

namespace {

constexpr size_t kChunk = 1 << 20;
// A loop read never takes more than its budget; it starts small.
constexpr size_t kLoopChunk = 64 << 10;

ssize_t system_pread(int fd, char* buf, size_t n, off_t pos, int flags) {
    iovec iov{buf, n};
    return ::preadv2(fd, &iov, 1, pos, flags);
}

std::atomic<detail::PositionedRead> positioned_read{&system_pread};

// One positioned read; 0 at the end of the file. Wait::never takes only
// what is in memory: a read that would wait for the disk (or a file system
// without such reads) throws WouldBlock.
size_t read_some(int fd, const std::string& path, char* buf, size_t n, std::int64_t pos, Wait wait) {
    const int flags = wait == Wait::never ? RWF_NOWAIT : 0;
    for (;;) {
        ssize_t got = positioned_read.load(std::memory_order_relaxed)(fd, buf, n, static_cast<off_t>(pos), flags);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        if (wait == Wait::never && (errno == EAGAIN || errno == EOPNOTSUPP)) throw WouldBlock();
        throw_file_error(errno, path);
    }
}

// `n` bytes from `pos`, fewer at the end of the file.
std::string read_at(int fd, const std::string& path, std::int64_t pos, std::int64_t n, Wait wait = Wait::disk) {
    if (wait == Wait::never && n > LOOP_READ_BYTES) throw WouldBlock();
    std::string out;
    if (n <= 0) return out;
    // Read into the answer's own text; a short read is followed by another
    // (a loop read then needs the rest in memory too), up to the end.
    out.resize(static_cast<size_t>(std::min<std::int64_t>(n, 64 << 20)));
    size_t have = 0;
    while (static_cast<std::int64_t>(have) < n) {
        if (have == out.size()) out.resize(static_cast<size_t>(std::min<std::int64_t>(n, 2 * static_cast<std::int64_t>(out.size()))));
        size_t got = read_some(fd, path, out.data() + have, out.size() - have, pos + static_cast<std::int64_t>(have), wait);
        if (got == 0) break;
        have += got;
    }
    out.resize(have);
    return out;
}

std::int64_t page_bound() { return std::max<std::int64_t>(settings::MAX_PAGE_BYTES, 1); }

[[noreturn]] void page_too_large(std::string_view what, std::int64_t bound) {
    throw ValueError(std::string(what) + " exceeds the bound of " + std::to_string(bound) +
                     " bytes for one log page; ask for a smaller page");
}

}  // namespace

void detail::set_positioned_read(PositionedRead read) {
    positioned_read.store(read ? read : &system_pread, std::memory_order_relaxed);
}

Value log_page(Value count, Value file_content) {
    Map m;
    m.set("count", std::move(count));
    m.set("file_content", std::move(file_content));
    return Value(std::move(m));
}

// ---------------------------------------------------------------- lines

// Opened before the position is checked: a missing file is reported as
// such whatever the window.
WindowLineReader::WindowLineReader(const std::string& path, std::int64_t log_start, std::int64_t log_size)
    : WindowLineReader(open_file(path), log_start, log_size) {}

WindowLineReader::WindowLineReader(OpenFilePtr file, std::int64_t log_start, std::int64_t log_size, Wait wait)
    : file_(std::move(file)),
      wait_(wait),
      file_pos_(log_start),
      log_size_(log_size),
      max_line_(page_bound()),
      buf_(wait == Wait::never ? kLoopChunk : kChunk) {
    if (log_start < 0) throw ValueError("negative seek position " + std::to_string(log_start));
    line_offset_ = log_start;
}

WindowLineReader::~WindowLineReader() = default;

bool WindowLineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    if (wait_ == Wait::never && read_ >= LOOP_READ_BYTES) throw WouldBlock();
    size_t want = buf_.size() - end_;
    if (wait_ == Wait::never) want = std::min(want, static_cast<size_t>(LOOP_READ_BYTES - read_));
    const size_t got = read_some(file_->fd(), file_->path(), buf_.data() + end_, want, file_pos_, wait_);
    if (got == 0) {
        eof_ = true;
        return false;
    }
    end_ += got;
    file_pos_ += static_cast<std::int64_t>(got);
    read_ += static_cast<std::int64_t>(got);
    return true;
}

bool WindowLineReader::next(std::string_view& line) {
    if (log_size_ > 0 && consumed_ > log_size_) return false;
    size_t scanned = begin_;
    for (;;) {
        const char* base = buf_.data();
        const void* nl = std::memchr(base + scanned, '\n', end_ - scanned);
        if (nl) {
            size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
            line = std::string_view(base + begin_, stop - begin_);
            break;
        }
        size_t have = end_ - begin_;
        if (static_cast<std::int64_t>(have) > max_line_) page_too_large("a line of " + file_->path(), max_line_);
        if (!fill()) {
            if (end_ == begin_) return false;
            line = std::string_view(buf_.data() + begin_, end_ - begin_);
            break;
        }
        scanned = begin_ + have;
    }
    if (static_cast<std::int64_t>(line.size()) > max_line_) page_too_large("a line of " + file_->path(), max_line_);
    line_offset_ = file_pos_ - static_cast<std::int64_t>(end_ - begin_);
    begin_ += line.size();
    consumed_ += static_cast<std::int64_t>(line.size());
    return true;
}

std::int64_t WindowLineReader::skip_rest() {
    std::int64_t n = 0;
    if (log_size_ > 0) {
        std::string_view line;
        while (next(line)) ++n;
        return n;
    }
    // To the end of the file: count line ends chunk by chunk.
    for (;;) {
        const char* p = buf_.data() + begin_;
        const char* e = buf_.data() + end_;
        while (p < e) {
            const void* nl = std::memchr(p, '\n', static_cast<size_t>(e - p));
            if (!nl) break;
            ++n;
            p = static_cast<const char*>(nl) + 1;
        }
        bool partial = p < e;
        begin_ = end_ = 0;
        if (!fill()) return n + (partial ? 1 : 0);
        // A partial line continues in the next chunk; it is counted at its LF.
    }
}

// ---------------------------------------------------------------- pages

Value read_bytes_page(const std::string& path, std::int64_t log_start, std::int64_t log_size, std::int64_t offset,
                      std::int64_t limit) {
    // Opened first: a missing file fails whatever the window.
    return read_bytes_page(*open_file(path), log_start, log_size, offset, limit);
}

Value read_bytes_page(const OpenFile& file, std::int64_t log_start, std::int64_t log_size, std::int64_t offset,
                      std::int64_t limit, Wait wait) {
    const std::string& path = file.path();
    if (log_start < 0) throw ValueError("negative seek position " + std::to_string(log_start));
    std::int64_t window = log_size;
    if (window <= 0) {
        struct stat st{};
        if (::fstat(file.fd(), &st) != 0) throw_file_error(errno, path);
        window = std::max<std::int64_t>(static_cast<std::int64_t>(st.st_size) - log_start, 0);
    }
    // The asked bytes [offset, offset + limit) of the window, clipped to it:
    // a page never reaches before the window's start or past its end.
    std::int64_t from = 0, to = window;
    if (offset != 0 || limit != 0) {
        from = std::clamp<std::int64_t>(offset, 0, window);
        to = limit < 0 ? window : std::clamp<std::int64_t>(saturating_add(offset, limit), from, window);
    }
    if (to - from > page_bound()) page_too_large("a page of " + std::to_string(to - from) + " bytes", page_bound());
    return log_page(window, read_at(file.fd(), path, log_start + from, to - from, wait));
}

Value read_lines_page(const std::string& path, std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                      std::int64_t log_start, std::int64_t log_size) {
    return read_lines_page(open_file(path), offset, limit, log_start, log_size);
}

Value read_lines_page(OpenFilePtr file, std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                      std::int64_t log_start, std::int64_t log_size, Wait wait) {
    const std::string path = file->path();
    WindowLineReader reader(file, log_start, log_size, wait);
    std::string_view line;
    std::int64_t n = 0;
    if (offset.has_value() != limit.has_value()) {
        // Refused once the window is read, so a file that cannot be read
        // reports that first.
        reader.skip_rest();
        throw TypeError("offset and limit must be given together");
    }
    if (!offset) {
        std::string all;
        while (reader.next(line)) {
            all.append(line);
            if (static_cast<std::int64_t>(all.size()) > page_bound()) page_too_large("the lines of " + path, page_bound());
            ++n;
        }
        return log_page(n, std::move(all));
    }
    const std::int64_t start = *offset;
    const std::int64_t stop = saturating_add(start, *limit);
    if (start < 0) {
        // The page lies among the last -start lines: keep where they are,
        // read their bytes once at the end.
        const auto keep = static_cast<std::uint64_t>(-(start + 1)) + 1;
        std::vector<std::pair<std::int64_t, std::int64_t>> ring;  // offset, length
        size_t head = 0;
        while (reader.next(line)) {
            std::pair<std::int64_t, std::int64_t> at{reader.line_offset(), static_cast<std::int64_t>(line.size())};
            if (ring.size() < keep) {
                ring.push_back(at);
            } else {
                ring[head] = at;
                head = (head + 1) % ring.size();
            }
            ++n;
        }
        auto [b, e] = slice_bounds(static_cast<size_t>(n), start, stop);
        if (b == e) return log_page(n, std::string());
        const size_t first_kept = static_cast<size_t>(n) - ring.size();
        auto slot = [&](size_t abs) { return ring[(head + (abs - first_kept)) % ring.size()]; };
        auto first = slot(b);
        auto last = slot(e - 1);
        const std::int64_t bytes = last.first + last.second - first.first;
        if (bytes > page_bound()) page_too_large("the lines of " + path, page_bound());
        return log_page(n, read_at(file->fd(), path, first.first, bytes, wait));
    }
    // From `start` on, up to `stop` when that is not counted from the end.
    std::string kept;
    std::vector<size_t> ends;
    while (reader.next(line)) {
        if (n >= start && (stop < 0 || n < stop)) {
            kept.append(line);
            if (static_cast<std::int64_t>(kept.size()) > page_bound()) page_too_large("the lines of " + path, page_bound());
            ends.push_back(kept.size());
        }
        ++n;
        if (stop >= 0 && n >= stop) {
            n += reader.skip_rest();
            break;
        }
    }
    auto [b, e] = slice_bounds(static_cast<size_t>(n), start, stop);
    if (b == e) return log_page(n, std::string());
    const auto first_kept = static_cast<size_t>(start);
    size_t from = b == first_kept ? 0 : ends[b - first_kept - 1];
    size_t to = ends[e - first_kept - 1];
    return log_page(n, kept.substr(from, to - from));
}

}  // namespace zolto::log::commands::viewcore
