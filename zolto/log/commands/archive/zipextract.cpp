#include "zolto/log/commands/archive/zipextract.hpp"
#include "zolto/log/commands/archive/archivefiles.hpp"
#include "facility/process/write_signals.hpp"
#include "zolto/log/commands/settings/settings.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>

#include "zolto/log/commands/viewcore/paths.hpp"

namespace zolto::log::commands::archive {

using viewcore::confined_relative;
using viewcore::throw_file_error;

namespace fs = std::filesystem;

namespace {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

std::string zip_message(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return msg;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

// ---------------------------------------------------------------- reader

ZipReader::ZipReader(const std::string& path) : path_(path) {
    // Opened without blocking and checked on the descriptor: a FIFO put in
    // the zip's place would otherwise hold this thread until a writer came.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw_file_error(errno, path);
    open_descriptor(fd.release(), nullptr);
}

ZipReader::ZipReader(const std::string& path, int same_file, const FileIdentity& expected) : path_(path) {
    // A descriptor of its own (a dup would share the read position the
    // other reader's stdio moves).
    UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(same_file)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw_file_error(errno, path);
    open_descriptor(fd.release(), &expected);
}

void ZipReader::open_descriptor(int raw, const FileIdentity* expected) {
    UniqueFd fd(raw);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw_file_error(errno, path_);
    if (S_ISDIR(st.st_mode)) throw_file_error(EISDIR, path_);
    if (!S_ISREG(st.st_mode)) throw BadZipFile("File is not a zip file: '" + path_ + "' (not a regular file)");
    identity_ = identity_of(st);
    // Not the planned file as it was (rewritten in place, or replaced where
    // there is no /proc): its members are not the planned ones.
    if (expected && !still_holds(st, *expected))
        throw ZipChanged("Archive '" + path_ + "' was replaced while it was being extracted");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw_file_error(errno, path_);
    UniqueFd kept(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (kept.get() < 0) throw_file_error(errno, path_);
    int err = 0;
    zip_ = zip_fdopen(fd.get(), 0, &err);
    if (!zip_) throw BadZipFile("File is not a zip file: '" + path_ + "' (" + zip_message(err) + ")");
    fd.release();  // the archive owns it now
    fd_ = kept.release();
    const zip_int64_t members = zip_get_num_entries(zip_, 0);
    if (members > settings::MAX_ZIP_MEMBERS) {
        zip_discard(zip_);
        zip_ = nullptr;
        ::close(std::exchange(fd_, -1));
        throw BadZipFile("Archive '" + path_ + "' has " + std::to_string(members) + " members, more than the limit of " +
                         std::to_string(settings::MAX_ZIP_MEMBERS));
    }
}

ZipReader::~ZipReader() {
    if (zip_) zip_discard(zip_);
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> ZipReader::names() const {
    std::vector<std::string> out;
    zip_int64_t n = zip_get_num_entries(zip_, 0);
    out.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!name) throw BadZipFile("Unreadable member name in '" + path_ + "'");
        out.emplace_back(name);
    }
    return out;
}

// ---------------------------------------------------------------- plan

std::string sanitised_member_path(std::string_view name) {
    std::string kept;
    for (std::string_view part : components(name)) {
        if (part.empty() || part == "." || part == "..") continue;
        if (!kept.empty()) kept += '/';
        kept += part;
    }
    // What is left has no "." or ".." parts; the confinement helper is the
    // one authority on that all the same.
    auto confined = confined_relative(kept);
    return confined ? *confined : std::string();
}

namespace {

// Why a member cannot be written under its path below a root whose path
// is `root_length` bytes long, or nothing when it can. Such a member would
// fail the whole extraction (or, nested thousands of folders deep, take
// the memory of everything that walks the tree): it is left out instead.
std::optional<std::string> unwritable(std::string_view path, size_t root_length,
                                      const std::vector<std::string>& reserved) {
    const std::string_view first = path.substr(0, path.find('/'));
    if (std::find(reserved.begin(), reserved.end(), first) != reserved.end())
        return "its name is one of the viewer's own files";
    for (std::string_view part : components(path))
        if (part.size() > NAME_MAX) return "a name in its path is longer than " + std::to_string(NAME_MAX) + " bytes";
    if (root_length + 1 + path.size() >= PATH_MAX)
        return "its path is longer than the platform's limit of " + std::to_string(PATH_MAX) + " bytes";
    return std::nullopt;
}

}  // namespace

ChosenMembers chosen_members(const ZipReader& zip, const std::optional<std::string>& only) {
    zip_t* z = zip.get();
    const zip_int64_t n = zip_get_num_entries(z, 0);
    ChosenMembers out;
    std::unordered_map<std::string, size_t> by_path;
    for (zip_int64_t i = 0; i < n; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
        if (!raw) throw BadZipFile("Unreadable member name in '" + zip.path() + "'");
        std::string name = raw;
        const bool is_dir = !name.empty() && name.back() == '/';
        std::string path = sanitised_member_path(name);
        if (only && *only != path) continue;
        if (path.empty()) {
            if (!is_dir && !out.nameless) out.nameless = std::move(name);
            continue;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, index, 0, &st) != 0)
            throw BadZipFile("Unreadable member '" + name + "' in '" + zip.path() + "'");
        const zip_uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        ExtractMember m{index, std::move(name), path, is_dir, size};
        auto [it, fresh] = by_path.emplace(std::move(path), out.members.size());
        if (fresh) out.members.push_back(std::move(m));
        else out.members[it->second] = std::move(m);
    }
    return out;
}

ExtractPlan::ExtractPlan(const ZipReader& zip, const fs::path& root, std::optional<std::string> only,
                         std::int64_t max_bytes, size_t max_parts, const std::vector<std::string>& reserved,
                         int given_root)
    : zip_path_(zip.path()), from_(zip.identity()), root_(root), max_bytes_(max_bytes) {
    // Paths are limited as the platform opens them: from the root made absolute.
    const size_t root_length = fs::absolute(root).native().size();
    ChosenMembers chosen = chosen_members(zip, only);
    if (chosen.nameless)
        throw BadZipFile("Member '" + *chosen.nameless + "' of '" + zip_path_ + "' has no usable file name");
    std::vector<ExtractMember> members;
    members.reserve(chosen.members.size());
    std::uint64_t declared = 0;
    for (ExtractMember& m : chosen.members) {
        if (auto why = unwritable(m.path, root_length, reserved)) {
            skipped_.push_back({std::move(m.name), std::move(*why)});
            continue;
        }
        if (__builtin_add_overflow(declared, m.size, &declared)) declared = UINT64_MAX;
        members.push_back(std::move(m));
    }
    // A path that one member has as a file cannot be a folder of others:
    // the file is kept (a single member extracted alone is the same file)
    // and the members below it are left out. Sorted, the paths below
    // "p/" follow one another.
    {
        std::vector<size_t> sorted(members.size());
        for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
        std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return members[a].path < members[b].path; });
        std::vector<bool> below_file(members.size(), false);
        for (size_t i : sorted) {
            // Below a file already: its own followers are left out with it.
            if (members[i].is_dir || below_file[i]) continue;
            const std::string folder = members[i].path + '/';
            auto at = std::lower_bound(sorted.begin(), sorted.end(), folder,
                                       [&](size_t k, const std::string& p) { return members[k].path < p; });
            for (; at != sorted.end() && members[*at].path.starts_with(folder); ++at) {
                below_file[*at] = true;
                skipped_.push_back({members[*at].name, "'" + members[i].path + "' is a file of the archive, not a folder"});
            }
        }
        if (std::find(below_file.begin(), below_file.end(), true) != below_file.end()) {
            std::vector<ExtractMember> kept;
            kept.reserve(members.size());
            for (size_t i = 0; i < members.size(); ++i)
                if (!below_file[i]) kept.push_back(std::move(members[i]));
            members = std::move(kept);
        }
    }
    if (declared > static_cast<std::uint64_t>(std::max<std::int64_t>(max_bytes, 0)))
        throw BadZipFile("Archive '" + zip_path_ + "' would extract " + std::to_string(declared) +
                         " bytes, more than the limit of " + std::to_string(max_bytes));
    UniqueFd root_fd(given_root >= 0 ? ::fcntl(given_root, F_DUPFD_CLOEXEC, 0)
                                     : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) throw_file_error(errno, root.string());
    UniqueFd zip_fd(::fcntl(zip.fd(), F_DUPFD_CLOEXEC, 0));
    if (zip_fd.get() < 0) throw_file_error(errno, zip_path_);
    root_fd_ = root_fd.release();
    zip_fd_ = zip_fd.release();

