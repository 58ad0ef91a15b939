#include "zolto/log/commands/archiveindex/changewatch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

namespace zolto::log::commands::archiveindex {

namespace {

constexpr std::uint32_t DIR_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t FILE_MASK =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// Events after which the kernel's watch is gone or no longer at its path.
constexpr std::uint32_t GONE = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// Filesystems whose files other machines (or a user-space server) change
// without this kernel's notification seeing it.
bool notifies(const struct statfs& fs) {
    constexpr std::uint32_t remote[] = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x65735546,  // FUSE (sshfs, virtiofs and the like)
        0x00C36400,  // Ceph
        0x01021997,  // 9P
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x73757245,  // Coda
        0x564C,      // NCP
        0x01161970,  // GFS2
        0x7461636F,  // OCFS2
        0x0BD00BD0,  // Lustre
        0x47504653,  // GPFS
        0xAAD7AAEA,  // PanFS
        0x786F4256,  // VirtualBox shared folders
    };
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    return std::find(std::begin(remote), std::end(remote), type) == std::end(remote);
}

}  // namespace

ChangeWatch::ChangeWatch() = default;

ChangeWatch::~ChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool ChangeWatch::quiet(std::size_t key) const {
    const auto it = keys_.find(key);
    return it != keys_.end() && it->second.quiet;
}

void ChangeWatch::enlist(int wd, std::size_t key, std::string name) {
    std::vector<std::size_t>& keys = watches_[wd].names[std::move(name)];
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(key);
    std::vector<int>& wds = keys_[key].wds;
    if (std::find(wds.begin(), wds.end(), wd) == wds.end()) wds.push_back(wd);
}

int ChangeWatch::dir_watch(const std::string& path) {
    if (const auto it = dirs_.find(path); it != dirs_.end()) {
        // A folder reached by two paths (a bind mount) may have lost its
        // watch through the other one.
        if (it->second < 0 || watches_.contains(it->second)) return it->second;
        dirs_.erase(it);
    }
    struct statfs fs{};
    if (::statfs(path.c_str(), &fs) != 0) return -1;
    if (!notifies(fs)) {
        dirs_.emplace(path, -1);
        return -1;
    }
    // Not following a link: each folder of the path is added in turn, so a
    // link anywhere fails here.
    const int wd = ::inotify_add_watch(fd_, path.c_str(), DIR_MASK);
    if (wd < 0) return -1;
    watches_[wd].dir_path = path;
    dirs_.emplace(path, wd);
    return wd;
}

bool ChangeWatch::watch(std::size_t key, const std::vector<std::string>& files) {
    forget(key);
    // Made on first use: an index that never serves a page takes none of
    // the user's few inotify instances.
    if (fd_ == NOT_MADE) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    auto refuse = [this, key] {
        forget(key);
        return false;
    };
    for (const std::string& file : files) {
        if (!file.starts_with('/')) return refuse();
        // Folders from "/" down, each enlisted for the name below it.
        std::size_t start = 1;
        for (;;) {
            const std::size_t slash = file.find('/', start);
            const std::string_view name =
                std::string_view(file).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (name.empty() || name == "." || name == "..") return refuse();
            const std::string folder = start == 1 ? "/" : file.substr(0, start - 1);
            const int wd = dir_watch(folder);
            if (wd < 0) return refuse();
            enlist(wd, key, std::string(name));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        // The file's own inode, so a change through another hard link shows
        // too; a missing file shows by name when it comes.
        struct stat st{};
        if (::lstat(file.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return refuse();
        }
        // A link's target, or a folder's entries, would change unseen.
        if (!S_ISREG(st.st_mode)) return refuse();
        const int wd = ::inotify_add_watch(fd_, file.c_str(), FILE_MASK);
        if (wd < 0) {
            // A file removed since the lstat shows in its folder's watch.
            if (errno == ENOENT) continue;
            return refuse();
        }
        enlist(wd, key, "");
    }
    keys_[key].quiet = true;
    return true;
}

void ChangeWatch::forget(std::size_t key) {
    const auto it = keys_.find(key);
    if (it == keys_.end()) return;
    for (const int wd : it->second.wds) {
        const auto w = watches_.find(wd);
        if (w == watches_.end()) continue;
        auto& names = w->second.names;
        for (auto n = names.begin(); n != names.end();) {
            std::vector<std::size_t>& keys = n->second;
            if (const auto k = std::find(keys.begin(), keys.end(), key); k != keys.end()) {
                *k = keys.back();
                keys.pop_back();
            }
            n = keys.empty() ? names.erase(n) : std::next(n);
        }
        if (!names.empty()) continue;
        ::inotify_rm_watch(fd_, wd);
        if (!w->second.dir_path.empty()) dirs_.erase(w->second.dir_path);
        watches_.erase(w);
    }
    keys_.erase(it);
}

void ChangeWatch::unquiet(const Watched& watched, const char* name) {
    bool touched = false;
    auto end_quiet = [&](const std::vector<std::size_t>& keys) {
        for (const std::size_t key : keys)
            if (const auto k = keys_.find(key); k != keys_.end()) k->second.quiet = false;
        touched = true;
    };
    if (!name) {
        for (const auto& entry : watched.names) end_quiet(entry.second);
    } else {
        // Busy folders (the temporary folder) have many names no key cares for.
        for (const std::string& n : {std::string(), std::string(name)})
            if (const auto it = watched.names.find(n); it != watched.names.end()) end_quiet(it->second);
    }
    // Paths below a changed folder may name other folders now.
    if (touched) dirs_.clear();
}

void ChangeWatch::drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return;  // EAGAIN: nothing more queued
        }
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = event.len > 0 ? buffer + at + sizeof event : nullptr;
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                // Events were lost: nothing is known to be unchanged.
                for (auto& [key, k] : keys_) k.quiet = false;
                dirs_.clear();
                continue;
            }
            const auto w = watches_.find(event.wd);
            if (w == watches_.end()) continue;  // one removed already
            const bool gone = (event.mask & GONE) != 0;
            unquiet(w->second, gone ? nullptr : name);
            if (!gone) continue;
            // The keys re-arm from their paths; this watch serves none of them.
            if (!(event.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, event.wd);
            dirs_.clear();
            watches_.erase(w);
        }
    }
}

}  // namespace zolto::log::commands::archiveindex
