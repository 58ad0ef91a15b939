// Which file a path names at one moment: device, inode, size and
// modification time, as a stat gives them. The archive ties what it
// extracts, parses and stamps to the identity of the zip it read, so work
// that finishes for a zip replaced meanwhile is told apart and dropped.
// Plain values; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace zolto::log::commands::archive {

struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A stat of `path` (links followed); none when there is no such file.
inline std::optional<FileIdentity> file_identity(const char* path) {
    struct stat st{};
    if (::stat(path, &st) != 0) return std::nullopt;
    return identity_of(st);
}

}  // namespace zolto::log::commands::archive
