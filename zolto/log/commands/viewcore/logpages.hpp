// The one road of log pages: the run archive's and every file handler's
// `read_bytes`/`read_lines` come here, so a test archive serves exactly
// what the real archive does. A page whose bytes are in memory and within
// LOOP_READ_BYTES is read on the calling thread (the event loop) without
// waiting for the disk; any other page, or one that turns out to need the
// disk part-way, is read again whole on the shared worker pool. The page
// text has invalid UTF-8 replaced by U+FFFD (pages are cut at byte offsets,
// files may hold any bytes).
//
// Coroutines for the viewing half's event loop; extracting an archive
// first is the caller's part. `source` says where the descriptor comes
// from: the archive's cache of its extracted files, or (null) an open per
// read; the coroutines copy it before they first suspend. (A pointer, not
// a defaulted class parameter: g++ 12 frees such a coroutine argument twice.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "zolto/log/commands/viewcore/openfiles.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {

// See read_bytes_page.
boost::asio::awaitable<Value> read_bytes_async(std::string logfile, std::int64_t log_start = 0,
                                               std::int64_t log_size = -1, std::int64_t offset = 0,
                                               std::int64_t limit = 0, const FileSource* source = nullptr);
// See read_lines_page.
boost::asio::awaitable<Value> read_lines_async(std::string logfile, std::optional<std::int64_t> offset = std::nullopt,
                                               std::optional<std::int64_t> limit = std::nullopt,
                                               std::int64_t log_start = 0, std::int64_t log_size = -1,
                                               const FileSource* source = nullptr);

// The same pages at once, when they can be read without waiting for the
// disk; none when they cannot (then await the functions above). A failure
// that does not depend on waiting (a missing file, a bad window) throws.
std::optional<Value> read_bytes_now(const std::string& logfile, std::int64_t log_start, std::int64_t log_size,
                                    std::int64_t offset, std::int64_t limit, const FileSource& source = {});
std::optional<Value> read_lines_now(const std::string& logfile, std::optional<std::int64_t> offset,
                                    std::optional<std::int64_t> limit, std::int64_t log_start, std::int64_t log_size,
                                    const FileSource& source = {});

}  // namespace zolto::log::commands::viewcore
