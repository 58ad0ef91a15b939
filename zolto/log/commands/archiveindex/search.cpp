// The search for run archives and run-info directories.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "facility/logging/logging.hpp"
#include "zolto/configuration/configuration.hpp"
#include "zolto/log/commands/archiveindex/archiveindex.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/utils/login/login.hpp"

namespace zolto::log::commands::archiveindex {

namespace {

facility::logging::Logger& logger() { return facility::logging::getLogger(LOGGER_NAME); }

bool matches(std::string_view name, bool liveview) {
    return liveview ? name == "reporter.sock" : name.ends_with(".zip");
}

void skip_vanished(const fs::path& path) {
    logger().info("Skipping %s: it vanished during the search", path.string());
}

// A path found whose time cannot be read (stat's errno `err`). A link that
// leads nowhere is said to be one: it did not vanish, it never led to a
// run. Anything else that stops the read (a loop of links, a link into a
// folder that cannot be read) is warned about, as a folder that cannot be
// read is: one bad entry must not stop the whole index.
void skip_unreadable(const fs::path& path, int err) {
    if (err != ENOENT) {
        logger().warning("Skipping %s: it cannot be read (%s)", path.string(), std::string(std::strerror(err)));
        return;
    }
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        skip_vanished(path);
        return;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    logger().info("Skipping %s: it is a link to nothing%s", path.string(), ec ? std::string() : " (" + target.string() + ")");
}

// Every entry below `root` (at any depth, the root's own entries included)
// whose name matches, appended to `out`; in archive mode only regular
// files and links (checked when their times are read) match. An explicit stack keeps deep trees
// off the call stack; links to directories are not followed, so no cycles.
// readdir's entry types spare a stat per entry (one is made only where the
// file system gives no type).
void search_root(const fs::path& root, bool liveview, std::vector<fs::path>& out) {
    std::vector<fs::path> pending{root};
    struct Entry {
        std::string name;
        bool is_dir;
        bool found;  // a match that goes into the result
    };
    std::vector<Entry> entries;
    std::vector<fs::path> subdirs;
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
            // A root that does not exist contributes nothing; a directory
            // found a moment ago that is gone now is worth a line, and one
            // that cannot be read a warning: its runs are missing.
            const int err = errno;
            if (err != ENOENT)
                logger().warning("Skipping %s: it cannot be read (%s)", dir.string(), std::string(std::strerror(err)));
            else if (dir != root)
                skip_vanished(dir);
            continue;
        }
        entries.clear();
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            bool is_dir = e->d_type == DT_DIR;
            bool regular = e->d_type == DT_REG;
            bool link = e->d_type == DT_LNK;
            if (e->d_type == DT_UNKNOWN) {
                struct ::stat st {};
                if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    is_dir = S_ISDIR(st.st_mode);
                    regular = S_ISREG(st.st_mode);
                    link = S_ISLNK(st.st_mode);
                }
            }
            // Only a regular file is an archive: a FIFO of that name would
            // block whoever opens it, and a folder of that name is no run.
            // A link is judged by what it leads to when its time is read.
            const bool found = matches(name, liveview) && (liveview || regular || link);
            entries.push_back({std::string(name), is_dir, found});
        }
        ::closedir(d);
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        subdirs.clear();
        for (const Entry& entry : entries) {
            if (entry.found) out.push_back(dir / entry.name);
            if (entry.is_dir) subdirs.push_back(dir / entry.name);
        }
        // Pushed in reverse so the first subdirectory is searched first.
        for (auto s = subdirs.rbegin(); s != subdirs.rend(); ++s) pending.push_back(std::move(*s));
    }
}

// Whether a fixed root is searched: a directory, or a path whose state
// cannot be read (the search then says so). Missing, or no directory:
// nothing to search.
bool worth_searching(const fs::path& p) {
    struct ::stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

std::vector<fs::path> find_all_archives(bool liveview, bool reverse) {
    const std::string word = liveview ? "runinfo" : "archive";
    const std::string key = liveview ? "runinfo.directory" : "runinfo.archive";

    const fs::path shared_root = settings::VENV_PATH / "users" / utils::login::login_name() / word;
    const fs::path user_root = settings::USER_ARCHIVES_DIRECTORY / word;
    std::string configured;
    if (auto section = configuration::configuration.get_section("kevtor")) {
        if (auto it = section->find(key); it != section->end()) configured = it->second;
    }

    std::vector<fs::path> found;
    if (worth_searching(shared_root)) search_root(shared_root, liveview, found);
    if (worth_searching(user_root)) search_root(user_root, liveview, found);
    if (!configured.empty()) search_root(configured, liveview, found);

    if (found.empty()) {
        // Every directory searched, the configured one too.
        std::string searched = shared_root.string() + "\n" + user_root.string();
        if (!configured.empty()) searched += "\n" + configured;
        logger().info("%s", "No " + word + " file was found under the following directories:\n" + searched);
        return found;
    }
    if (liveview)
        for (fs::path& p : found) p = p.parent_path();

    struct Timed {
        std::int64_t mtime_ns;
        fs::path path;
    };
    std::vector<Timed> timed;
    timed.reserve(found.size());
    for (fs::path& p : found) {
        struct ::stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            skip_unreadable(p, errno);
            continue;
        }
        if (!liveview && !S_ISREG(st.st_mode)) continue;  // a link to something that is no archive
        timed.push_back({std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, std::move(p)});
    }
    if (reverse)
        std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.mtime_ns > b.mtime_ns; });
    else
        std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return a.mtime_ns < b.mtime_ns; });

    std::vector<fs::path> out;
    out.reserve(timed.size());
    for (Timed& t : timed) out.push_back(std::move(t.path));
    return out;
}

}  // namespace zolto::log::commands::archiveindex