    // Parts of about equal bytes: largest member first onto the lightest part.
    size_t files = std::count_if(members.begin(), members.end(), [](const auto& m) { return !m.is_dir; });
    size_t k = std::min({std::max<size_t>(max_parts, 1), std::max<size_t>(files / 4, 1),
                         static_cast<size_t>(std::max<std::uint64_t>(declared >> 21, 1))});
    parts_.resize(k);
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].size > members[b].size; });
    using Load = std::pair<std::uint64_t, size_t>;
    std::priority_queue<Load, std::vector<Load>, std::greater<>> lightest;
    for (size_t p = 0; p < k; ++p) lightest.emplace(0, p);
    for (size_t i : order) {
        auto [load, p] = lightest.top();
        lightest.pop();
        parts_[p].push_back(members[i]);
        lightest.emplace(load + members[i].size + 4096, p);
    }
    // Archive order inside a part keeps members of one folder together.
    for (auto& part : parts_)
        std::sort(part.begin(), part.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
}

ExtractPlan::~ExtractPlan() {
    if (root_fd_ >= 0) ::close(root_fd_);
    if (zip_fd_ >= 0) ::close(zip_fd_);
}

size_t ExtractPlan::members() const {
    size_t n = 0;
    for (const auto& p : parts_) n += p.size();
    return n;
}

