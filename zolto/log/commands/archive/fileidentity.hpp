// Which file a path names at one moment: device, inode, size,
// modification time and change time, as a stat gives them. The change
// time is set by the system on every write or attribute change and cannot
// be set back, so a zip rewritten in place with its size kept and its old
// modification time given back is still another file. The archive ties
// what it extracts, parses and stamps to the identity of the zip it read,
// so work that finishes for a zip replaced meanwhile is told apart and
// dropped.
// Plain values; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace zolto::log::commands::archive {

struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Whether the file open as `st` still holds what `was` named, for a reader
// that holds it open: as ==, but a file unlinked since (replaced under its
// name) is judged by the rest, as the unlink alone moved its change time.
inline bool still_holds(const struct stat& st, const FileIdentity& was) {
    FileIdentity now = identity_of(st);
    if (st.st_nlink == 0) now.ctime_ns = was.ctime_ns;
    return now == was;
}

// A stat of `path` (links followed); none when there is no such file.
inline std::optional<FileIdentity> file_identity(const char* path) {
    struct stat st{};
    if (::stat(path, &st) != 0) return std::nullopt;
    return identity_of(st);
}

}  // namespace zolto::log::commands::archive
