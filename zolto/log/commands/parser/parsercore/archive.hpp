// The run archive as the parser core sees it: the few members of a run
// archive object that parsers and log sections use. The real archive
// implements it; tests use a stand-in over a plain directory.
//
// All members are used on the event loop. `read_bytes` and `read_lines`
// extract the archive first (extract_archive does nothing once extracted),
// then read on the shared worker pool through viewcore's window readers;
// an implementation rarely needs to override them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zolto/log/commands/common/value.hpp"

namespace zolto::log::commands::parser::parsercore {

class BaseResultsParser;

class RunArchive {
public:
    virtual ~RunArchive() = default;

    // The working directory the members are extracted into.
    virtual const std::filesystem::path& dir() const = 0;
    // The zip file's path exactly as given.
    virtual const std::string& file() const = 0;
    // The parser that parsed the run, or null while none has.
    virtual BaseResultsParser* results() const = 0;
    // Extracts every member into dir() once; later calls do nothing.
    virtual boost::asio::awaitable<void> extract_archive() = 0;

    // Log page of a byte window (see read_bytes_page).
    virtual boost::asio::awaitable<Value> read_bytes(std::string logfile, std::int64_t log_start = 0,
                                                     std::int64_t log_size = -1, std::int64_t offset = 0,
                                                     std::int64_t limit = 0);
    // Log page of a window's lines (see read_lines_page).
    virtual boost::asio::awaitable<Value> read_lines(std::string logfile,
                                                     std::optional<std::int64_t> offset = std::nullopt,
                                                     std::optional<std::int64_t> limit = std::nullopt,
                                                     std::int64_t log_start = 0, std::int64_t log_size = -1);
};

}  // namespace zolto::log::commands::parser::parsercore
