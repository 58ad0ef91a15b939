// Change notification for the files behind the archive index's kept page
// entries, so a page whose files did not change is answered without a stat
// of each file.
//
// A key (an archive's position) watches a few files by absolute path: each
// file's own inode, its folder and every folder above it up to "/" (an
// ancestor renamed, removed or replaced by another shows in the ancestor
// above it). The key is quiet from a successful watch() until any event
// touches one of these (by name in a folder, or on a watched inode itself),
// until the kernel's queue overflows, or until forget(). Only a quiet key
// may skip the stat checks; the caller arms watch() first and then checks
// the files by stat, so a change made in between is seen by one or the
// other.
//
// watch() refuses (the caller keeps stat checking) paths with a symbolic
// link, "." or ".." in them, files that are not regular files, files on filesystems whose changes need not
// reach this machine's notification (network and user-space filesystems),
// and any watch the kernel will not add (a full watch table). Mounts made
// over a watched folder raise no event.
//
// Callers: ArchiveManager, on the loop thread. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace zolto::log::commands::archiveindex {

class ChangeWatch {
public:
    // Without inotify (an init failure) nothing is ever quiet.
    ChangeWatch();
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Watches `files` (absolute paths; a missing file is watched by name)
    // for `key`, in place of what it watched before. True, and the key
    // quiet, when every watch was added.
    bool watch(std::size_t key, const std::vector<std::string>& files);
    // Drops the key's watches (kernel watches no other key uses go too).
    void forget(std::size_t key);
    // Reads the events queued so far without waiting; the keys they touch
    // are no longer quiet.
    void drain();
    bool quiet(std::size_t key) const;

    // Kernel watches held; for tests that forgotten keys release theirs.
    std::size_t watch_count() const { return watches_.size(); }

private:
    struct Watched {
        std::string dir_path;  // empty for a file's own inode
        // Names in this folder and the keys that care for each; "" is any
        // event. By name, as many keys share a folder above their files.
        std::unordered_map<std::string, std::vector<std::size_t>> names;
    };
    struct Key {
        std::vector<int> wds;
        bool quiet = false;
    };
    int dir_watch(const std::string& path);
    void enlist(int wd, std::size_t key, std::string name);
    void unquiet(const Watched& watched, const char* name);

    static constexpr int NOT_MADE = -2;
    int fd_ = NOT_MADE;  // -1: inotify_init1 failed
    std::unordered_map<int, Watched> watches_;
    // Folder path to its watch; -1 for a folder on a filesystem that is not
    // watched. Cleared on every event that touches a key: a folder moved
    // leaves its subfolders' paths naming other folders.
    std::unordered_map<std::string, int> dirs_;
    std::unordered_map<std::size_t, Key> keys_;
};

}  // namespace zolto::log::commands::archiveindex
