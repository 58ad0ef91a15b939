// Read-only access to everything below one directory: a flat listing of the
// tree, a whole file with a guessed content type, and log windows read page
// by page in bytes or in lines. The base of the run archive (which extracts
// itself before each operation) and of the run-info directory handler.
//
// Names that callers give for things below the directory (`folder`,
// `filename`) go through `confined_path`, the one confinement rule of the
// archive side; `read_bytes`/`read_lines` take a path the caller built.
//
// The operations are coroutines on the viewing half's event loop: listings
// walk the tree on the shared worker pool; file pages are read on the loop
// when their bytes are in memory, else on the worker pool (viewcore's
// logpages.hpp). The handler keeps no state but its directory; concurrent
// calls are independent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolto/log/commands/viewcore/openfiles.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::archive {

using viewcore::List;
using viewcore::Value;

// Path patterns whose entries a listing hides (matched from the right,
// component by component, shell wildcards within a component). Read by
// every listing.
extern std::vector<std::string> IGNORE_FILES;

// A task log's file name is this and the task's id (TaskLog.Task-1).
inline constexpr std::string_view TASK_LOG_PREFIX = "TaskLog.";

// `dir` joined with a caller-given name, when the name normalised lexically
// (no disk access) stays inside `dir`; an absolute name stands for itself
// and is accepted only when it lies inside the absolute form of `dir`.
std::optional<std::filesystem::path> confine_name(const std::filesystem::path& dir, std::string_view name);
// The same, throwing ValueError for a refused name.
std::filesystem::path confined_path(const std::filesystem::path& dir, std::string_view name);

class FileHandler {
public:
    explicit FileHandler(std::filesystem::path _dir);
    virtual ~FileHandler();
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // The directory, as given.
    virtual const std::filesystem::path& dir() const { return dir_; }

    // Pre-order list of FileTreeEntry maps {file_name, file_size, is_dir,
    // id, parent_id, item_path} of `folder` (relative to the directory;
    // none or empty for the directory itself) and everything below it.
    // `_depth` and `_parent_id` number the entries of the listed folder.
    // Entries whose path would pass the platform's path limit are left out
    // with a warning (nothing could open them). Below a root (`files_`,
    // the run archive's tree) folders are opened beneath it and links are
    // left out, as reads there never follow one.
    virtual boost::asio::awaitable<List> listdir(std::optional<std::string> folder = std::nullopt,
                                                 std::int64_t _depth = 0, Value _parent_id = Value(0));

    // FileRecord {file_name, file_content, content_type} of a text-like
    // file (content as one text, or its lines when `read_lines`), or the
    // refusal {filename, file_content: "Could not read file."} for other
    // types, unopened. A task log (TASK_LOG_PREFIX) is text, "text/plain",
    // whatever its name's suffix.
    virtual boost::asio::awaitable<Value> read_file(std::string filename, bool read_lines = false);

    // The size of the regular file `filename` (relative to the directory,
    // as read_file takes it) as a read would find it: below a root no link
    // is followed and the owner's own files are not there. None when a read
    // would find no such file. Stats on the caller's thread.
    std::optional<std::int64_t> file_size(std::string_view filename) const;

    // LogPage {count, file_content} of a byte window of `logfile`.
    virtual boost::asio::awaitable<Value> read_bytes(std::string logfile, std::int64_t log_start = 0,
                                                     std::int64_t log_size = -1, std::int64_t offset = 0,
                                                     std::int64_t limit = 0);

    // LogPage {count, file_content} of a window's lines of `logfile`; both
    // `offset` and `limit`, or neither.
    virtual boost::asio::awaitable<Value> read_lines(std::string logfile,
                                                     std::optional<std::int64_t> offset = std::nullopt,
                                                     std::optional<std::int64_t> limit = std::nullopt,
                                                     std::int64_t log_start = 0, std::int64_t log_size = -1);

protected:
    // The directory every operation reads below.
    std::filesystem::path dir_;
    // Where page reads get their descriptors: opened for each read here;
    // the run archive keeps those of its extracted files, opened below its
    // tree without following links.
    viewcore::FileSource files_;
};

}  // namespace zolto::log::commands::archive
