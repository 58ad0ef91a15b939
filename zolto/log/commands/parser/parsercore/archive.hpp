// The run archive as the parser core sees it: the few members of a run
// archive object that parsers and log sections use. The real archive
// implements it; tests use a stand-in over a plain directory.
//
// All members are used on the event loop. `read_bytes` and `read_lines`
// extract the archive first (extract_archive does nothing once extracted),
// then read through viewcore's one road of log pages (logpages.hpp), the
// one the real archive reads through as well.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::parser::parsercore {

using viewcore::Value;

class BaseResultsParser;
struct RobotOutput;

class RunArchive {
public:
    RunArchive() = default;
    virtual ~RunArchive() = default;
    RunArchive(const RunArchive&) = delete;
    RunArchive& operator=(const RunArchive&) = delete;

    // The working directory the members are extracted into.
    virtual const std::filesystem::path& dir() const = 0;
    // The zip file's path exactly as given.
    virtual const std::string& file() const = 0;
    // The parser that parsed the run, or null while none has.
    virtual BaseResultsParser* results() const = 0;
    // Extracts every member into dir() once; later calls do nothing.
    virtual boost::asio::awaitable<void> extract_archive() = 0;
    // Changes whenever the files below dir() stop being the ones read so
    // far (the real archive's zip was replaced): what was derived from
    // them is read again.
    virtual std::uint64_t content_version() const { return 0; }

    // Log page of a byte window (see read_bytes_page in logread.hpp).
    virtual boost::asio::awaitable<Value> read_bytes(std::string logfile, std::int64_t log_start = 0,
                                                     std::int64_t log_size = -1, std::int64_t offset = 0,
                                                     std::int64_t limit = 0);
    // Log page of a window's lines (see read_lines_page).
    virtual boost::asio::awaitable<Value> read_lines(std::string logfile,
                                                     std::optional<std::int64_t> offset = std::nullopt,
                                                     std::optional<std::int64_t> limit = std::nullopt,
                                                     std::int64_t log_start = 0, std::int64_t log_size = -1);

    // The same pages at once, when the archive is extracted and the page
    // can be read without waiting for the disk; none when it must be
    // awaited through the calls above (this base never reads at once).
    // Failures that do not depend on waiting throw as above.
    virtual std::optional<Value> read_bytes_now(const std::string& logfile, std::int64_t log_start,
                                                std::int64_t log_size, std::int64_t offset, std::int64_t limit);
    virtual std::optional<Value> read_lines_now(const std::string& logfile, std::optional<std::int64_t> offset,
                                                std::optional<std::int64_t> limit, std::int64_t log_start,
                                                std::int64_t log_size);

    // The messages of output.xml in dir(), extracted and read on first use
    // and kept while content_version() stays: every section of a robot run,
    // and concurrent requests, share one parse. A failed read is not kept.
    boost::asio::awaitable<std::shared_ptr<const RobotOutput>> robot_output();

    // Expires when the archive is destroyed: sections and executions that
    // callers keep check it before they reach the archive.
    std::weak_ptr<const void> lifetime() const { return alive_; }

private:
    struct RobotCache;
    std::shared_ptr<RobotCache> robot_cache_;
    std::shared_ptr<const void> alive_ = std::make_shared<const int>(0);
};

// A reference to a run archive that tells when the archive is gone: the
// archive owns its parser and through it the sections, so they cannot own
// the archive in turn. Throws Error on use after the archive is destroyed.
class ArchiveRef {
public:
    explicit ArchiveRef(RunArchive& archive) : archive_(&archive), alive_(archive.lifetime()) {}
    RunArchive& get() const;

private:
    RunArchive* archive_;
    std::weak_ptr<const void> alive_;
};

}  // namespace zolto::log::commands::parser::parsercore
