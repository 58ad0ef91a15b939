// The one road of log pages: the run archive's and every file handler's
// `read_bytes`/`read_lines` come here, so a test archive serves exactly
// what the real archive does. Reads run on the shared worker pool through
// logread.hpp's window readers; the page text has invalid UTF-8 replaced
// by U+FFFD (pages are cut at byte offsets, files may hold any bytes).
//
// Coroutines for the viewing half's event loop; extracting an archive
// first is the caller's part.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {

// See read_bytes_page.
boost::asio::awaitable<Value> read_bytes_async(std::string logfile, std::int64_t log_start = 0,
                                               std::int64_t log_size = -1, std::int64_t offset = 0,
                                               std::int64_t limit = 0);
// See read_lines_page.
boost::asio::awaitable<Value> read_lines_async(std::string logfile, std::optional<std::int64_t> offset = std::nullopt,
                                               std::optional<std::int64_t> limit = std::nullopt,
                                               std::int64_t log_start = 0, std::int64_t log_size = -1);

}  // namespace zolto::log::commands::viewcore
