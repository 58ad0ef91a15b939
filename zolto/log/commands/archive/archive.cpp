#include "zolto/log/commands/archive/archive.hpp"

#include "facility/coro/coro.hpp"
#include "zolto/log/commands/archive/archivefiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstring>
#include <list>
#include <map>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "facility/logging/logging.hpp"
#include "facility/process/process.hpp"
#include "zolto/log/commands/archive/zipextract.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/logpages.hpp"
#include "zolto/log/commands/viewcore/openfiles.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/viewcore/sharedwork.hpp"
#include "zolto/log/commands/viewcore/tree.hpp"
#include "zolto/log/commands/parser/registry/registry.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::archive {

using viewcore::Error;
using viewcore::FileError;
using viewcore::FileNotFoundError;
using viewcore::List;
using viewcore::Map;
using viewcore::ParseError;
using viewcore::TypeError;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::parse_json;
using viewcore::run_blocking;
using viewcore::throw_file_error;
using viewcore::to_json;
using viewcore::truthy;
using viewcore::worker_pool;
namespace asio = boost::asio;

namespace fs = std::filesystem;
namespace logging = facility::logging;

using detail::file_identity;
using detail::logger;
using detail::owner_tag;
using detail::path_exists;
using detail::write_all;
using detail::write_file_atomically;

namespace detail {

logging::Logger& logger() {
    static logging::Logger& l = logging::getLogger("zolto.log.commands.archive");
    return l;
}

}  // namespace detail

