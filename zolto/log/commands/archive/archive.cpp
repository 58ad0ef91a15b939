#include "zolto/log/commands/archive/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <map>
#include <thread>
#include <unordered_set>
#include <utility>

#include "facility/logging/logging.hpp"
#include "facility/process/process.hpp"
#include "zolto/log/commands/archive/zipextract.hpp"
#include "zolto/log/commands/common/async.hpp"
#include "zolto/log/commands/common/errors.hpp"
#include "zolto/log/commands/common/json.hpp"
#include "zolto/log/commands/parser/registry/registry.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::archive {

namespace fs = std::filesystem;
namespace logging = facility::logging;

namespace {

logging::Logger& logger() {
    static logging::Logger& l = logging::getLogger("zolto.log.commands.archive");
    return l;
}

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// ---------------------------------------------------------------- files

std::string read_whole_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_file_error(errno, path.string());
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_file_error(errno, path.string());
        }
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Writes `text` to a hidden temporary file beside `path`, flushes it to
// disk and renames it over `path`: readers see the old file or the new one,
// never a part.
void write_file_atomically(const fs::path& path, std::string_view text) {
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw_file_error(errno, path.string());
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
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_file_error(errno, path.string());
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0) throw_file_error(errno, path.string());
    int closing = std::exchange(cleanup.fd, -1);
    if (::close(closing) != 0) throw_file_error(errno, path.string());
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_file_error(errno, path.string());
    ok = true;
}

// JSON text with every non-ASCII character as a \u escape (surrogate pairs
// beyond the basic plane). The writer's output is valid UTF-8 and has
// non-ASCII bytes only inside strings, so a byte scan is enough.
std::string ascii_json(std::string_view json) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(json.size());
    auto escape = [&](unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
    };
    for (size_t i = 0; i < json.size();) {
        auto b = static_cast<unsigned char>(json[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        char32_t cp = b & (0xFF >> (len + 1));
        for (size_t k = 1; k < len && i + k < json.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            escape(0xD800 + (cp >> 10));
            escape(0xDC00 + (cp & 0x3FF));
        } else {
            escape(cp);
        }
    }
    return out;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

size_t visible_entries(const fs::path& dir) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && name.front() != '.') ++n;
    }
    return n;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// ---------------------------------------------------------------- temp dirs

// Temporary working directories still there, with the process that made
// each; at exit a process removes its own (a forked child leaves its
// parent's alone).
struct LiveTempDirs {
    std::mutex mutex;
    std::map<std::string, int> paths;
};

LiveTempDirs& live_temp_dirs() {
    // Never destroyed: the exit handler may run after static destructors.
    static LiveTempDirs* dirs = [] {
        auto* d = new LiveTempDirs;
        facility::process::at_exit([d] {
            std::lock_guard lock(d->mutex);
            const int self = ::getpid();
            for (auto it = d->paths.begin(); it != d->paths.end();) {
                if (it->second != self) {
                    ++it;
                    continue;
                }
                std::error_code ec;
                fs::remove_all(it->first, ec);
                it = d->paths.erase(it);
            }
        });
        return d;
    }();
    return *dirs;
}

}  // namespace

// ---------------------------------------------------------------- flag

FileFlag::FileFlag(const fs::path& dir, std::string_view flag_name) : path_(dir / flag_name) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw_file_error(errno, path_.string());
    ::futimens(fd, nullptr);
    ::close(fd);
}

FileFlag::~FileFlag() {
    if (held_) ::unlink(path_.c_str());
}

void FileFlag::release() {
    held_ = false;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw_file_error(errno, path_.string());
}

// ---------------------------------------------------------------- temp dir

TempDir::TempDir(std::string_view prefix) {
    LiveTempDirs& live = live_temp_dirs();
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw_file_error(errno, templ);
    path_ = templ;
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

void TempDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) throw_file_error(ec.value(), path_.string());
    LiveTempDirs& live = live_temp_dirs();
    std::lock_guard lock(live.mutex);
    live.paths.erase(path_.string());
    path_.clear();
}

