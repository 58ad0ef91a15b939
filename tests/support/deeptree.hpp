// Test support: folder chains deeper than a path may name, made through
// descriptors, and a lowered limit of open descriptors for one scope; for
// the tests of walks that must hold neither a path nor a descriptor per
// level. One thread at a time (the limit is the process's).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tests::support {

// `depth` folders named `name`, each inside the one before, below `root`
// (which must exist), with a file `file` holding `text` in the deepest.
inline void make_deep_chain(const std::filesystem::path& root, int depth, const std::string& name,
                            const std::string& file, const std::string& text) {
    auto fail = [](const char* what) { throw std::system_error(errno, std::generic_category(), what); };
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open root");
    for (int level = 0; level < depth; ++level) {
        if (::mkdirat(fd, name.c_str(), 0700) != 0) fail("mkdirat");
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (next < 0) fail("openat");
        fd = next;
    }
    const int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::close(fd);
    if (out < 0) fail("openat file");
    const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(out);
    if (!written) fail("write");
}

// The soft limit of open descriptors lowered, while it lives, so that only
// `spare` more than the highest open now can be opened.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t spare) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
        rlim_t highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(saved_.rlim_cur, highest + 1 + spare);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            throw std::system_error(errno, std::generic_category(), "setrlimit");
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

}  // namespace tests::support