namespace {

using facility::coro::is_cancellation;

// Whether a parse_archive failure is the run's own, one a parse of the same
// files gives again: no parser took it, its zip is bad, or it needs more
// than the parse memory bound. A cancellation, a zip replaced meanwhile and
// a file error (a zip missing or unreadable, a full disk) are not.
bool fails_the_run(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const ZipChanged&) {
        return false;
    } catch (const ParseError&) {
        return true;
    } catch (const BadZipFile&) {
        return true;
    } catch (const viewcore::ParseMemoryError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A cached document's top-level members longer than this stay text until
// the whole document is needed: a first parse wants only its overview
// (meta and summary), and decoding the run's scripts would cost most of it.
constexpr std::size_t CACHE_MEMBER_KEPT_ABOVE = 64 * 1024;

// ---------------------------------------------------------------- files

std::string read_whole_file(const fs::path& path) { return std::string(viewcore::read_text_file(path.string()).view()); }

// The hidden temporary name write_file_atomically gives the file `name`
// while it writes it (its owner tag and six random characters follow).
std::string temp_name_of(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

}  // namespace

namespace detail {

void write_file_atomically(const fs::path& path, const std::function<void(int fd, const std::string& shown)>& fill,
                           std::string shown, bool durable) {
    if (shown.empty()) shown = path.string();
    // The owner recorded in the name: the file a killed writer left is
    // told from one a live process writes (remove_dead_writers_files).
    std::string temp =
        (path.parent_path() / (temp_name_of(path.filename().string()) + owner_tag() + "XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw_file_error(errno, shown);
    bool ok = false;
    struct Cleanup {
        int fd;
        const std::string& temp;
        bool& ok;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            if (!ok) ::unlink(temp.c_str());
        }
    } cleanup{fd, temp, ok};
    ::fchmod(fd, 0666 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }());
    fill(fd, shown);
    if (durable && ::fsync(fd) != 0) throw_file_error(errno, shown);
    int closing = std::exchange(cleanup.fd, -1);
    if (::close(closing) != 0) throw_file_error(errno, shown);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_file_error(errno, shown);
    ok = true;
}

void write_file_atomically(const fs::path& path, std::string_view text, std::string shown) {
    write_file_atomically(path, [text](int fd, const std::string& named) { write_all(fd, text, named); },
                          std::move(shown));
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
    return zolto::log::commands::archive::file_identity(path.c_str());
}
std::optional<FileIdentity> file_identity(const std::string& path) {
    return zolto::log::commands::archive::file_identity(path.c_str());
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace detail

namespace {

// The parser as its holders share it: whoever lets go of it last, a big
// one is freed on the worker pool, not on the loop, and its room in the
// parse memory bound goes back after.
std::shared_ptr<BaseResultsParser> freed_off_the_loop(std::shared_ptr<BaseResultsParser> made) {
    BaseResultsParser* raw = made.get();
    auto let_go = [made = std::move(made)](BaseResultsParser* parser) mutable {
        const std::int64_t bytes = parser->held_bytes();
        viewcore::let_go(std::move(made), bytes);
    };
    return std::shared_ptr<BaseResultsParser>(raw, std::move(let_go));
}


// Calls `visit` with the name of each entry directly in the tree open on
// `tree` (links not followed: the tree is opened below its own descriptor).
template <class Visit>
void for_each_entry(const viewcore::OpenFile& tree, Visit&& visit) {
    const int fd = viewcore::open_beneath(tree.fd(), "", O_RDONLY | O_DIRECTORY);
    if (fd < 0) throw_file_error(errno, tree.path());
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        throw_file_error(err, tree.path());
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") visit(::dirfd(d), e->d_name);
    }
}

size_t visible_entries(const viewcore::OpenFile& tree) {
    size_t n = 0;
    for_each_entry(tree, [&n](int, const char* name) {
        if (name[0] != '.') ++n;
    });
    return n;
}


// ---------------------------------------------------------------- temp dirs

// Temporary working directories still there, with the process that made
// each; at exit a process removes its own (a forked child leaves its
// parent's alone).
struct LiveTempDirs {
    std::mutex mutex;
    std::map<std::string, int> paths;
};

// Takes this process's directories out of `dirs`.
std::vector<std::string> take_own(LiveTempDirs& dirs) {
    std::vector<std::string> own;
    std::lock_guard lock(dirs.mutex);
    const int self = ::getpid();
    for (auto it = dirs.paths.begin(); it != dirs.paths.end();) {
        if (it->second != self) {
            ++it;
            continue;
        }
        own.push_back(it->first);
        it = dirs.paths.erase(it);
    }
    return own;
}

LiveTempDirs& live_temp_dirs() {
    // Never destroyed: the exit handler may run after static destructors.
    static LiveTempDirs* dirs = [] {
        auto* d = new LiveTempDirs;
        facility::process::at_exit([d] {
            for (const std::string& path : take_own(*d)) {
                std::error_code ec;
                viewcore::remove_tree(path, ec);
            }
        });
        return d;
    }();
    return *dirs;
}

// The start time of a process (clock ticks since boot, /proc/PID/stat field
// 22); with the pid it names one process, whatever pids are reused later.
std::optional<unsigned long long> process_start_time(long pid) {
    std::string stat;
    try {
        stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const Error&) {
        return std::nullopt;
    }
    // The command name may hold blanks and parentheses: count after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t pos = close + 1;
    for (int field = 3; field <= 22; ++field) {
        pos = stat.find_first_not_of(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        const auto end = stat.find(' ', pos);
        if (field == 22) return std::strtoull(stat.substr(pos, end - pos).c_str(), nullptr, 10);
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

// The owner a temporary working directory's name records after the prefix:
// "<pid>-<start time>-<unique>".
std::string detail::owner_tag() {
    // Read once per process (a forked child has its own).
    static std::mutex mutex;
    static long cached_pid = 0;
    static std::string cached;
    const long pid = ::getpid();
    std::lock_guard lock(mutex);
    if (pid != cached_pid) {
        cached = std::to_string(pid) + "-" + std::to_string(process_start_time(pid).value_or(0)) + "-";
        cached_pid = pid;
    }
    return cached;
}

namespace {

bool owner_alive(long pid, unsigned long long start) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    const auto now = process_start_time(pid);
    // A process we may not look at is taken as alive.
    return !now || start == 0 || *now == start;
}

// The pid of the owner that `tagged` (a name's part after its prefix)
// records in owner_tag's form, when that owner no longer runs; none when it
// runs or no owner is recorded (not ours to judge).
std::optional<long> dead_owner(std::string_view tagged) {
    const auto dash1 = tagged.find('-');
    const auto dash2 = dash1 == std::string_view::npos ? dash1 : tagged.find('-', dash1 + 1);
    if (dash2 == std::string_view::npos) return std::nullopt;
    char* stop = nullptr;
    const std::string pid_text(tagged.substr(0, dash1)), start_text(tagged.substr(dash1 + 1, dash2 - dash1 - 1));
    const long pid = std::strtol(pid_text.c_str(), &stop, 10);
    if (pid_text.empty() || *stop) return std::nullopt;
    const unsigned long long start = std::strtoull(start_text.c_str(), &stop, 10);
    if (start_text.empty() || *stop) return std::nullopt;
    if (owner_alive(pid, start)) return std::nullopt;
    return pid;
}

// Removes the temporary files of the stamp, the cache and the members
// extracted at the top of the kept working tree `tree` that a process
// killed while it wrote them left there; a live one's, or one that records
// no owner, stays. Servers may share a store: each judges the writer by the
// owner in the name. A part left deeper goes with its folder when the
// run's extracted files are removed (its zip changed, or the extraction
// budget evicts them).
// A tree that cannot be read is left as it is (its next use says why).
void remove_dead_writers_files(const viewcore::OpenFile& tree) {
    static const std::string prefixes[] = {temp_name_of(STAMP_FILE), temp_name_of(settings::CACHED_RESULT_FILE),
                                           std::string(PART_FILE_PREFIX)};
    std::vector<std::pair<std::string, long>> dead;
    try {
        for_each_entry(tree, [&dead](int, const char* entry) {
            const std::string_view name = entry;
            for (const std::string& prefix : prefixes) {
                if (!name.starts_with(prefix)) continue;
                if (const std::optional<long> pid = dead_owner(name.substr(prefix.size())))
                    dead.emplace_back(std::string(name), *pid);
            }
        });
    } catch (const Error&) {
        return;
    }
    for (const auto& [name, pid] : dead) {
        if (::unlinkat(tree.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
            logger().warning("Could not remove %s/%s: %s", tree.path(), name, std::string(std::strerror(errno)));
            continue;
        }
        logger().info("Removed %s/%s, left by process %d, which no longer runs", tree.path(), name, pid);
    }
}

}  // namespace

std::size_t remove_own_temp_dirs() {
    const std::vector<std::string> own = take_own(live_temp_dirs());
    std::atomic<std::size_t> next{0};
    auto remove = [&own, &next] {
        for (std::size_t k; (k = next.fetch_add(1)) < own.size();) {
            std::error_code ec;
            viewcore::remove_tree(own[k], ec);
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t threads = std::min<std::size_t>(own.size(), std::max(2u, std::thread::hardware_concurrency()));
    try {
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(remove);
    } catch (const std::system_error&) {
        // No thread to spare: the rest go on this one.
    }
    remove();
    for (auto& helper : helpers) helper.join();
    return own.size();
}

std::size_t remove_stale_working_dirs() {
    std::size_t removed = 0;
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return 0;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(TEMP_DIR_PREFIX)) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        const std::optional<long> pid = dead_owner(std::string_view(name).substr(TEMP_DIR_PREFIX.size()));
        if (!pid) continue;
        std::error_code rm;
        viewcore::remove_tree(it->path(), rm);
        if (rm) {
            logger().warning("Could not remove the stale working directory %s: %s", it->path().string(), rm.message());
            continue;
        }
        logger().info("Removed the working directory %s of process %d, which no longer runs", it->path().string(),
                      *pid);
        ++removed;
    }
    return removed;
}

// ---------------------------------------------------------------- folder handles

namespace {

// How far above a file its held folder is: high enough that an archive
// tree's zips (root/team/week/run.zip) and the working directories
// (tmp/zolto.logviewer.X/file) share a few folders, low enough that the
// walk left per file is short.
constexpr int FOLDER_DEPTH = 3;
// Held folders at most; past it all are closed and opened again on use.
constexpr std::size_t MAX_HELD_FOLDERS = 16;

}  // namespace

FolderHandles::~FolderHandles() { close_all(); }

void FolderHandles::close_all() {
    for (Held& held : held_)
        if (held.fd >= 0) ::close(held.fd);
    held_.clear();
}

std::optional<FileIdentity> FolderHandles::identity(const std::string& path) {
    // Only absolute paths with a folder FOLDER_DEPTH levels up (below "/").
    // The walk left from a held folder is the one a stat by path would make
    // from there, "." , ".." and links included.
    std::size_t cut = path.size();
    for (int level = 0; level < FOLDER_DEPTH && cut != std::string::npos && cut > 0; ++level)
        cut = path.rfind('/', cut - 1);
    if (path.empty() || path.front() != '/' || cut == std::string::npos || cut == 0) return file_identity(path);
    const std::string_view folder(path.data(), cut);
    auto found = std::find_if(held_.begin(), held_.end(), [folder](const Held& h) { return h.path == folder; });
    if (found == held_.end()) {
        if (held_.size() >= MAX_HELD_FOLDERS) close_all();
        held_.push_back(Held{std::string(folder)});
        found = held_.end() - 1;
    }
    Held& held = *found;
    if (held.round != round_) {
        held.round = round_;
        struct stat st{};
        if (::stat(held.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (held.fd >= 0) ::close(held.fd);
            held.fd = -1;
        } else if (held.fd < 0 || static_cast<std::uint64_t>(st.st_dev) != held.device ||
                   static_cast<std::uint64_t>(st.st_ino) != held.inode) {
            if (held.fd >= 0) ::close(held.fd);
            held.fd = ::open(held.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            // The identity of what was opened, should the path have changed since the stat.
            if (held.fd >= 0 && ::fstat(held.fd, &st) == 0) {
                held.device = static_cast<std::uint64_t>(st.st_dev);
                held.inode = static_cast<std::uint64_t>(st.st_ino);
            } else if (held.fd >= 0) {
                ::close(held.fd);
                held.fd = -1;
            }
        }
    }
    if (held.fd < 0) return file_identity(path);
    struct stat st{};
    if (::fstatat(held.fd, path.c_str() + cut + 1, &st, 0) != 0) return std::nullopt;
    return identity_of(st);
}

// ---------------------------------------------------------------- flag

FileFlag::FileFlag(viewcore::OpenFilePtr tree, std::string_view flag_name)
    : tree_(std::move(tree)), name_(flag_name) {
    const int at = tree_->fd();
    int fd = ::openat(at, name_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // A link of the flag's name is no flag of ours: it goes, unfollowed.
    if (fd < 0 && errno == ELOOP && ::unlinkat(at, name_.c_str(), 0) == 0)
        fd = ::openat(at, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The detail names the run's folder: the flag is the viewer's own business.
    if (fd < 0) throw_file_error(errno, tree_->path());
    ::futimens(fd, nullptr);
    ::close(fd);
}

FileFlag::~FileFlag() {
    if (held_) ::unlinkat(tree_->fd(), name_.c_str(), 0);
}

void FileFlag::release() {
    held_ = false;
    if (::unlinkat(tree_->fd(), name_.c_str(), 0) != 0 && errno != ENOENT) throw_file_error(errno, tree_->path());
}

// ---------------------------------------------------------------- temp dir

namespace {

// The temporary-files location as named now. One that is gone (a tmp
// cleaner removed TMPDIR) is a FileError as any failure to make a
// directory there, which callers answer or fall back from.
fs::path temporary_location() {
    std::error_code ec;
    fs::path found = fs::temp_directory_path(ec);
    if (ec) {
        // The library's error names no folder: the one users set, when set.
        const char* named = std::getenv("TMPDIR");
        throw_file_error(ec.value(), named && *named ? named : "the temporary-files folder");
    }
    return found;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
    LiveTempDirs& live = live_temp_dirs();
    std::string templ = (temporary_location() / (std::string(prefix) + owner_tag() + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw_file_error(errno, templ);
    path_ = templ;
    note_identity();
    std::lock_guard lock(live.mutex);
    live.paths.emplace(templ, ::getpid());
}

TempDir::~TempDir() {
    try {
        remove();
    } catch (...) {
        // Left for the exit handler.
    }
}

void TempDir::note_identity() {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0) throw_file_error(errno, path_.string());
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
}

bool TempDir::make_again() {
    // Whatever stops it (the name taken, its folder gone too), the caller
    // makes a new one, whose failure then says why.
    if (::mkdir(path_.c_str(), 0700) != 0) return false;
    note_identity();
    return true;
}

bool TempDir::intact() const {
    struct stat st{};
    // The inode of one removed may be reused by an entry of another
    // account: its owner and mode tell it apart.
    return !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_dev) == device_ && static_cast<std::uint64_t>(st.st_ino) == inode_ &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void TempDir::remove() {
    if (path_.empty()) return;
    viewcore::open_file_cache().forget(path_.string());
    struct stat st{};
    const bool ours = ::lstat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
                      static_cast<std::uint64_t>(st.st_ino) == inode_;
    std::error_code ec;
    if (ours) viewcore::remove_tree(path_, ec);
    if (ec) throw_file_error(ec.value(), path_.string());
    LiveTempDirs& live = live_temp_dirs();
    std::lock_guard lock(live.mutex);
    live.paths.erase(path_.string());
    path_.clear();
}

// ---------------------------------------------------------------- extraction jobs

// One extraction into the working directory (the whole zip, or one member).
struct Job {
    Job(asio::any_io_executor ex, bool full) : full(full), signal(std::move(ex)) {}
    bool full;
    bool done = false;
    std::exception_ptr error;
    // Woken when the job ends.
    facility::coro::WakeSignal signal;
    std::shared_ptr<ExtractPlan> plan;
    // The zip file it was planned from (once planned).
    std::optional<FileIdentity> from;
    // The working directory's generation it writes for: a tree made again
    // meanwhile holds none of what it wrote.
    std::uint64_t generation = 0;
};

// One working directory of the process, shared by every Archive object
// that works in it: one extraction at a time runs there, whichever object
// started it, and its extracted bytes count against the process's budget.
// Touched on the event loop; made and dropped under the registry's lock.
struct WorkDir {
    fs::path dir;
    std::string owner;  // the zip (absolute) whose objects work here
    std::shared_ptr<Job> running;
    // Raised whenever the extracted content is removed (another zip's, or
    // an eviction): an object's "extracted" holds only for its generation.
    std::uint64_t generation = 0;
    int busy = 0;  // operations under way in the directory
    // The zip file whose members the directory holds (the last job's);
    // none when emptied, or not known.
    std::optional<FileIdentity> content;
    std::int64_t bytes = 0;
    std::list<WorkDir*>::iterator lru;
    bool in_lru = false;
    // The tree as made or found, held open (so its inode is not reused):
    // every access goes below it, and a path naming another entry now is
    // noticed by its device and inode.
    viewcore::OpenFilePtr root;
    std::uint64_t root_device = 0, root_inode = 0;
    ~WorkDir();
};

namespace {

struct WorkDirs {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<WorkDir>> by_dir;
    std::list<WorkDir*> lru;  // least recently used first
    std::int64_t total = 0;
};

WorkDirs& work_dirs() {
    static WorkDirs* all = new WorkDirs;  // never destroyed: archives may outlive static destruction
    return *all;
}

std::shared_ptr<WorkDir> find_work_dir(const fs::path& dir) {
    WorkDirs& all = work_dirs();
    std::lock_guard lock(all.mutex);
    auto it = all.by_dir.find(dir.string());
    return it == all.by_dir.end() ? nullptr : it->second.lock();
}

std::shared_ptr<WorkDir> acquire_work_dir(const fs::path& dir, const std::string& owner) {
    WorkDirs& all = work_dirs();
    std::lock_guard lock(all.mutex);
    auto& slot = all.by_dir[dir.string()];
    if (auto existing = slot.lock()) return existing;
    auto made = std::make_shared<WorkDir>();
    made->dir = dir;
    made->owner = owner;
    slot = made;
    return made;
}

}  // namespace

WorkDir::~WorkDir() {
    WorkDirs& all = work_dirs();
    std::lock_guard lock(all.mutex);
    if (in_lru) {
        all.lru.erase(lru);
        all.total -= bytes;
    }
    auto it = all.by_dir.find(dir.string());
    if (it != all.by_dir.end() && it->second.expired()) all.by_dir.erase(it);
}

struct Archive::State {
    bool uncompressed = false;
    std::uint64_t generation = 0;  // of the work directory, when `uncompressed` was set
    // The zip file `uncompressed` was set for.
    std::optional<FileIdentity> extracted_from;
    // The zip as check_zip last saw it.
    std::optional<FileIdentity> zip;
    std::shared_ptr<WorkDir> work;
    // Shared with running jobs, so the directory goes only after they end.
    std::shared_ptr<TempDir> tmpdir;
    // A temporary working directory (made on first need), not a kept one.
    bool temporary = false;
    bool closing = false;

    // An extraction of another zip than the one seen last (replaced while
    // it ran) is none of this one's.
    bool extracted() const { return uncompressed && generation == work->generation && extracted_from == zip; }
};

namespace {

// Counts an operation under way in a working directory; close waits for none.
struct Busy {
    std::shared_ptr<WorkDir> work;
    explicit Busy(std::shared_ptr<WorkDir> w) : work(std::move(w)) { ++work->busy; }
    ~Busy() { --work->busy; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

// The descriptors kept open on a working directory's files go before the
// files are removed or written again: a kept one would show the old content.
void forget_open_files(const fs::path& dir) { viewcore::open_file_cache().forget(dir.string()); }

// Removes what was extracted into the working directory: every visible
// entry but the cache and the health file, which are the run's and not the
// zip's members. Below the tree held open, so a link never leads it out.
void remove_extracted(const WorkDir& work) {
    forget_open_files(work.dir);
    if (!work.root) return;
    try {
        for_each_entry(*work.root, [](int dirfd, const char* name) {
            if (name[0] == '.' || name == settings::CACHED_RESULT_FILE || name == settings::ZOLTO_HEALTH_FILE) return;
            std::error_code rm;
            viewcore::remove_tree_at(dirfd, name, rm);
        });
    } catch (const Error&) {
        // A tree that went is empty enough.
    }
}

// Marks a working directory used now.
void touch(WorkDir& work) {
    WorkDirs& all = work_dirs();
    std::lock_guard lock(all.mutex);
    if (work.in_lru) all.lru.splice(all.lru.end(), all.lru, work.lru);
}

// Records what a working directory holds after an extraction, then removes
// the extracted content of the least recently used others while the total
// is over the budget. Directories with work under way are passed over.
void account(WorkDir& work, std::int64_t bytes) {
    WorkDirs& all = work_dirs();
    std::vector<WorkDir*> evict;
    {
        std::lock_guard lock(all.mutex);
        if (!work.in_lru) {
            work.lru = all.lru.insert(all.lru.end(), &work);
            work.in_lru = true;
        } else {
            all.lru.splice(all.lru.end(), all.lru, work.lru);
        }
        all.total += bytes - work.bytes;
        work.bytes = bytes;
        if (settings::EXTRACTED_BUDGET <= 0) return;
        std::int64_t total = all.total;
        for (WorkDir* other : all.lru) {
            if (total <= settings::EXTRACTED_BUDGET) break;
            if (other == &work || other->busy > 0 || other->running) continue;
            evict.push_back(other);
            total -= other->bytes;
        }
    }
    for (WorkDir* other : evict) {
        logger().debug("evict %s", other->dir.string());
        remove_extracted(*other);
        ++other->generation;
        other->content.reset();
        std::lock_guard lock(all.mutex);
        all.total -= other->bytes;
        other->bytes = 0;
        all.lru.erase(other->lru);
        other->in_lru = false;
    }
}

// The working directory's content no longer is this zip's: emptied, and
// nothing extracted counts any more.
void forget_content(WorkDir& work);

void forget_extracted(WorkDir& work) {
    remove_extracted(work);
    forget_content(work);
}

// Nothing in the working directory counts as extracted any more.
void forget_content(WorkDir& work) {
    ++work.generation;
    work.content.reset();
    WorkDirs& all = work_dirs();
    std::lock_guard lock(all.mutex);
    if (work.in_lru) {
        all.total -= work.bytes;
        all.lru.erase(work.lru);
        work.in_lru = false;
    }
    work.bytes = 0;
}

// A short, stable name for one archive path (FNV-1a, 48 bits in hex).
std::string short_hash(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
    return buf;
}

std::string absolute_text(const std::string& file) { return fs::absolute(file).lexically_normal().string(); }

// The zip a kept working directory's stamp names, or empty.
std::string stamped_owner(const fs::path& dir) {
    // Only a directory's own stamp counts (tree() sets aside anything else).
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (::lstat((dir / STAMP_FILE).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    try {
        Value recorded = parse_json(read_whole_file(dir / STAMP_FILE));
        if (recorded.is_map())
            if (const Value* path = recorded.as_map().find("path"); path && path->is_string())
                return std::string(path->as_string());
    } catch (const Error&) {
    }
    return {};
}

asio::awaitable<void> extract_part(std::shared_ptr<ExtractPlan> plan, size_t k) {
    plan->extract_part(k);
    co_return;
}

// Inflates the plan's parts in parallel on the worker pool. The first real
// failure wins over the "stopped" failures it caused in the other parts.
asio::awaitable<void> run_parts(std::shared_ptr<ExtractPlan> plan) {
    using Op = decltype(asio::co_spawn(worker_pool(), extract_part(plan, 0), asio::deferred));
    std::vector<Op> ops;
    for (size_t k = 0; k < plan->parts(); ++k) ops.push_back(asio::co_spawn(worker_pool(), extract_part(plan, k), asio::deferred));
    if (ops.empty()) co_return;
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::exception_ptr stopped;
    for (size_t i : order) {
        if (!errors[i]) continue;
        try {
            std::rethrow_exception(errors[i]);
        } catch (const ExtractionStopped&) {
            if (!stopped) stopped = errors[i];
        }
    }
    if (stopped) std::rethrow_exception(stopped);
}

asio::awaitable<void> run_job(std::shared_ptr<Archive::State> state, std::shared_ptr<Job> job,
                              std::shared_ptr<TempDir> keep) {
    std::exception_ptr error;
    try {
        co_await run_parts(job->plan);
    } catch (...) {
        error = std::current_exception();
    }
    job->done = true;
    job->error = error;
    job->plan.reset();
    // Opened while the files were being written: not kept.
    forget_open_files(state->work->dir);
    if (job->full && !error) {
        state->uncompressed = true;
        state->generation = job->generation;
        state->extracted_from = job->from;
    }
    if (state->work->running == job) state->work->running.reset();
    job->signal.wake_all();
    keep.reset();
}

// Waits for the job's end; its failure is the caller's to look at. Throws
// only when this wait itself is cancelled.
asio::awaitable<void> await_job(std::shared_ptr<Job> job) {
    if (job->done) co_return;
    boost::system::error_code ec;
    co_await job->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!job->done) facility::coro::throw_cancelled();
}

// A job holds the working directory from its planning on, so callers that
// come meanwhile wait for it instead of planning the same extraction again.
asio::awaitable<std::shared_ptr<Job>> begin_job(std::shared_ptr<Archive::State> state, bool full) {
    auto ex = co_await asio::this_coro::executor;
    auto job = std::make_shared<Job>(ex, full);
    job->generation = state->work->generation;
    state->work->running = job;
    forget_open_files(state->work->dir);
    co_return job;
}

// Runs a planned job, or ends it with the planning's failure.
void start_job(const std::shared_ptr<Archive::State>& state, const std::shared_ptr<Job>& job,
               std::exception_ptr planning_failed) {
    if (planning_failed) {
        job->done = true;
        job->error = planning_failed;
        if (state->work->running == job) state->work->running.reset();
        job->signal.wake_all();
        return;
    }
    asio::co_spawn(job->signal.get_executor(), run_job(state, job, state->tmpdir), [](std::exception_ptr e) {
        if (e) logger().error("extraction task failed unexpectedly");
    });
}

size_t extraction_parts() { return std::max(1u, std::thread::hardware_concurrency()); }

// Times an extraction or a parse starts again for a zip that changed under
// it, before it gives up with ZipChanged.
constexpr int CHANGED_ROUNDS = 4;

bool changed(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const ZipChanged&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The viewer's own files at the top of a working directory.
constexpr std::string_view OWN_NAMES[] = {STAMP_FILE, PARSING_FLAG, ARCHIVE_FILE};

// The working directory's own files: a zip member of such a name would
// stand for the viewer's bookkeeping, so none is extracted.
std::vector<std::string> reserved_names() {
    std::vector<std::string> names{settings::CACHED_RESULT_FILE, settings::ZOLTO_HEALTH_FILE};
    for (std::string_view own : OWN_NAMES) names.emplace_back(own);
    return names;
}

}  // namespace

bool own_file(std::string_view relative) {
    const std::string_view top = relative.substr(0, relative.find('/'));
    if (std::find(std::begin(OWN_NAMES), std::end(OWN_NAMES), top) != std::end(OWN_NAMES)) return true;
    for (std::string_view written : {std::string_view(STAMP_FILE), std::string_view(settings::CACHED_RESULT_FILE)})
        if (top.starts_with(temp_name_of(written))) return true;
    // Extractions write their part files in every folder.
    for (std::size_t at = 0; at < relative.size();) {
        if (relative.substr(at).starts_with(PART_FILE_PREFIX)) return true;
        const std::size_t slash = relative.find('/', at);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return false;
}

// ---------------------------------------------------------------- archive

Archive::Archive(fs::path archive, fs::path unzip_dir)
    : FileHandler(fs::path()), file_(archive.string()), health_(Map()), state_(std::make_shared<State>()) {
    if (unzip_dir.empty()) {
        state_->temporary = true;
        state_->work = std::make_shared<WorkDir>();
        return;
    }
    // "..zip" or "...zip" would make the unzip directory itself, or its
    // parent, the working directory.
    const std::string stem = archive.stem().string();
    if (stem.empty() || stem == "." || stem == "..")
        throw ValueError("Refused archive '" + archive.filename().string() +
                         "': its name gives no working directory of its own");
    const std::string owner = absolute_text(file_);
    // One working directory per zip: the stem's, unless another zip of the
    // same stem (another root) holds it, in this process or by its stamp;
    // then the stem and a short hash of the zip's path.
    auto held_by_other = [&owner](const fs::path& dir) {
        if (auto work = find_work_dir(dir); work && work->owner != owner) return true;
        const std::string stamped = stamped_owner(dir);
        return !stamped.empty() && stamped != owner;
    };
    fs::path dir = unzip_dir / stem;
    if (held_by_other(dir)) dir = unzip_dir / (stem + "-" + short_hash(owner));
    dir_ = std::move(dir);
    state_->work = acquire_work_dir(dir_, owner);
    // What a server killed while it wrote here left goes at the next start.
    remove_dead_writers_files(*tree());
}

Archive::~Archive() {
    // An extraction under way stops at its next chunk; a temporary
    // directory goes when the job lets go of it.
    if (state_->temporary && state_->work->running && state_->work->running->plan) state_->work->running->plan->stop();
    if (document_file_ && document_file_->own) DocumentFiles::shared().remove(document_file_->path);
}

void Archive::stop_extraction() {
    if (state_->work->running && state_->work->running->plan) state_->work->running->plan->stop();
}

bool Archive::_uncompressed() const { return state_->extracted(); }

namespace {

// Makes the kept working directory `dir` unless a directory is there. An
// entry in its place that is none (a link, a file: nothing the viewer
// made) is renamed aside, kept for its owner, with a warning.
void make_kept_dir(const fs::path& dir) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::mkdir(dir.c_str(), 0777) == 0) return;
        if (errno != EEXIST) throw_file_error(errno, dir.string());
        struct stat st{};
        if (::lstat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            throw_file_error(errno, dir.string());
        }
        if (S_ISDIR(st.st_mode)) return;
        for (int n = 1;; ++n) {
            fs::path aside = dir;
            aside += ".set-aside-" + std::to_string(n);
            if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
                logger().warning("%s is no working directory the viewer made: set aside as %s", dir.string(),
                                 aside.string());
                break;
            }
            if (errno != EEXIST || n >= 1000) throw_file_error(errno, dir.string());
        }
    }
    throw_file_error(EEXIST, dir.string());
}

// A new temporary working directory for `archive`. None to be had (the
// temporary-files folder gone or full) is the server's want for now, not
// the request's fault nor a run that is not there: UnavailableError with
// the reason, the path only in the log.
std::shared_ptr<TempDir> new_working_dir(const std::string& archive) {
    try {
        return std::make_shared<TempDir>(TEMP_DIR_PREFIX);
    } catch (const FileError& e) {
        logger().warning("%s: no working directory can be made: %s", archive, std::string(e.what()));
        throw viewcore::UnavailableError("No working directory can be made for the run in the temporary-files folder: " +
                                         std::string(std::strerror(e.error_number())));
    }
}

}  // namespace

viewcore::OpenFilePtr Archive::tree() {
    if (exited_ || state_->closing) throw TypeError("the archive's working directory was removed");
    make_temporary_dir();
    WorkDir& work = *state_->work;
    struct stat st{};
    if (work.root && ::lstat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_dev) == work.root_device &&
        static_cast<std::uint64_t>(st.st_ino) == work.root_inode) {
        // Another object of the same directory made it, or made it again.
        if (files_.root != work.root) read_below(work.root);
        return work.root;
    }
    const bool lost = work.root != nullptr;
    if (lost)
        logger().warning("The working directory %s of %s is gone or was replaced: making it again and extracting again",
                         dir_.string(), file_);
    if (!state_->temporary) {
        make_kept_dir(dir_);
    } else if (lost && !state_->tmpdir->make_again()) {
        // Another entry took the name, or its folder went too: a new
        // directory, and what was parsed names files under the old path.
        auto made = new_working_dir(file_);
        forget_open_files(dir_);
        dir_ = made->path();
        work.dir = dir_;
        state_->tmpdir = std::move(made);
        drop_zip_content();
    }
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw_file_error(err, dir_.string());
    }
    work.root = std::make_shared<const viewcore::OpenFile>(fd, dir_.string());
    work.root_device = static_cast<std::uint64_t>(st.st_dev);
    work.root_inode = static_cast<std::uint64_t>(st.st_ino);
    if (lost) {
        // Nothing there is what was extracted or read before.
        forget_open_files(dir_);
        forget_content(work);
        ++content_version_;
    }
    read_below(work.root);
    return work.root;
}

void Archive::read_below(viewcore::OpenFilePtr root) {
    files_ = {&viewcore::open_file_cache(), dir_.string(), std::move(root), &own_file};
}

bool Archive::holds_file(const std::string& name) const {
    const std::shared_ptr<WorkDir>& work = state_->work;
    struct stat st{};
    return work->root && ::fstatat(work->root->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

const fs::path& Archive::dir() const {
    if (!exited_) make_temporary_dir();
    return dir_;
}

void Archive::make_temporary_dir() const {
    if (!state_->temporary || state_->tmpdir || exited_) return;
    auto made = new_working_dir(file_);
    // The path is the archive's state, made on first need behind a const
    // accessor; no Archive is ever a const object.
    auto& self = const_cast<Archive&>(*this);
    self.dir_ = made->path();
    state_->work->dir = made->path();
    state_->tmpdir = std::move(made);
}

asio::awaitable<void> Archive::extract_archive() {
    FileFlag flag(tree(), ARCHIVE_FILE);
    // A zip replaced since its extraction is extracted again; a gone one
    // is not served from a temporary directory.
    check_zip();
    Busy busy(state_->work);
    co_await extract_whole();
    flag.release();
}

asio::awaitable<void> Archive::extract_whole() {
    // Extractions that ended for a zip replaced meanwhile.
    for (int stale = 0;;) {
        if (state_->extracted()) co_return;
        if (stale >= CHANGED_ROUNDS)
            throw ZipChanged("Archive '" + file_ + "' kept changing while it was being extracted");
        if (std::shared_ptr<Job> job = state_->work->running) {
            co_await await_job(job);
            // A change seen meanwhile: what the job made is the old zip's.
            check_zip();
            if (!job->full || !job->from) continue;
            if (job->from == state_->zip && !changed(job->error)) {
                if (job->error) std::rethrow_exception(job->error);
                // Another object's extraction of this zip counts for this one too.
                state_->uncompressed = true;
                state_->generation = job->generation;
                state_->extracted_from = job->from;
                co_return;
            }
            ++stale;
            continue;
        }
        std::shared_ptr<Job> job = co_await begin_job(state_, true);
        std::exception_ptr planning_failed;
        try {
            logger().debug("extract all %s", fs::path(file_).filename().string());
            // Opening the zip reads its central directory, and planning walks
            // it: both on the worker pool, never on the event loop.
            auto make_plan = [file = file_, dir = dir_, root = state_->work->root] {
                ZipReader zip(file);
                return std::make_shared<ExtractPlan>(zip, dir, std::nullopt, settings::MAX_EXTRACTED_SIZE,
                                                     extraction_parts(), reserved_names(), root->fd());
            };
            job->plan = co_await run_blocking(std::move(make_plan));
            take_directory(*job);
        } catch (...) {
            planning_failed = std::current_exception();
        }
        start_job(state_, job, planning_failed);
        co_await await_job(job);
        if (planning_failed) std::rethrow_exception(planning_failed);
        check_zip();
        // What finished is a replaced zip's: the current one is extracted.
        if (job->from != state_->zip || changed(job->error)) {
            ++stale;
            continue;
        }
        if (job->error) std::rethrow_exception(job->error);
        co_await account_extracted();
        co_return;
    }
}

void Archive::take_directory(Job& job) {
    const ExtractPlan& plan = *job.plan;
    job.from = plan.from();
    WorkDir& work = *state_->work;
    // Members of another zip (one replaced while it was extracted) go
    // before this one's are written beside them.
    if (work.content && *work.content != plan.from()) forget_extracted(work);
    ensure_stamp(plan.from());
    work.content = plan.from();
    // Left out: named in the warnings, the rest is served.
    const std::vector<SkippedMember>& skipped = plan.skipped();
    constexpr std::size_t named = 20;
    for (std::size_t i = 0; i < skipped.size() && i < named; ++i) {
        const std::string& name = skipped[i].name;
        logger().warning("Member '%s' of %s left out: %s", name.size() > 200 ? name.substr(0, 200) + "..." : name,
                         file_, skipped[i].reason);
    }
    if (skipped.size() > named)
        logger().warning("%d more members of %s left out", static_cast<std::int64_t>(skipped.size() - named), file_);
}

asio::awaitable<void> Archive::account_extracted() {
    auto measure = [dir = dir_] { return viewcore::tree_file_bytes(dir); };
    const std::int64_t bytes = co_await run_blocking(std::move(measure));
    account(*state_->work, bytes);
}

asio::awaitable<void> Archive::extract_member(std::string name, bool force, FileIdentity from) {
    while (std::shared_ptr<Job> job = state_->work->running) {
        co_await await_job(job);
        if (job->full && !job->error && job->from == from) force = false;
    }
    // A file there of another zip's extraction is none of this one's.
    if (state_->work->content && *state_->work->content != from) force = true;
    if (!force && holds_file(name)) co_return;
    std::shared_ptr<Job> job = co_await begin_job(state_, false);
    std::exception_ptr planning_failed;
    try {
        auto make_plan = [file = file_, dir = dir_, name, root = state_->work->root] {
            ZipReader zip(file);
            return std::make_shared<ExtractPlan>(zip, dir, name, settings::MAX_EXTRACTED_SIZE, 1, reserved_names(),
                                                 root->fd());
        };
        job->plan = co_await run_blocking(std::move(make_plan));
        // The parse asking for it read another zip: it starts again.
        if (job->plan->from() != from)
            throw ZipChanged("Archive '" + file_ + "' was replaced while it was being parsed");
        take_directory(*job);
    } catch (...) {
        planning_failed = std::current_exception();
    }
    start_job(state_, job, planning_failed);
    co_await await_job(job);
    if (job->error) std::rethrow_exception(job->error);
    co_await account_extracted();
}

// Caller-given names are checked before an extraction starts for them.
asio::awaitable<List> Archive::listdir(std::optional<std::string> folder, std::int64_t _depth, Value _parent_id) {
    if (folder) confined_path(dir(), *folder);
    tree();  // made again when it went; throws once the archive is closed
    check_zip();
    Busy busy(state_->work);
    if (!state_->extracted()) co_await extract_archive();
    touch(*state_->work);
    co_return co_await FileHandler::listdir(std::move(folder), _depth, std::move(_parent_id));
}

asio::awaitable<Value> Archive::read_file(std::string filename, bool read_lines) {
    confined_path(dir(), filename);
    tree();  // made again when it went; throws once the archive is closed
    check_zip();
    Busy busy(state_->work);
    if (!state_->extracted()) co_await extract_archive();
    touch(*state_->work);
    co_return co_await FileHandler::read_file(std::move(filename), read_lines);
}

asio::awaitable<Value> Archive::read_bytes(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                           std::int64_t offset, std::int64_t limit) {
    tree();  // made again when it went; throws once the archive is closed
    check_zip();
    Busy busy(state_->work);
    if (!state_->extracted()) co_await extract_archive();
    touch(*state_->work);
    co_return co_await FileHandler::read_bytes(std::move(logfile), log_start, log_size, offset, limit);
}

asio::awaitable<Value> Archive::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                           std::optional<std::int64_t> limit, std::int64_t log_start,
                                           std::int64_t log_size) {
    tree();  // made again when it went; throws once the archive is closed
    check_zip();
    Busy busy(state_->work);
    if (!state_->extracted()) co_await extract_archive();
    touch(*state_->work);
    co_return co_await FileHandler::read_lines(std::move(logfile), offset, limit, log_start, log_size);
}

std::optional<Value> Archive::read_bytes_now(const std::string& logfile, std::int64_t log_start,
                                             std::int64_t log_size, std::int64_t offset, std::int64_t limit) {
    tree();  // made again when it went; throws once the archive is closed
    check_zip();
    if (!state_->extracted()) return std::nullopt;
    touch(*state_->work);
    return viewcore::read_bytes_now(logfile, log_start, log_size, offset, limit, files_);
}

std::optional<Value> Archive::read_lines_now(const std::string& logfile, std::optional<std::int64_t> offset,
                                             std::optional<std::int64_t> limit, std::int64_t log_start,
                                             std::int64_t log_size) {
    tree();  // made again when it went; throws once the archive is closed
    check_zip();
    if (!state_->extracted()) return std::nullopt;
    touch(*state_->work);
    return viewcore::read_lines_now(logfile, offset, limit, log_start, log_size, files_);
}

// ---------------------------------------------------------------- stamp

namespace {

// The stamp naming the zip file `from` under the path `file`.
Value zip_stamp(const std::string& file, const FileIdentity& from) {
    Map m;
    m.set("path", fs::absolute(file).lexically_normal().string());
    m.set("device", static_cast<std::int64_t>(from.device));
    m.set("inode", static_cast<std::int64_t>(from.inode));
    m.set("size", from.size);
    m.set("mtime_ns", from.mtime_ns);
    m.set("ctime_ns", from.ctime_ns);
    return Value(std::move(m));
}

}  // namespace

bool Archive::stamp_matches(const std::optional<FileIdentity>& zip) const {
    if (state_->temporary) return true;
    if (!holds_file(std::string(STAMP_FILE))) {
        // None says nothing of another zip; a link or a folder of that name
        // is no stamp of ours, and what is beside it no content of this zip.
        struct stat st{};
        return ::fstatat(state_->work->root->fd(), std::string(STAMP_FILE).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
               errno == ENOENT;
    }
    std::string text;
    try {
        text = read_whole_file(dir_ / STAMP_FILE);
    } catch (const FileNotFoundError&) {
        return true;  // nothing says another zip was here
    } catch (const Error&) {
        return false;
    }
    try {
        Value recorded = parse_json(text);
        if (!recorded.is_map()) return false;
        const Map& rec = recorded.as_map();
        if (rec.get("path") != Value(fs::absolute(file_).lexically_normal().string())) return false;
        // A zip gone since keeps what was made from it.
        if (!zip) return true;
        const Value now = zip_stamp(file_, *zip);
        // A zip replaced under the same name may keep its size and time.
        // A stamp written before change times were recorded names its zip
        // by the rest; it is written again with one on the next stamping.
        return rec.get("device") == now.at("device") && rec.get("inode") == now.at("inode") &&
               rec.get("size") == now.at("size") && rec.get("mtime_ns") == now.at("mtime_ns") &&
               (!rec.contains("ctime_ns") || rec.get("ctime_ns") == now.at("ctime_ns"));
    } catch (const Error&) {
        return false;
    }
}

void Archive::ensure_stamp(const FileIdentity& from) {
    if (state_->temporary) return;
    std::string text = to_json(zip_stamp(file_, from));
    std::string recorded;
    try {
        if (holds_file(std::string(STAMP_FILE))) recorded = read_whole_file(dir_ / STAMP_FILE);
    } catch (const Error&) {
    }
    if (recorded == text) return;
    if (!stamp_matches(from)) {
        // What is here, cache included, is another zip's: nothing of it may
        // be listed or parsed as this one's.
        forget_extracted(*state_->work);
        std::error_code ec;
        fs::remove(dir_ / settings::CACHED_RESULT_FILE, ec);
    }
    // A failure names the run's folder, not the viewer's own file.
    write_file_atomically(dir_ / STAMP_FILE, text, dir_.string());
}

void Archive::check_zip() {
    struct stat st{};
    if (::stat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // A kept working directory outlives its zip on purpose: its cache
        // and extraction stand for the run (their stamp names this zip).
        if (!state_->temporary) return;
        // Nothing else may be served from a zip that is gone: not its old
        // extraction, nor its old document.
        drop_zip_content();
        state_->zip.reset();
        throw_file_error(ENOENT, file_);
    }
    const FileIdentity now = identity_of(st);
    if (state_->zip && *state_->zip != now) {
        logger().info("Archive %s changed: extracting and parsing it again", file_);
        drop_zip_content();
    }
    state_->zip = now;
}

void Archive::drop_zip_content() {
    forget_open_files(dir_);
    // What was read from the files goes with them.
    ++content_version_;
    let_go_of_run();
    forget_document_file();
    parsed_from_.reset();
    ++parse_generation_;
    state_->uncompressed = false;
    // No working directory yet (or none left): nothing in it to drop.
    if (dir_.empty()) return;
    // An extraction under way ends on its own and counts for nothing; what
    // it wrote goes before the next extraction writes (take_directory).
    if (!state_->work->running) forget_extracted(*state_->work);
    std::error_code ec;
    fs::remove(dir_ / settings::CACHED_RESULT_FILE, ec);
    if (!state_->temporary) fs::remove(dir_ / STAMP_FILE, ec);
}

// ---------------------------------------------------------------- parsing

asio::awaitable<std::shared_ptr<BaseResultsParser>> Archive::parse_archive(bool result_store, Map kwargs,
                                                                          CacheRead read) {
    ++parses_started_;
    FileFlag flag(tree(), PARSING_FLAG);
    Busy busy(state_->work);
    std::unique_ptr<Sources> seen;
    std::shared_ptr<BaseResultsParser> parsed;
    for (int round = 1;; ++round) {
        // What this parse reads, as it is before it reads it: a file changed
        // after this point differs from what is recorded here.
        seen = std::make_unique<Sources>();
        seen->cache_path = (dir_ / settings::CACHED_RESULT_FILE).string();
        seen->health_path = (dir_ / settings::ZOLTO_HEALTH_FILE).string();
        seen->zip = file_identity(file_);
        seen->cache = file_identity(seen->cache_path);
        seen->health = file_identity(seen->health_path);
        // Nothing stands for the outcome until this parse has one.
        parsed_from_.reset();
        ++parse_generation_;
        check_zip();
        try {
            parsed = co_await parse_flagged(result_store, kwargs, ++parse_tickets_, read);
            break;
        } catch (const ZipChanged&) {
            parsed_from_.reset();
            ++parse_generation_;
            if (round >= CHANGED_ROUNDS) throw;
        } catch (...) {
            parsed_from_.reset();
            ++parse_generation_;
            // Parsing again would fail the same way while these files stand.
            if (fails_the_run(std::current_exception())) {
                parsed_from_ = std::move(seen);
                outcome_failed_ = true;
                outcome_error_ = std::current_exception();
            }
            throw;
        }
        logger().info("Archive %s changed while it was parsed: parsing it again", file_);
    }
    flag.release();
    // The cache this very call wrote is part of its outcome.
    if (result_store) seen->cache = file_identity(seen->cache_path);
    parsed_from_ = std::move(seen);
    outcome_failed_ = false;
    outcome_error_ = nullptr;
    ++parse_generation_;
    co_return parsed;
}

bool Archive::take_back(std::shared_ptr<BaseResultsParser> parser, std::uint64_t token) {
    if (!parser || !parser->fully_decoded() || whole_results() || token == 0 || parse_token() != token) return false;
    set_run({std::move(parser), nullptr, std::nullopt});
    return true;
}

void Archive::set_run(Run run) {
    // The run let go of here is freed after the keeper was told (a big one
    // on the worker pool: freed_off_the_loop).
    Run gone = std::exchange(run_, std::move(run));
    if (keeper_) keeper_(*this);
}

void Archive::let_go_of_run() {
    if (!run_.parser && !run_.document) return;
    set_run({});
}

asio::awaitable<Document> Archive::document(bool result_store,
                                            const std::function<void(BaseResultsParser*)>* parsed) {
    if (Document standing = standing_document(); standing.file) co_return standing;
    // The text is the run's own: it goes with its parser.
    if (run_.document && run_.parser && parse_token()) co_return Document{run_.document};
    // The making under way is joined: it goes on while one caller still
    // waits for it, and for a grace once all have left (their clients
    // gone). The work outlives this caller: it keeps its own `parsed`.
    std::function<void(BaseResultsParser*)> on_parsed = parsed ? *parsed : nullptr;
    auto make = [this, result_store, on_parsed]() -> asio::awaitable<Document> {
        co_return co_await make_document(result_store, on_parsed ? &on_parsed : nullptr);
    };
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    auto making = DocumentMaking::join(document_making_, loop, std::move(make));
    co_return co_await making->wait();
}

void Archive::note_document_file(fs::path path, bool own, const std::optional<FileIdentity>& zip) {
    // A directory being closed, or gone, has no document to stand for.
    if (exited_ || state_->closing || dir_.empty()) return;
    struct stat st{};
    const int found = own ? ::stat(path.c_str(), &st) : ::fstatat(tree()->fd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (found != 0 || !S_ISREG(st.st_mode)) return;
    if (document_file_ && document_file_->own && document_file_->path != path)
        DocumentFiles::shared().remove(document_file_->path);
    document_file_ = DocumentFile{std::move(path), own, identity_of(st), zip};
}

namespace {

// Whether the document's whole text is worth making in memory: it and its
// run fit within the kept runs' share of the parse memory bound (half of
// it), so both can be kept for the next asks. Any other is written to a
// file once, a slice at a time, and sent from there.
bool text_fits_whole(std::int64_t text_floor, std::int64_t run_bytes) {
    return text_floor + run_bytes <= viewcore::ParseMemory::shared().limit() / 2;
}

}  // namespace

asio::awaitable<Document> Archive::make_document(bool result_store,
                                                 const std::function<void(BaseResultsParser*)>* parsed) {
    // Held here from the parse to the text, whatever the archive lets go
    // of meanwhile: the callers get the run this work parsed or found.
    std::shared_ptr<BaseResultsParser> parser = whole_results();
    // Taken with the parser, never later: a file written from it stands
    // for this zip, whatever is under the zip's name by the time it is written.
    std::optional<RunSource> source = run_source();
    if (!parser || !source) {
        // Not held while the parse waits: the bound may need its room.
        parser.reset();
        // A cache is checked whole and decoded only as far as the overview:
        // it is the document, sent as it stands. Without one the run is
        // parsed whole all the same.
        parser = co_await parse_archive(result_store, {}, CacheRead::overview);
        source = run_source();
        if (parsed) (*parsed)(parser.get());
        if (Document standing = standing_document(); standing.file) co_return standing;
        if (!parser->fully_decoded()) {
            // A cache read but not standing (changed meanwhile): read
            // again whole, never decoded further while its text is held.
            parser.reset();
            parser = co_await parse_archive(result_store, {}, CacheRead::whole);
            source = run_source();
            if (Document standing = standing_document(); standing.file) co_return standing;
        }
    }
    // The section index, built on the loop after the decoding, sets fields
    // of the records: done before the pool reads them.
    if (!parser->fully_decoded()) co_await parser->complete();
    const std::int64_t floor = co_await text_estimate(*parser);
    if (text_fits_whole(floor, parser->held_bytes())) {
        std::shared_ptr<const std::string> text;
        bool refused = false;
        try {
            // Written under the parse memory bound, starting from a
            // reservation of at least its size, ahead of the parses waiting.
            const Value* document = &std::as_const(*parser).results();
            // Counted in the bound as long as any reader holds it, past its run's keeping.
            auto write = [document, &text] { text = viewcore::bounded_text(to_json(*document)); };
            const std::string what = "Writing the document of " + file_;
            // This work holds its run meanwhile: the text's room is asked beside it.
            co_await viewcore::run_bounded(floor, what, std::move(write), viewcore::Turn::ahead,
                                           parser->held_bytes());
        } catch (const viewcore::ParseMemoryError& e) {
            // The estimate fell short: a file after all, no failure.
            logger().debug("%s: %s; the document is written to a file instead", file_, std::string(e.what()));
            refused = true;
        }
        if (!refused) {
            if (run_.parser == parser) {
                Run with_text = run_;
                with_text.document = text;
                set_run(std::move(with_text));
            }
            co_return Document{text};
        }
    }
    co_return co_await write_document_file(std::move(parser), std::move(source));
}

std::optional<Archive::RunSource> Archive::run_source() const {
    if (!parse_token()) return std::nullopt;
    return RunSource{parsed_from_->zip, content_version_};
}

std::uint64_t Archive::last_outcome() const {
    if (!parsed_from_ || exited_ || state_->closing) return 0;
    return parse_generation_;
}

std::uint64_t Archive::parse_outcome() const { return outcome_failed_ ? 0 : last_outcome(); }

std::vector<std::string> Archive::parse_sources() const {
    if (!last_outcome()) return {};
    return {file_, parsed_from_->cache_path, parsed_from_->health_path};
}

std::uint64_t Archive::parse_token(FolderHandles* folders) const {
    return outcome_failed_ ? 0 : outcome_token(folders);
}

std::uint64_t Archive::outcome_token(FolderHandles* folders) const {
    if (!last_outcome()) return 0;
    const Sources& seen = *parsed_from_;
    auto identity = [folders](const std::string& path) {
        return folders ? folders->identity(path) : file_identity(path);
    };
    if (identity(file_) != seen.zip || identity(seen.cache_path) != seen.cache ||
        identity(seen.health_path) != seen.health)
        return 0;
    return parse_generation_;
}

bool Archive::zip_is(const std::optional<FileIdentity>& from) const {
    const std::optional<FileIdentity> now = file_identity(file_);
    // A kept working directory stands for its zip gone since.
    return now == from || (!now && !state_->temporary);
}

bool Archive::commit(std::shared_ptr<BaseResultsParser> parser, std::uint64_t ticket,
                     const std::optional<FileIdentity>& from, std::optional<FileIdentity> cache) {
    // Made from a zip replaced since: another zip's results.
    if (!zip_is(from)) throw ZipChanged("Archive '" + file_ + "' was replaced while it was being parsed");
    // A parse begun later has set its results already: this older one's stay out.
    if (ticket < committed_ticket_) return false;
    committed_ticket_ = ticket;
    set_run({std::move(parser), nullptr, std::move(cache)});
    return true;
}

asio::awaitable<std::shared_ptr<BaseResultsParser>> Archive::parse_flagged(bool result_store, const Map& kwargs,
                                                                          std::uint64_t ticket, CacheRead read) {
    const fs::path cache = dir_ / settings::CACHED_RESULT_FILE;
    const fs::path health = dir_ / settings::ZOLTO_HEALTH_FILE;
    // A link in the health file's place is none: links in the tree are not followed.
    if (holds_file(settings::ZOLTO_HEALTH_FILE))
        health_ = co_await _read_parsed_result(health);
    else
        health_ = Value();
    // The zip this parse stands for: as it is now, then as the parse opens it.
    std::optional<FileIdentity> from = file_identity(file_);

    if (stamp_matches(from) && holds_file(settings::CACHED_RESULT_FILE)) {
        result_parser_ = "BaseResultsParser";
        // The index calls this for every page it serves: a holder made from
        // this very cache file (same inode, size and time) is taken again
        // instead of decoding the file anew.
        std::optional<FileIdentity> identity = file_identity(cache);
        if (identity && run_.parser && run_.cache == identity &&
            (read == CacheRead::overview || run_.parser->fully_decoded()))
            co_return run_.parser;
        auto holder = freed_off_the_loop(std::make_shared<BaseResultsParser>(static_cast<RunArchive&>(*this)));
        // Awaited into a local: g++ 12 mishandles a co_await in a condition.
        const bool taken = co_await take_cached_document(cache, *holder, read);
        if (taken) {
            // Read whole and found a document: its bytes are the document.
            if (commit(holder, ticket, from, identity) && file_identity(cache) == identity)
                note_document_file(settings::CACHED_RESULT_FILE, false, from);
            co_return holder;
        }
    }

    // The registry may grow while a parse awaits; this call tries the rows
    // it saw at its start.
    const parser::ParserRegistry registry = parser::FILE2PARSER;
    std::shared_ptr<BaseResultsParser> made;
    bool committed = false;
    // Why each parser tried failed: the index says it of a run it lists errored.
    std::vector<std::string> failures;
    {
        // The central directory is read, the working directory counted and
        // the registered names looked up among the members on the worker
        // pool: for a zip of many members each is a long walk.
        struct Survey {
            FileIdentity identity;
            bool all_on_disk = false;  // the working directory holds as many entries as the zip
            std::unordered_set<std::string> members;  // the registered names the zip holds as files
        };
        std::vector<std::string> wanted;
        for (const auto& row : registry) wanted.push_back(row.first);
        auto survey = [file = file_, root = state_->work->root, wanted = std::move(wanted)] {
            ZipReader zip(file);
            const std::vector<std::string> names = zip.names();
            Survey found;
            found.identity = zip.identity();
            // A registered name is held when the member standing for that
            // path (the one an extraction writes there) is a file.
            std::unordered_set<std::string_view> files;
            const ChosenMembers chosen = chosen_members(zip);
            for (const ExtractMember& m : chosen.members)
                if (!m.is_dir) files.insert(m.path);
            for (const std::string& name : wanted)
                if (files.contains(name)) found.members.insert(name);
            // A registered name held by anything but a file (a link) is not
            // on disk: the member is extracted over it.
            found.all_on_disk = visible_entries(*root) >= names.size() &&
                                std::none_of(found.members.begin(), found.members.end(), [&root](const std::string& n) {
                                    struct stat st{};
                                    return ::fstatat(root->fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                           !S_ISREG(st.st_mode);
                                });
            return found;
        };
        const Survey found = co_await run_blocking(std::move(survey));
        from = found.identity;
        const bool stale = !stamp_matches(from);
        // Files extracted from another zip (one replaced meanwhile) count for nothing.
        const bool ours = !state_->work->content || *state_->work->content == found.identity;
        const bool extracted = !stale && ours && found.all_on_disk;
        if (extracted) {
            auto held = [this](const std::string& name) { return holds_file(name); };
            const auto rows = parser::rows_to_try(registry, held);
            for (const parser::RegistryRow* row : rows) {
                const auto& [name, cls] = *row;
                // Awaited into a local: g++ 12 mishandles a co_await in a condition.
                made = co_await try_parser(name, cls, kwargs, &failures);
                if (made) {
                    committed = commit(made, ticket, from);
                    break;
                }
            }
        } else {
            logger().debug("unzip to cached_directory: %s", dir_.string());
            auto held = [&found](const std::string& name) { return found.members.contains(name); };
            const auto rows = parser::rows_to_try(registry, held);
            for (const parser::RegistryRow* row : rows) {
                const auto& [name, cls] = *row;
                if (stale || !ours || !holds_file(name)) co_await extract_member(name, stale, found.identity);
                made = co_await try_parser(name, cls, kwargs, &failures);
                if (made) {
                    committed = commit(made, ticket, from);
                    break;
                }
            }
        }
    }
    if (!made) {
        // The parsers may have failed on the files of a zip replaced meanwhile.
        if (!zip_is(from)) throw ZipChanged("Archive '" + file_ + "' was replaced while it was being parsed");
        std::string why;
        for (const std::string& failure : failures) why += (why.empty() ? "" : "; ") + failure;
        if (why.empty()) {
            std::string names;
            for (const auto& row : registry) names += (names.empty() ? "" : ", ") + row.first;
            why = "it holds none of the files the parsers read (" + names + ")";
        }
        throw ParseError("Result " + file_ + " could not be parsed", why);
    }
    if (result_store && committed) {
        ensure_stamp(*from);
        const bool written = co_await write_cache(cache, made);
        // Replaced while the cache was written: it is the old zip's document.
        if (!zip_is(from)) {
            std::error_code ec;
            fs::remove(cache, ec);
            throw ZipChanged("Archive '" + file_ + "' was replaced while it was being parsed");
        }
        if (written) note_document_file(settings::CACHED_RESULT_FILE, false, from);
    }
    co_return made;
}

asio::awaitable<std::shared_ptr<BaseResultsParser>> Archive::try_parser(const std::string& name,
                                                                       const parser::ParserClass& parser_class,
                                                                       const Map& kwargs,
                                                                       std::vector<std::string>* failures) {
    result_parser_ = parser_class.name;
    std::shared_ptr<BaseResultsParser> parser;
    std::exception_ptr failure;
    try {
        // Under the process's one bound on parse memory: the parse waits
        // its turn for what its file surely needs, fails at once when its
        // file alone is over the bound, and is run again when others held
        // the room it grew into.
        const std::string what = "Parsing " + name;
        // The whole parse on the worker pool; the loop takes the parser
        // back once it is done. A parser of its own for each attempt, made
        // there too, so an attempt ended early frees all it built, under
        // its own charge; the one that stands keeps its bytes in the bound
        // for as long as it lives.
        auto whole = [this, &parser, &parser_class, &kwargs] {
            std::shared_ptr<BaseResultsParser> made = parser_class.make(*this, kwargs);
            made->parse_whole();
            made->own_room();
            parser = std::move(made);
        };
        co_await viewcore::run_bounded(viewcore::parse_memory_estimate(dir_ / name), what, std::move(whole));
    } catch (const boost::system::system_error& e) {
        // A cancelled call ends; it is no parser's failure.
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    } catch (const viewcore::ParseMemoryError& e) {
        // Not a fault of the file: said where the server's operator sees it.
        logger().warning("%s: %s", file_, std::string(e.what()));
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return freed_off_the_loop(std::move(parser));
    if (failures) failures->push_back(name + ": " + viewcore::error_description(failure));
    if (logger().isEnabledFor(logging::DEBUG)) {
        logging::LogOptions options;
        options.exc_info = failure;
        logger().log(logging::DEBUG, "Exception encountered when parsing file: %s", {logging::value(name)},
                     std::move(options));
    }
    co_return nullptr;
}

asio::awaitable<Value> Archive::_read_parsed_result(fs::path cached_result_file) {
    if (!path_exists(cached_result_file)) co_return Value();
    logger().debug("Load cached json results from: %s", cached_result_file.string());
    auto read = [path = std::move(cached_result_file)] { return parse_json(read_whole_file(path)); };
    try {
        co_return co_await run_blocking(std::move(read));
    } catch (const Error& e) {
        logger().debug("Exception encountered when read json cache file: %s", std::string(e.what()));
    }
    co_return Value();
}

asio::awaitable<bool> Archive::take_cached_document(fs::path cached_result_file, BaseResultsParser& holder,
                                                    CacheRead read) {
    // Logged as _read_parsed_result logs it: only the decoding is put off.
    if (!path_exists(cached_result_file)) co_return false;
    logger().debug("Load cached json results from: %s", cached_result_file.string());
    // Read, decoded as far as the overview needs, set and parsed on the
    // worker pool; a base parse that fails fails the call.
    bool taken = false;
    std::optional<std::string> unreadable;
    // Decoding a cache is a parse too: it shares the one bound.
    const std::string what = "Reading " + cached_result_file.filename().string();
    const std::int64_t overview = viewcore::parse_memory_estimate(cached_result_file);
    // Read whole, the text and the tree it decodes to (about three times
    // the text): a first reservation that mostly needs no second attempt.
    // A guess, so no more than the bound: a run that fits is never refused for it.
    const std::int64_t estimate =
        read == CacheRead::whole ? std::max(overview, std::min(overview * 2, viewcore::ParseMemory::shared().limit()))
                                 : overview;
    const std::size_t keep_above = read == CacheRead::whole ? SIZE_MAX : CACHE_MEMBER_KEPT_ABOVE;
    auto take = [&holder, &taken, &unreadable, keep_above, path = std::move(cached_result_file)] {
        taken = false;
        unreadable.reset();
        viewcore::ScannedJson document;
        try {
            document = viewcore::scan_json(viewcore::read_text_file(path.string()), keep_above);
        } catch (const Error& e) {
            unreadable = e.what();
            return;
        }
        if (!truthy(document.value)) return;
        try {
            holder.set_results(std::move(document.value), std::move(document.kept));
            holder.parse();
            // The overview's parts, decoded here when they were kept as text.
            holder.meta();
            holder.summary();
            holder.own_room();
        } catch (...) {
            // Freed here, by the charge that made it, not kept while the
            // read waits to be run again.
            holder.set_results(Value());
            throw;
        }
        taken = true;
    };
    try {
        co_await viewcore::run_bounded(estimate, what, std::move(take));
    } catch (const viewcore::ParseMemoryError& e) {
        // Not a fault of the file: said where the server's operator sees it.
        logger().warning("%s: %s", file_, std::string(e.what()));
        throw;
    }
    if (unreadable) logger().debug("Exception encountered when read json cache file: %s", *unreadable);
    co_return taken;
}

asio::awaitable<void> Archive::_write_parsed_result(fs::path cached_result_file, Value parsed_result) {
    // The document is this call's own copy, so it is written out on the
    // worker pool: a big one would hold up every other client.
    auto write = [path = std::move(cached_result_file), document = std::move(parsed_result)] {
        auto fill = [&document](int fd, const std::string& shown) { write_json_slices(fd, document, true, shown); };
        write_file_atomically(path, fill);
    };
    co_await run_blocking(std::move(write));
}

asio::awaitable<std::int64_t> Archive::text_estimate(const BaseResultsParser& parser) {
    const Value* document = &parser.results();
    // At least the document's text; counted on a worker, as a big
    // document is a long walk, and no further than the bound.
    const auto enough = static_cast<std::size_t>(viewcore::ParseMemory::shared().limit()) + 1;
    auto size = [document, enough] { return viewcore::json_size_floor(*document, enough); };
    const std::size_t floor = co_await run_blocking(std::move(size));
    co_return static_cast<std::int64_t>(floor);
}

asio::awaitable<bool> Archive::write_cache(fs::path cached_result_file, std::shared_ptr<BaseResultsParser> parser) {
    // A slice at a time: the parse's room holds the document, and writing
    // it takes a slice more, so a run that fits the bound always gets its
    // cache. The parser is held meanwhile, whatever the archive lets go of.
    const Value* document = &std::as_const(*parser).results();
    auto write = [document, &cached_result_file, root = state_->work->root] {
        // Another server sharing the store may have been killed while it
        // wrote this cache: its temporary file goes before this one is made.
        if (root) remove_dead_writers_files(*root);
        auto fill = [document](int fd, const std::string& shown) { write_json_slices(fd, *document, true, shown); };
        write_file_atomically(cached_result_file, fill);
    };
    try {
        co_await run_blocking(std::move(write));
    } catch (const FileError& e) {
        // The run stands without its cache: parsed again next time.
        logger().warning("%s: %s; its cache is not written", file_, std::string(e.what()));
        co_return false;
    }
    co_return true;
}

// ---------------------------------------------------------------- scope

asio::awaitable<Archive*> Archive::aenter() {
    co_await extract_archive();
    co_await parse_archive();
    co_return this;
}

asio::awaitable<void> Archive::aexit() {
    if (!state_->temporary) co_return;
    // No new work starts; an extraction under way stops; the parses and
    // reads under way end (they may still be awaiting their parser or the
    // extraction) before the directory goes, so none of them writes into a
    // directory that is gone or, with `dir` cleared, into the current one.
    state_->closing = true;
    if (std::shared_ptr<Job> job = state_->work->running) {
        if (job->plan) job->plan->stop();
        co_await await_job(job);
    }
    if (state_->work->busy > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        while (state_->work->busy > 0) {
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    if (exited_) co_return;
    // The job has let go of the directory by now; remove it here and then.
    if (std::shared_ptr<TempDir> tmpdir = std::move(state_->tmpdir)) tmpdir->remove();
    dir_.clear();
    exited_ = true;
    let_go_of_run();
    forget_document_file();
    parsed_from_.reset();
    ++parse_generation_;
}

}  // namespace zolto::log::commands::archive