void ExtractPlan::extract_part(size_t k) {
    try {
        if (stop_.load()) throw ExtractionStopped("Extraction of '" + zip_path_ + "' stopped");
        ZipReader zip(zip_path_, zip_fd_, from_);
        std::vector<char> buf(256 << 10);
        for (const ExtractMember& m : parts_.at(k)) extract_member(zip.get(), m, buf);
    } catch (...) {
        stop_.store(true);
        throw;
    }
}

void ExtractPlan::extract_member(zip_t* zip, const ExtractMember& m, std::vector<char>& buf) {
    const std::string shown = (root_ / m.path).string();
    std::vector<std::string_view> comps = components(m.path);
    // Walk down from the root one directory at a time, never through a link.
    int dirfd = root_fd_;
    UniqueFd held;
    size_t dirs = m.is_dir ? comps.size() : comps.size() - 1;
    for (size_t c = 0; c < dirs; ++c) {
        std::string comp(comps[c]);
        if (::mkdirat(dirfd, comp.c_str(), 0777) != 0 && errno != EEXIST) throw_file_error(errno, shown);
        int next = ::openat(dirfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            // A link or a file where the member's folder goes is no
            // extraction's (one writes no links, and never a file where its
            // own folder goes): it goes, unfollowed, and the folder is made.
            if (::unlinkat(dirfd, comp.c_str(), 0) != 0 && errno != ENOENT) throw_file_error(errno, shown);
            if (::mkdirat(dirfd, comp.c_str(), 0777) != 0 && errno != EEXIST) throw_file_error(errno, shown);
            next = ::openat(dirfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) throw_file_error(errno, shown);
        held.reset(next);
        dirfd = next;
    }
    if (m.is_dir) return;

    std::string last(comps.back());
    // The owner in the name: a killed extraction's part is told from a live
    // one's and removed (remove_dead_writers_files).
    std::string temp = std::string(PART_FILE_PREFIX) + detail::owner_tag() + std::to_string(temp_counter.fetch_add(1));
    UniqueFd out(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) throw_file_error(errno, shown);
    struct RemoveTemp {
        int dirfd;
        const std::string& name;
        bool armed = true;
        ~RemoveTemp() {
            if (armed) ::unlinkat(dirfd, name.c_str(), 0);
        }
    } cleanup{dirfd, temp};

    zip_file_t* zf = zip_fopen_index(zip, m.index, 0);
    if (!zf)
        throw BadZipFile("Cannot read member '" + m.name + "' of '" + zip_path_ + "': " +
                         zip_error_strerror(zip_get_error(zip)));
    struct CloseZf {
        zip_file_t* f;
        ~CloseZf() { zip_fclose(f); }
    } close_zf{zf};
    for (;;) {
        if (stop_.load()) throw ExtractionStopped("Extraction of '" + zip_path_ + "' stopped");
        zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
        if (got < 0)
            throw BadZipFile("Damaged member '" + m.name + "' of '" + zip_path_ + "': " + zip_file_strerror(zf));
        if (got == 0) break;
        if (written_.fetch_add(got) + got > max_bytes_)
            throw BadZipFile("Archive '" + zip_path_ + "' extracts to more than the limit of " +
                             std::to_string(max_bytes_) + " bytes");
        detail::write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(got)), shown);
    }
    if (::close(out.release()) != 0) throw_file_error(errno, shown);
    if (::renameat(dirfd, temp.c_str(), dirfd, last.c_str()) != 0) throw_file_error(errno, shown);
    cleanup.armed = false;
}

void detail::write_all(int fd, std::string_view text, const std::string& shown) {
    // Looked at on every call: a limit may be set after the server started.
    rlimit limit{};
    std::optional<facility::process::WriteSignalGuard> guard;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY)
        guard.emplace(facility::process::kSigxfsz);
    while (!text.empty()) {
        const ssize_t w = ::write(fd, text.data(), text.size());
        if (w < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (guard) guard->failed(error);
            throw_file_error(error, shown);
        }
        text.remove_prefix(static_cast<size_t>(w));
    }
}

}  // namespace zolto::log::commands::archive