// ---------------------------------------------------------------- extraction jobs

// One extraction into the working directory (the whole zip, or one member).
struct Job {
    Job(asio::any_io_executor ex, bool full) : full(full), signal(std::move(ex), asio::steady_timer::time_point::max()) {}
    bool full;
    bool done = false;
    std::exception_ptr error;
    // Never expires; cancelled when the job ends, which wakes every waiter.
    asio::steady_timer signal;
    std::shared_ptr<ExtractPlan> plan;
};

struct Archive::State {
    bool uncompressed = false;
    std::shared_ptr<Job> running;
    // Shared with running jobs, so the directory goes only after they end.
    std::shared_ptr<TempDir> tmpdir;
};

namespace {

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
    if (job->full && !error) state->uncompressed = true;
    if (state->running == job) state->running.reset();
    job->signal.cancel();
    keep.reset();
}

// Waits for the job's end; its failure is the caller's to look at. Throws
// only when this wait itself is cancelled.
asio::awaitable<void> await_job(std::shared_ptr<Job> job) {
    if (job->done) co_return;
    boost::system::error_code ec;
    co_await job->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!job->done) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<std::shared_ptr<Job>> start_job(std::shared_ptr<Archive::State> state,
                                                std::shared_ptr<ExtractPlan> plan, bool full) {
    auto ex = co_await asio::this_coro::executor;
    auto job = std::make_shared<Job>(ex, full);
    job->plan = std::move(plan);
    state->running = job;
    asio::co_spawn(ex, run_job(state, job, state->tmpdir), asio::detached);
    co_return job;
}

size_t extraction_parts() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// ---------------------------------------------------------------- archive

Archive::Archive(fs::path archive, fs::path unzip_dir)
    : FileHandler(fs::path()), file_(archive.string()), health_(Map()), state_(std::make_shared<State>()) {
    if (unzip_dir.empty()) {
        state_->tmpdir = std::make_shared<TempDir>(TEMP_DIR_PREFIX);
        dir_ = state_->tmpdir->path();
        return;
    }
    dir_ = unzip_dir / archive.stem();
    if (::mkdir(dir_.c_str(), 0777) != 0) {
        int err = errno;
        std::error_code ec;
        if (err != EEXIST || !fs::is_directory(dir_, ec)) throw_file_error(err, dir_.string());
    }
}

Archive::~Archive() {
    // An extraction under way stops at its next chunk; a temporary
    // directory goes when the job lets go of it.
    if (state_->running && state_->running->plan) state_->running->plan->stop();
}

bool Archive::_uncompressed() const { return state_->uncompressed; }

const fs::path& Archive::flag_dir() const {
    if (exited_) throw TypeError("the archive's working directory was removed");
    return dir_;
}

asio::awaitable<void> Archive::extract_archive() {
    FileFlag flag(flag_dir(), ARCHIVE_FILE);
    co_await extract_whole();
    flag.release();
}

asio::awaitable<void> Archive::extract_whole() {
    for (;;) {
        if (state_->uncompressed) co_return;
        std::shared_ptr<Job> job = state_->running;
        if (!job) break;
        co_await await_job(job);
        if (job->full) {
            if (job->error) std::rethrow_exception(job->error);
            co_return;
        }
    }
    ZipReader zip(file_);
    logger().debug("extract all %s", fs::path(file_).filename().string());
    ensure_stamp();
    auto plan = std::make_shared<ExtractPlan>(zip, dir_, std::nullopt, settings::MAX_EXTRACTED_SIZE, extraction_parts());
    std::shared_ptr<Job> job = co_await start_job(state_, std::move(plan), true);
    co_await await_job(job);
    if (job->error) std::rethrow_exception(job->error);
}

