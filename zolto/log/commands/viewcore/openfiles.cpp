/*
 * Opens read-only descriptors for log pages and keeps some of them. A plain open either waits for
 * the disk or uses openat2 with RESOLVE_CACHED so it never does. An open below a root uses openat2
 * with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a component-by-component walk. FileSource::open
 * chooses the route in order: a hidden path fails as ENOENT, then the cache is used if set, else a
 * beneath-open or a plain open. OpenFileCache holds descriptors in an LRU list indexed by path
 * under one mutex, and `forget` raises an epoch so an open already in flight is returned but not
 * kept.
 */
#include "zolto/log/commands/viewcore/openfiles.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/paths.hpp"

namespace zolto::log::commands::viewcore {

// The descriptor closes only when the last shared holder lets go, so the cache dropping an entry
// never closes it under a reader.
OpenFile::~OpenFile() { ::close(fd_); }

OpenFilePtr open_file(const std::string& path, Wait wait) {
    int fd;
    if (wait == Wait::never) {
        // A lookup that needs the disk fails with EAGAIN instead of waiting.
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        how.resolve = RESOLVE_CACHED;
        fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
        // ENOSYS, EINVAL and E2BIG mean openat2 or RESOLVE_CACHED is unavailable; like EAGAIN they
        // become WouldBlock so the caller retries with Wait::disk instead of failing. Other errors
        // fall through to throw_file_error.
        if (fd < 0 && (errno == EAGAIN || errno == ENOSYS || errno == EINVAL || errno == E2BIG)) throw WouldBlock();
    } else {
        do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) throw_file_error(errno, path);
    return std::make_shared<const OpenFile>(fd, path);
}

std::atomic<bool> detail::have_openat2{true};

namespace {

// Each directory is opened with O_PATH from the previous one, and at most one intermediate
// descriptor is held; root_fd is never closed. For "a//b/c.log" the parts are "a", "" (skipped),
// "b", then "c.log" with the caller's flags.
int open_components(int root_fd, std::string_view relative, int flags, Wait wait) {
    // The walk cannot tell whether a lookup would wait for the disk.
    if (wait == Wait::never) {
        errno = EAGAIN;
        return -1;
    }
    int dir = root_fd;
    int held = -1;
    auto close_held = [&held] {
        if (held >= 0) ::close(held);
        held = -1;
    };
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', pos);
        const std::string part(relative.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        // EXDEV is the error openat2 gives for a way out of the tree, so both paths report it
        // alike.
        if (part == "." || part == "..") {
            close_held();
            errno = EXDEV;
            return -1;
        }
        if (slash == std::string_view::npos) {
            const int fd = ::openat(dir, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
            // Saved before fstatat, which may overwrite errno.
            int err = errno;
            // A link opened for a folder (O_PATH takes the link itself) is told as openat2 tells it.
            struct stat st{};
            if (fd < 0 && err == ENOTDIR && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                err = ELOOP;
            // The final descriptor does not need its parent directory to stay open.
            close_held();
            errno = err;
            return fd;
        }
        pos = slash + 1;
        if (part.empty()) continue;
        const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        // A link on the way is told as openat2 tells it.
        struct stat st{};
        if (next < 0 && err == ENOTDIR && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        close_held();
        if (next < 0) {
            errno = err;
            return -1;
        }
        // The new directory is both the base of the next lookup and the descriptor to close after
        // it.
        held = dir = next;
    }
}

}  // namespace

int open_beneath(int root_fd, std::string_view relative, int flags, Wait wait) {
    if (relative.empty()) relative = ".";
    if (detail::have_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | (wait == Wait::never ? RESOLVE_CACHED : 0);
        const std::string name(relative);
        int fd;
        do fd = static_cast<int>(::syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how));
        while (fd < 0 && errno == EINTR);
        // Only a missing openat2 (ENOSYS, E2BIG), or EINVAL for a Wait::never open, falls through;
        // EINVAL with Wait::disk is returned as a real error.
        if (fd >= 0 || (errno != ENOSYS && errno != E2BIG && !(errno == EINVAL && wait == Wait::never))) return fd;
        // Without cached-only lookups: the caller reads on the pool instead.
        if (errno == EINVAL) {
            errno = EAGAIN;
            return -1;
        }
        // Cleared for the whole process: later calls go straight to the walk.
        detail::have_openat2.store(false, std::memory_order_relaxed);
    }
    // The walk would refuse "." as EXDEV, so the root itself is opened here.
    if (relative == ".") return ::openat(root_fd, ".", flags | O_CLOEXEC);
    return open_components(root_fd, relative, flags, wait);
}

std::optional<std::string_view> below(const OpenFile& root, std::string_view path) {
    const std::string& top = root.path();
    // The test is by text: with root "/a/b", "/a/b/x" gives "x", while "/a/bc/x" and "/a/b" itself
    // give none.
    if (path.size() <= top.size() || path.compare(0, top.size(), top) != 0 || path[top.size()] != '/')
        return std::nullopt;
    return path.substr(top.size() + 1);
}

OpenFilePtr open_file_beneath(const OpenFile& root, const std::string& path, Wait wait) {
    const std::optional<std::string_view> relative = below(root, path);
    // A path outside the tree is no part of it: opened as given.
    if (!relative) return open_file(path, wait);
    const int fd = open_beneath(root.fd(), *relative, O_RDONLY, wait);
    // With Wait::disk an EAGAIN is reported as a file error instead.
    if (fd < 0 && wait == Wait::never && errno == EAGAIN) throw WouldBlock();
    if (fd < 0) throw_beneath_error(errno, path);
    return std::make_shared<const OpenFile>(fd, path);
}

void throw_beneath_error(int err, const std::string& path) { throw_file_error(err == ELOOP ? ENOENT : err, path); }

OpenFilePtr FileSource::open(const std::string& path, Wait wait) const {
    // Checked before the cache, so a kept descriptor of a hidden path is never handed out.
    if (hides && root)
        if (const std::optional<std::string_view> inside = below(*root, path))
            if (const auto relative = confined_relative(*inside); relative && hides(*relative))
                throw_file_error(ENOENT, path);
    if (cache) return cache->open(path, group, wait, root.get());
    return root ? open_file_beneath(*root, path, wait) : open_file(path, wait);
}

OpenFilePtr OpenFileCache::open(const std::string& path, const std::string& group, Wait wait, const OpenFile* root) {
    std::uint64_t epoch;
    {
        std::lock_guard lock(mutex_);
        // A hit needs the same group; an entry kept under another group is reopened and replaced
        // below.
        if (auto it = by_path_.find(path); it != by_path_.end() && it->second->group == group) {
            lru_.splice(lru_.end(), lru_, it->second);
            return it->second->file;
        }
        // The epoch is taken under the lock, but the open itself runs unlocked so a disk-bound
        // open does not block other readers.
        epoch = epoch_;
    }
    OpenFilePtr file = root ? open_file_beneath(*root, path, wait) : open_file(path, wait);
    if (capacity_ == 0) return file;
    std::lock_guard lock(mutex_);
    // Opened while the group's files may have been replaced: used once, not kept.
    if (epoch != epoch_) return file;
    // Another thread may have kept this path meanwhile; the old entry is dropped so each path has
    // one entry.
    if (auto it = by_path_.find(path); it != by_path_.end()) {
        lru_.erase(it->second);
        by_path_.erase(it);
    }
    // Evicts from the front, the least recently used, until there is room.
    while (lru_.size() >= capacity_) {
        by_path_.erase(lru_.front().path);
        lru_.pop_front();
    }
    by_path_.emplace(path, lru_.insert(lru_.end(), Entry{path, group, file}));
    return file;
}

void OpenFileCache::forget(const std::string& group) {
    // Declared before the lock guard, so it is destroyed after the unlock and the dropped
    // descriptors close outside the mutex.
    std::list<Entry> dropped;  // closed outside the lock
    std::lock_guard lock(mutex_);
    // Raised even when no entry matches, so every open in flight at this moment goes unkept.
    ++epoch_;
    for (auto it = lru_.begin(); it != lru_.end();) {
        auto next = std::next(it);
        if (it->group == group) {
            by_path_.erase(it->path);
            dropped.splice(dropped.end(), lru_, it);
        }
        it = next;
    }
}

std::size_t OpenFileCache::size() const {
    std::lock_guard lock(mutex_);
    return lru_.size();
}

bool OpenFileCache::contains(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return by_path_.contains(path);
}

namespace {

// The setting, but never more than a thirty-second of the descriptor limit:
// the server keeps an eighth of it for files, pipes and child processes.
std::size_t cache_capacity() {
    // A negative setting gives 0, which disables keeping. For example, a setting of 1000 with
    // rlim_cur 1024 gives min(1000, 32) = 32.
    std::int64_t capacity = std::max<std::int64_t>(settings::OPEN_FILE_CACHE, 0);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        capacity = std::min(capacity, static_cast<std::int64_t>(limit.rlim_cur / 32));
    return static_cast<std::size_t>(capacity);
}

}  // namespace

OpenFileCache& open_file_cache() {
    // Never destroyed: archives may outlive static destruction.
    static OpenFileCache* cache = new OpenFileCache(cache_capacity());
    return *cache;
}

}  // namespace zolto::log::commands::viewcore
