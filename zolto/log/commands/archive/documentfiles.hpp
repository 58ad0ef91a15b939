// The files a run's results document is written to: the folder of the
// documents the server writes as files of its own (DocumentFiles), and the
// writing of a document into a file a slice at a time.
//
// Callers: the Archive (its document() and results cache, through
// archive.hpp, which includes this header) and tests that look at the
// folder's budget. DocumentFiles is thread-safe; write_json_slices is
// blocking and runs on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::archive {

class TempDir;

// The documents the server writes as files of its own (a run's document
// that does not fit whole in memory beside its run, without a result
// store), in one temporary folder of this process, removed at exit. Their
// total is kept within settings::DOCUMENT_FILES_BUDGET, the least recently
// used removed first; a reader holding one open still reads it whole. The
// newest file stays even alone over the budget: it is being sent.
// Thread-safe (archives are destroyed on several threads at once).
class DocumentFiles {
public:
    static DocumentFiles& shared();
    // A new path in the folder (made on first use; FileError when it
    // cannot be), for a document about to be written.
    std::filesystem::path new_path();
    // Records a file written at `path`; removes the least recently used
    // others while the total is over the budget.
    void add(const std::filesystem::path& path, std::int64_t bytes);
    // Marks it used now (sent again).
    void used(const std::filesystem::path& path);
    // Removes the file and its record (nothing when not recorded).
    void remove(const std::filesystem::path& path);
    std::int64_t bytes() const;
    std::size_t count() const;

private:
    DocumentFiles() = default;
    struct File {
        std::filesystem::path path;
        std::int64_t bytes;
    };
    mutable std::mutex mutex_;
    std::list<File> recent_;  // least recently used first
    std::int64_t total_ = 0;
    std::uint64_t made_ = 0;
    std::unique_ptr<TempDir> folder_;
};

// Bytes of a document written to a file per slice: big enough that the
// writes cost little, small enough to weigh nothing in memory.
inline constexpr std::size_t DOCUMENT_SLICE = std::size_t{1} << 20;

// Appends `json` to `out` with every non-ASCII character as a \u escape
// (surrogate pairs beyond the basic plane). The writer's output is valid
// UTF-8 and has non-ASCII bytes only inside strings, so a byte scan is
// enough. A character cut at the end of `json` (a slice's end) waits in
// `pending` for the next slice, unless `last`.
void append_ascii(std::string_view json, std::string& out, std::string& pending, bool last);

// Writes `document` as JSON into `fd` a slice at a time (ASCII, as the
// cache is, with `ascii`), so a big document takes a slice of memory, not
// its whole text; ends early (Abandoned) once no one waits for it.
void write_json_slices(int fd, const viewcore::Value& document, bool ascii, const std::string& shown);

}  // namespace zolto::log::commands::archive