asio::awaitable<void> Archive::extract_member(const ZipReader& zip, const std::string& name, bool force) {
    while (std::shared_ptr<Job> job = state_->running) {
        co_await await_job(job);
        if (job->full && !job->error) force = false;
    }
    if (!force && path_exists(dir_ / name)) co_return;
    ensure_stamp();
    auto plan = std::make_shared<ExtractPlan>(zip, dir_, name, settings::MAX_EXTRACTED_SIZE, 1);
    std::shared_ptr<Job> job = co_await start_job(state_, std::move(plan), false);
    co_await await_job(job);
    if (job->error) std::rethrow_exception(job->error);
}

// Caller-given names are checked before an extraction starts for them.
asio::awaitable<List> Archive::listdir(std::optional<std::string> folder, std::int64_t _depth, Value _parent_id) {
    if (folder) confined_path(dir_, *folder);
    if (!state_->uncompressed) co_await extract_archive();
    co_return co_await FileHandler::listdir(std::move(folder), _depth, std::move(_parent_id));
}

asio::awaitable<Value> Archive::read_file(std::string filename, bool read_lines) {
    confined_path(dir_, filename);
    if (!state_->uncompressed) co_await extract_archive();
    co_return co_await FileHandler::read_file(std::move(filename), read_lines);
}

asio::awaitable<Value> Archive::read_bytes(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                           std::int64_t offset, std::int64_t limit) {
    if (!state_->uncompressed) co_await extract_archive();
    co_return co_await FileHandler::read_bytes(std::move(logfile), log_start, log_size, offset, limit);
}

asio::awaitable<Value> Archive::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                           std::optional<std::int64_t> limit, std::int64_t log_start,
                                           std::int64_t log_size) {
    if (!state_->uncompressed) co_await extract_archive();
    co_return co_await FileHandler::read_lines(std::move(logfile), offset, limit, log_start, log_size);
}

// ---------------------------------------------------------------- stamp

namespace {

Value zip_stamp(const std::string& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return Value();
    Map m;
    m.set("path", fs::absolute(file).lexically_normal().string());
    m.set("size", static_cast<std::int64_t>(st.st_size));
    m.set("mtime_ns", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    return Value(std::move(m));
}

}  // namespace

bool Archive::stamp_matches() const {
    if (state_->tmpdir) return true;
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
        Value now = zip_stamp(file_);
        // A zip gone since keeps what was made from it.
        if (now.is_null()) return true;
        return rec.get("size") == now.at("size") && rec.get("mtime_ns") == now.at("mtime_ns");
    } catch (const Error&) {
        return false;
    }
}

void Archive::ensure_stamp() {
    if (state_->tmpdir) return;
    Value now = zip_stamp(file_);
    if (now.is_null()) return;
    std::string text = to_json(now);
    std::string recorded;
    try {
        recorded = read_whole_file(dir_ / STAMP_FILE);
    } catch (const Error&) {
    }
    if (recorded == text) return;
    if (!stamp_matches()) {
        // The cache describes another zip.
        std::error_code ec;
        fs::remove(dir_ / settings::CACHED_RESULT_FILE, ec);
    }
    write_file_atomically(dir_ / STAMP_FILE, text);
}

// ---------------------------------------------------------------- parsing

asio::awaitable<void> Archive::parse_archive(bool result_store, Map kwargs) {
    FileFlag flag(flag_dir(), PARSING_FLAG);
    co_await parse_flagged(result_store, std::move(kwargs));
    flag.release();
}

