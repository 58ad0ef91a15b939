#include "zolto/log/commands/viewcore/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace zolto::log::commands::viewcore {

namespace fs = std::filesystem;

namespace {

// Levels from the top whose descriptors stay open; deeper ones are let go
// on the way down and opened again through ".." on the way back.
constexpr std::size_t HELD_LEVELS = 32;

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Level {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;                  // in the level above
    std::vector<std::string> subdirs;  // still to visit
    std::size_t next = 0;
};

// What a walk does with the entries it meets.
struct Visitor {
    // An entry that is no directory, named in the folder `dirfd`.
    std::function<void(int dirfd, const char* name)> file;
    // A directory whose content the walk has been through.
    std::function<void(int parent_fd, const std::string& name)> left;
};

class Walk {
public:
    Walk(Visitor visitor, std::error_code& ec) : visit_(std::move(visitor)), ec_(ec) {}
    ~Walk() {
        for (Level& level : stack_)
            if (level.fd >= 0) ::close(level.fd);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Everything below the directory `root` (relative to `at`), depth first.
    void run(int at, const char* root) {
        const int fd = ::openat(at, root, DIR_FLAGS);
        if (fd < 0) return fail(errno);
        if (!enter(fd, std::string())) return;
        while (!stack_.empty()) {
            Level& top = stack_.back();
            if (top.next < top.subdirs.size()) {
                std::string name = std::move(top.subdirs[top.next++]);
                const int child = ::openat(top.fd, name.c_str(), DIR_FLAGS);
                if (child < 0) {
                    // No directory any more (or a link): an entry like a file.
                    if (errno == ENOTDIR || errno == ELOOP)
                        visit_.file(top.fd, name.c_str());
                    else
                        fail(errno);
                    continue;
                }
                if (stack_.size() > HELD_LEVELS) {
                    ::close(top.fd);
                    top.fd = -1;
                }
                if (!enter(child, std::move(name))) return;
                continue;
            }
            Level done = std::move(top);
            stack_.pop_back();
            if (stack_.empty()) {
                ::close(done.fd);
                break;
            }
            Level& parent = stack_.back();
            if (parent.fd < 0) {
                parent.fd = ::openat(done.fd, "..", DIR_FLAGS);
                struct stat st{};
                const bool same = parent.fd >= 0 && ::fstat(parent.fd, &st) == 0 && st.st_dev == parent.dev &&
                                  st.st_ino == parent.ino;
                if (!same) {
                    // The tree was moved meanwhile: the way back is not the way down.
                    ::close(done.fd);
                    return fail(parent.fd < 0 ? errno : ESTALE);
                }
            }
            ::close(done.fd);
            visit_.left(parent.fd, done.name);
        }
    }

private:
    // What vanished meanwhile is no failure.
    void fail(int err) {
        if (!ec_ && err != ENOENT) ec_ = std::error_code(err, std::generic_category());
    }

    // Pushes the level of the directory open on `fd` and reads its entries:
    // files go to the visitor at once, subdirectories are kept for later.
    bool enter(int fd, std::string name) {
        struct stat st{};
        if (::fstat(fd, &st) != 0) {
            fail(errno);
            ::close(fd);
            return !stack_.empty();
        }
        Level level;
        level.fd = fd;
        level.dev = st.st_dev;
        level.ino = st.st_ino;
        level.name = std::move(name);
        const int reading = ::openat(fd, ".", DIR_FLAGS);
        DIR* d = reading >= 0 ? ::fdopendir(reading) : nullptr;
        if (!d) {
            fail(errno);
            if (reading >= 0) ::close(reading);
        } else {
            while (const dirent* e = ::readdir(d)) {
                const std::string_view entry = e->d_name;
                if (entry == "." || entry == "..") continue;
                bool is_dir = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat est{};
                    is_dir = ::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
                }
                if (is_dir)
                    level.subdirs.emplace_back(entry);
                else
                    visit_.file(fd, e->d_name);
            }
            ::closedir(d);
        }
        stack_.push_back(std::move(level));
        return true;
    }

    Visitor visit_;
    std::error_code& ec_;
    std::vector<Level> stack_;
};

}  // namespace

void remove_tree(const fs::path& path, std::error_code& ec) { remove_tree_at(AT_FDCWD, path.c_str(), ec); }

void remove_tree_at(int dirfd, const char* path, std::error_code& ec) {
    ec.clear();
    struct stat st{};
    if (::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
        return;
    }
    auto fail = [&ec](int err) {
        if (!ec && err != ENOENT) ec = std::error_code(err, std::generic_category());
    };
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, path, 0) != 0) fail(errno);
        return;
    }
    Visitor visitor{
        [&](int dirfd, const char* name) {
            if (::unlinkat(dirfd, name, 0) != 0) fail(errno);
        },
        [&](int parent_fd, const std::string& name) {
            if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) fail(errno);
        },
    };
    Walk(std::move(visitor), ec).run(dirfd, path);
    if (::unlinkat(dirfd, path, AT_REMOVEDIR) != 0) fail(errno);
}

std::int64_t tree_file_bytes(const fs::path& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<std::int64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    std::int64_t total = 0;
    Visitor visitor{
        [&total](int dirfd, const char* name) {
            struct stat fst{};
            if (::fstatat(dirfd, name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fst.st_mode))
                total += static_cast<std::int64_t>(fst.st_size);
        },
        [](int, const std::string&) {},
    };
    std::error_code ignored;
    Walk(std::move(visitor), ignored).run(AT_FDCWD, dir.c_str());
    return total;
}

}  // namespace zolto::log::commands::viewcore
