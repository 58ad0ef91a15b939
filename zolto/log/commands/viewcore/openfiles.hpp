// Open read-only descriptors for log pages, and a small cache of them.
//
// `open_file` opens a file for reading, either allowed to wait for the disk
// (worker pool) or never (the event loop: only a lookup the kernel can do
// from its caches, else WouldBlock). `OpenFileCache` keeps the descriptors
// of files that do not change while they are served (an archive's
// extracted members) across reads, least recently used dropped first, so
// a log page costs neither an open nor a close. The files' owner says when
// they change: `forget(group)` drops every descriptor opened under that
// group (the archive's working directory) before its content is removed,
// replaced or extracted again, and a descriptor opened while a `forget` ran
// is not kept, so a kept descriptor never shows content that was replaced.
//
// Thread-safe (one mutex): the loop reads through the cache, and so do the
// worker-pool reads it falls back to. A descriptor handed out stays open
// while its holder keeps it, whatever the cache drops meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolto::log::commands::viewcore {

// How long an open or a read may take: `disk` may wait for the disk (the
// worker pool); `never` takes only what is in memory (the event loop).
enum class Wait { disk, never };

// A `Wait::never` open or read that would have to wait for the disk, or a
// read too big for the loop: the caller does it again on the worker pool.
class WouldBlock : public std::exception {
public:
    const char* what() const noexcept override { return "the read would wait for the disk"; }
};

class OpenFile {
public:
    OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};
using OpenFilePtr = std::shared_ptr<const OpenFile>;

// Opens `path` read-only. A missing file throws FileNotFoundError, another
// failure FileError; with Wait::never a lookup that needs the disk (or a
// kernel without cached-only lookups) throws WouldBlock.
OpenFilePtr open_file(const std::string& path, Wait wait = Wait::disk);

// Opens `relative` below the directory open on `root_fd` without following
// any link and without leaving it ("." and ".." refused): openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, on a kernel without it, one
// component at a time with O_NOFOLLOW. Returns the descriptor, or -1 with
// errno set (ELOOP for a link on the way, EXDEV for a way out, EAGAIN for
// a Wait::never lookup that would need the disk). An empty `relative`
// opens the root itself. O_CLOEXEC is added to `flags`.
int open_beneath(int root_fd, std::string_view relative, int flags, Wait wait = Wait::disk);

namespace detail {
// Whether open_beneath tries openat2 (cleared at the first kernel without
// it); tests clear it to check the walk.
extern std::atomic<bool> have_openat2;
}  // namespace detail

// The part of `path` below the tree open at root.path() (after its "/"),
// or none when `path` does not lie below it, by its text.
std::optional<std::string_view> below(const OpenFile& root, std::string_view path);

// `path` opened read-only as open_file does, but below `root` (a directory
// open at root->path()) through open_beneath when the path lies below it.
// A link on the way below `root` throws FileNotFoundError, as for a file
// that is not there (see throw_beneath_error).
OpenFilePtr open_file_beneath(const OpenFile& root, const std::string& path, Wait wait = Wait::disk);

// Throws the error of an open_beneath that failed with `err` for `path`.
// Links below a tree are never followed, so to a reader a link (ELOOP) is
// a file or folder that is not there: FileNotFoundError, not a failure of
// the server.
[[noreturn]] void throw_beneath_error(int err, const std::string& path);

class OpenFileCache {
public:
    explicit OpenFileCache(std::size_t capacity) : capacity_(capacity) {}
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The kept descriptor of `path`, else a new one (see open_file; below
    // `root` when given, see open_file_beneath), kept under `group` unless
    // the capacity is 0 or a `forget` ran meanwhile.
    OpenFilePtr open(const std::string& path, const std::string& group, Wait wait = Wait::disk,
                     const OpenFile* root = nullptr);
    // Drops every descriptor kept under `group`.
    void forget(const std::string& group);
    std::size_t size() const;
    // Whether a descriptor of `path` is kept.
    bool contains(const std::string& path) const;

private:
    struct Entry {
        std::string path;
        std::string group;
        OpenFilePtr file;
    };
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::uint64_t epoch_ = 0;  // raised by every forget
    std::list<Entry> lru_;     // least recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> by_path_;
};

// The process's cache of extracted files' descriptors, as large as
// settings::OPEN_FILE_CACHE says at its first use (at most a thirty-second
// of the descriptor limit).
OpenFileCache& open_file_cache();

// Where a page read gets its descriptor: from `cache` under `group`, or
// (no cache) opened for the one read; below `root` when set (a tree whose
// links are never followed).
struct FileSource {
    OpenFileCache* cache = nullptr;
    std::string group;
    OpenFilePtr root;
    // Paths below `root` (normalised, relative to it) that are the tree
    // owner's own files rather than its content: opened as not there
    // (FileNotFoundError), and left out of listings below the root.
    bool (*hides)(std::string_view relative) = nullptr;

    OpenFilePtr open(const std::string& path, Wait wait) const;
    bool hidden(std::string_view relative) const { return hides && hides(relative); }
};

}  // namespace zolto::log::commands::viewcore