asio::awaitable<void> Archive::parse_flagged(bool result_store, Map kwargs) {
    const fs::path cache = dir_ / settings::CACHED_RESULT_FILE;
    const fs::path health = dir_ / settings::ZOLTO_HEALTH_FILE;
    health_ = co_await _read_parsed_result(health);
    const bool stale = !stamp_matches();

    if (!stale && path_exists(cache)) {
        result_parser_ = "BaseResultsParser";
        // The index calls this for every page it serves: a holder made from
        // this very cache file (same inode, size and time) is taken again
        // instead of decoding the file anew.
        std::optional<FileIdentity> identity = file_identity(cache);
        if (identity && results_ && results_.get() == cache_holder_ && cache_identity_ == identity) co_return;
        Value document = co_await _read_parsed_result(cache);
        if (truthy(document)) {
            auto holder = std::make_shared<BaseResultsParser>(static_cast<RunArchive&>(*this));
            holder->set_results(std::move(document));
            holder->parse();
            results_ = std::move(holder);
            cache_holder_ = results_.get();
            cache_identity_ = identity;
            co_return;
        }
    }

    // The registry may grow while a parse awaits; this call tries the rows
    // it saw at its start.
    const parser::ParserRegistry registry = parser::FILE2PARSER;
    bool parsed = false;
    {
        ZipReader zip(file_);
        std::vector<std::string> names = zip.names();
        std::error_code ec;
        bool extracted = !stale && fs::is_directory(dir_, ec) && visible_entries(dir_) >= names.size();
        if (extracted) {
            for (const auto& [name, cls] : registry) {
                if (!path_exists(dir_ / name)) continue;
                if (co_await try_parser(name, cls, kwargs)) {
                    parsed = true;
                    break;
                }
            }
        } else {
            logger().debug("unzip to cached_directory: %s", dir_.string());
            std::unordered_set<std::string> members(names.begin(), names.end());
            for (const auto& [name, cls] : registry) {
                if (!members.contains(name)) continue;
                if (stale || !path_exists(dir_ / name)) co_await extract_member(zip, name, stale);
                if (co_await try_parser(name, cls, kwargs)) {
                    parsed = true;
                    break;
                }
            }
        }
    }
    if (!parsed) throw ParseError("Result " + file_ + " could not be parsed");
    if (result_store) {
        ensure_stamp();
        co_await _write_parsed_result(cache, results_->results());
    }
}

asio::awaitable<bool> Archive::try_parser(const std::string& name, const parser::ParserClass& parser_class,
                                          const Map& kwargs) {
    result_parser_ = parser_class.name;
    std::shared_ptr<BaseResultsParser> parser;
    std::exception_ptr failure;
    try {
        parser = parser_class.make(*this, kwargs);
        co_await parser->async_parse();
    } catch (const boost::system::system_error& e) {
        // A cancelled call ends; it is no parser's failure.
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (logger().isEnabledFor(logging::DEBUG)) {
            logging::LogOptions options;
            options.exc_info = failure;
            logger().log(logging::DEBUG, "Exception encountered when parsing file: %s", {logging::value(name)},
                         std::move(options));
        }
        co_return false;
    }
    results_ = std::move(parser);
    co_return true;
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

asio::awaitable<void> Archive::_write_parsed_result(fs::path cached_result_file, Value parsed_result) {
    // Serialised here: the document belongs to the event loop.
    std::string text = ascii_json(to_json(parsed_result));
    auto write = [path = std::move(cached_result_file), text = std::move(text)] { write_file_atomically(path, text); };
    co_await run_blocking(std::move(write));
}

// ---------------------------------------------------------------- scope

asio::awaitable<Archive*> Archive::aenter() {
    co_await extract_archive();
    co_await parse_archive();
    co_return this;
}

asio::awaitable<void> Archive::aexit() {
    if (!state_->tmpdir) co_return;
    if (std::shared_ptr<Job> job = state_->running) {
        if (job->plan) job->plan->stop();
        co_await await_job(job);
    }
    // The job has let go of the directory by now; remove it here and then.
    std::shared_ptr<TempDir> tmpdir = std::move(state_->tmpdir);
    tmpdir->remove();
    dir_.clear();
    exited_ = true;
    results_.reset();
}

}  // namespace zolto::log::commands::archive
