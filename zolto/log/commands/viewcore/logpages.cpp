/*
 * Reads one page of a log file, either by byte range or by lines, and returns it as a Value whose
 * "file_content" has any invalid UTF-8 replaced. The _now functions open and read with Wait::never
 * and answer nullopt when either step throws WouldBlock. The async functions try that path first
 * and return at once when it succeeds. Otherwise they reopen the file with Wait::disk inside a
 * callable handed to run_blocking.
 */
#include "zolto/log/commands/viewcore/logpages.hpp"

#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"

namespace zolto::log::commands::viewcore {

namespace {

// Pages are cut at byte offsets, so the text may end inside a UTF-8 sequence. Only "file_content"
// is rewritten; the page's other fields pass through unchanged.
Value repaired(Value page) {
    Value& content = page.at("file_content");
    content = Value(repair_utf8(content.as_string()));
    return page;
}

}  // namespace

std::optional<Value> read_bytes_now(const std::string& logfile, std::int64_t log_start, std::int64_t log_size,
                                    std::int64_t offset, std::int64_t limit, const FileSource& source) {
    // A WouldBlock from either the open or the page read means the answer needs waiting. nullopt
    // tells the caller to take the slow path.
    try {
        OpenFilePtr file = source.open(logfile, Wait::never);
        return repaired(read_bytes_page(*file, log_start, log_size, offset, limit, Wait::never));
    } catch (const WouldBlock&) {
        return std::nullopt;
    }
}

std::optional<Value> read_lines_now(const std::string& logfile, std::optional<std::int64_t> offset,
                                    std::optional<std::int64_t> limit, std::int64_t log_start, std::int64_t log_size,
                                    const FileSource& source) {
    try {
        OpenFilePtr file = source.open(logfile, Wait::never);
        return repaired(read_lines_page(std::move(file), offset, limit, log_start, log_size, Wait::never));
    } catch (const WouldBlock&) {
        return std::nullopt;
    }
}

boost::asio::awaitable<Value> read_bytes_async(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                               std::int64_t offset, std::int64_t limit, const FileSource* files) {
    // A null `files` means the default FileSource. A copy is taken either way so the later
    // callable can own it.
    FileSource source = files ? *files : FileSource{};
    if (auto page = read_bytes_now(logfile, log_start, log_size, offset, limit, source)) co_return std::move(*page);
    // Everything is captured by value, so the callable depends on nothing in this frame.
    // read_bytes_now took logfile by const reference, so it is still whole to move here.
    auto read = [logfile = std::move(logfile), log_start, log_size, offset, limit, source = std::move(source)] {
        return repaired(read_bytes_page(*source.open(logfile, Wait::disk), log_start, log_size, offset, limit));
    };
    co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<Value> read_lines_async(std::string logfile, std::optional<std::int64_t> offset,
                                               std::optional<std::int64_t> limit, std::int64_t log_start,
                                               std::int64_t log_size, const FileSource* files) {
    FileSource source = files ? *files : FileSource{};
    // Same fast path as read_bytes_async: no blocking work is queued when the page is already at
    // hand.
    if (auto page = read_lines_now(logfile, offset, limit, log_start, log_size, source)) co_return std::move(*page);
    auto read = [logfile = std::move(logfile), offset, limit, log_start, log_size, source = std::move(source)] {
        return repaired(read_lines_page(source.open(logfile, Wait::disk), offset, limit, log_start, log_size));
    };
    co_return co_await run_blocking(std::move(read));
}

}  // namespace zolto::log::commands::viewcore
