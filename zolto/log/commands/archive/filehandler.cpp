#include "zolto/log/commands/archive/filehandler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <utility>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/archive/mimetypes.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/logpages.hpp"
#include "zolto/log/commands/viewcore/paths.hpp"

namespace zolto::log::commands::archive {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::confine;
using viewcore::confined_relative;
using viewcore::read_bytes_async;
using viewcore::read_lines_async;
using viewcore::throw_file_error;
namespace asio = boost::asio;

namespace fs = std::filesystem;

std::vector<std::string> IGNORE_FILES = {
    "*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults",
};

// ---------------------------------------------------------------- confinement

namespace {

// The caller-given name as a normalised path relative to `dir` ("" for
// `dir` itself), or none when it leads outside.
std::optional<std::string> relative_inside(const fs::path& dir, std::string_view name) {
    if (name.empty() || name.front() != '/') return confined_relative(name);
    // An absolute name: both sides normalised from the root, then the name
    // must be the directory or lie below it.
    std::string abs_dir = fs::absolute(dir).string();
    auto root_rel = confined_relative(std::string_view(abs_dir).substr(1));
    auto name_rel = confined_relative(name.substr(1));
    if (!root_rel || !name_rel) return std::nullopt;
    if (*name_rel == *root_rel) return std::string();
    std::string prefix = root_rel->empty() ? std::string() : *root_rel + "/";
    if (name_rel->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return name_rel->substr(prefix.size());
}

// The directory is not named: the message may reach a viewer.
std::string refused(const fs::path&, std::string_view name) {
    return "Refused path outside the directory: '" + std::string(name) + "'";
}

}  // namespace

std::optional<fs::path> confine_name(const fs::path& dir, std::string_view name) {
    auto rel = relative_inside(dir, name);
    if (!rel) return std::nullopt;
    return confine(dir, *rel);
}

fs::path confined_path(const fs::path& dir, std::string_view name) {
    auto p = confine_name(dir, name);
    if (!p) throw ValueError(refused(dir, name));
    return *p;
}

// ---------------------------------------------------------------- listing

namespace {

// Case-insensitive sort key: Unicode lower-casing, compared code point by
// code point. Bytes that are not UTF-8 stand for themselves in the
// U+DC80..U+DCFF range, as file names carrying them are usually shown.
std::u32string lower_key(std::string_view name) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    std::u32string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        auto b = static_cast<unsigned char>(name[i]);
        char32_t cp;
        size_t len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        bool ok = len > 0 && i + len <= name.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(name[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1 && b == 0xE0) lo = 0xA0;
            if (k == 1 && b == 0xED) hi = 0x9F;
            if (k == 1 && b == 0xF0) lo = 0x90;
            if (k == 1 && b == 0xF4) hi = 0x8F;
            ok = c >= lo && c <= hi;
        }
        if (!ok) {
            out.push_back(0xDC00 + b);
            ++i;
            continue;
        }
        if (len == 1) {
            cp = b;
        } else {
            cp = b & (0xFF >> (len + 1));
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        }
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp += 32;
        } else if (utf8) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// The components a hide test sees for `dir` as given: "." and empty parts
// add nothing; an absolute path starts with "/".
std::vector<std::string> lexical_components(const std::string& path) {
    std::vector<std::string> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    }
    return parts;
}

bool hidden(const std::vector<std::string>& components) {
    for (const std::string& pattern : IGNORE_FILES) {
        std::vector<std::string> pat = lexical_components(pattern);
        if (pat.empty() || pat.size() > components.size()) continue;
        bool match = true;
        for (size_t k = 0; k < pat.size() && match; ++k) {
            const std::string& part = components[components.size() - 1 - k];
            match = ::fnmatch(pat[pat.size() - 1 - k].c_str(), part.c_str(), 0) == 0;
        }
        if (match) return true;
    }
    return false;
}

std::vector<std::string> read_names(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) throw_file_error(errno, folder);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err) throw_file_error(err, folder);
    return names;
}

// An entry's status as the walk takes it: links followed, or (below a
// root) the entry itself; `err` when it could not be read.
struct EntryStat {
    struct stat st{};
    int err = 0;
};

// The names of the folder open on `fd` (taken over and closed), each with
// its own status, links not followed.
std::vector<std::pair<std::string, EntryStat>> read_entries(int fd, const std::string& shown) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        throw_file_error(err, shown);
    }
    std::vector<std::pair<std::string, EntryStat>> entries;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        EntryStat est;
        if (::fstatat(::dirfd(d), e->d_name, &est.st, AT_SYMLINK_NOFOLLOW) != 0) est.err = errno;
        entries.emplace_back(std::string(n), est);
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) throw_file_error(err, shown);
    return entries;
}

// One folder of the walk: its entries in listing order and the next one
// to list.
struct Folder {
    std::vector<std::string> names;
    // Below a root: each name's status, taken with the names.
    std::vector<EntryStat> stats;
    std::size_t next = 0;
    std::int64_t depth;
    Value parent_id;
    // The lengths of the walk's path, relative path and components while
    // this folder's entries are listed.
    std::size_t path_size, rel_size, components_size;
    std::pair<dev_t, ino_t> id;
};

// The folder at `path` (relative path `rel`); below `root` it is opened
// through open_beneath and its entries taken as they are, links unfollowed.
Folder open_folder(const std::string& path, const std::string& rel, const viewcore::OpenFile* root,
                   std::int64_t depth, Value parent_id, std::size_t components_size, const struct stat& st) {
    std::vector<std::pair<std::string, EntryStat>> entries;
    if (root) {
        const int fd = viewcore::open_beneath(root->fd(), rel, O_RDONLY | O_DIRECTORY);
        if (fd < 0) viewcore::throw_beneath_error(errno, path);
        entries = read_entries(fd, path);
    } else {
        for (std::string& n : read_names(path)) entries.emplace_back(std::move(n), EntryStat{});
    }
    std::vector<std::pair<std::u32string, std::size_t>> keyed;
    keyed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keyed.emplace_back(lower_key(entries[i].first), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Folder folder{{}, {}, 0, depth, std::move(parent_id), path.size(), rel.size(), components_size, {st.st_dev, st.st_ino}};
    folder.names.reserve(entries.size());
    if (root) folder.stats.reserve(entries.size());
    for (auto& k : keyed) {
        folder.names.push_back(std::move(entries[k.second].first));
        if (root) folder.stats.push_back(entries[k.second].second);
    }
    return folder;
}

// The pre-order listing below `listed` (whose status is `st`). One path,
// one relative path and one list of components grow and shrink with the
// walk, so a deep tree costs memory in proportion to its entries, and the
// walk keeps no call frame or descriptor per level. Entries whose path
// would exceed the platform's path limit cannot be opened by any later
// request: they are left out (and not entered), with a warning.
List list_tree(const std::string& listed, const struct stat& st, std::string rel, std::vector<std::string> components,
               std::int64_t depth, Value parent_id, const viewcore::FileSource& source) {
    const viewcore::OpenFile* root = source.root.get();
    List out;
    std::string path = listed;
    std::size_t too_long = 0;
    // Directories on the current descent path: a link back to one of them
    // is listed but not entered, so every listing ends.
    std::set<std::pair<dev_t, ino_t>> ancestors{{st.st_dev, st.st_ino}};
    std::vector<Folder> stack;
    stack.push_back(open_folder(path, rel, root, depth, std::move(parent_id), components.size(), st));
    while (!stack.empty()) {
        Folder& folder = stack.back();
        if (folder.next == folder.names.size()) {
            if (stack.size() > 1) ancestors.erase(folder.id);
            stack.pop_back();
            continue;
        }
        const std::size_t i = folder.next++;
        const std::string& name = folder.names[i];
        path.resize(folder.path_size);
        rel.resize(folder.rel_size);
        components.resize(folder.components_size);
        components.push_back(name);
        if (hidden(components)) continue;
        if (source.hides) {
            // The tree owner's own files are no content of the tree.
            if (!rel.empty()) rel += '/';
            rel += name;
            const bool own = source.hidden(rel);
            rel.resize(folder.rel_size);
            if (own) continue;
        }
        if (path.size() + 1 + name.size() >= PATH_MAX) {
            ++too_long;
            continue;
        }
        path += '/';
        path += name;

        struct stat est{};
        bool is_dir = false;
        std::int64_t size;
        if (root) {
            // Below a root no read follows a link (a read finds it not
            // there), so no link is listed either.
            const EntryStat& taken = folder.stats[i];
            if (taken.err) throw_file_error(taken.err, path);
            if (S_ISLNK(taken.st.st_mode)) continue;
            est = taken.st;
            is_dir = S_ISDIR(est.st_mode);
            size = static_cast<std::int64_t>(est.st_size);
        } else if (::stat(path.c_str(), &est) == 0) {
            is_dir = S_ISDIR(est.st_mode);
            size = static_cast<std::int64_t>(est.st_size);
        } else {
            // A dangling or looping link is listed as the link itself.
            int err = errno;
            struct stat lst{};
            if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) throw_file_error(err, path);
            size = static_cast<std::int64_t>(lst.st_size);
        }
        std::string id = std::to_string(folder.depth) + "-" + std::to_string(i);
        if (!rel.empty()) rel += '/';
        rel += name;
        Map entry;
        entry.set("file_name", name);
        entry.set("file_size", size);
        entry.set("is_dir", is_dir);
        entry.set("id", id);
        entry.set("parent_id", folder.parent_id);
        entry.set("item_path", rel);
        out.emplace_back(std::move(entry));
        if (!is_dir || !ancestors.insert({est.st_dev, est.st_ino}).second) continue;
        // `folder` is not used past this point: the push may move it.
        Folder sub = open_folder(path, rel, root, folder.depth + 1, Value(std::move(id)), components.size(), est);
        stack.push_back(std::move(sub));
    }
    if (too_long > 0)
        facility::logging::getLogger("zolto.log.commands.archive")
            .warning("Listing %s: %d entries left out, their paths are longer than the platform allows", listed,
                     static_cast<long long>(too_long));
    return out;
}

}  // namespace

// ---------------------------------------------------------------- handler

FileHandler::FileHandler(fs::path _dir) : dir_(std::move(_dir)) {}

FileHandler::~FileHandler() = default;

asio::awaitable<List> FileHandler::listdir(std::optional<std::string> folder, std::int64_t _depth, Value _parent_id) {
    const fs::path& root = dir();
    std::string rel;
    fs::path listed = root;
    if (folder && !folder->empty()) {
        auto inside = relative_inside(root, *folder);
        if (!inside) throw ValueError(refused(root, *folder));
        rel = std::move(*inside);
        listed = *confine(root, rel);
        if (files_.hidden(rel)) throw_file_error(ENOENT, listed.string());
    }
    std::vector<std::string> components = lexical_components(root.string());
    for (auto& c : lexical_components(rel)) components.push_back(std::move(c));
    // Reading, sorting and a stat per entry: a big tree would hold up the
    // loop for seconds, so the walk runs on the worker pool.
    auto walk = [listed = listed.string(), rel = std::move(rel), components = std::move(components), _depth,
                 parent_id = std::move(_parent_id), source = files_]() mutable {
        struct stat st{};
        if (const viewcore::OpenFilePtr& root = source.root) {
            const int fd = viewcore::open_beneath(root->fd(), rel, O_PATH | O_DIRECTORY);
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                const int err = errno;
                if (fd >= 0) ::close(fd);
                viewcore::throw_beneath_error(err, listed);
            }
            ::close(fd);
        } else if (::stat(listed.c_str(), &st) != 0) {
            throw_file_error(errno, listed);
        }
        return list_tree(listed, st, std::move(rel), std::move(components), _depth, std::move(parent_id), source);
    };
    co_return co_await viewcore::run_blocking(std::move(walk));
}

asio::awaitable<Value> FileHandler::read_file(std::string filename, bool read_lines) {
    fs::path full = confined_path(dir(), filename);
    // What follows "TaskLog." names the task, not a file type: TaskLog.a is
    // no library, and a run's task logs are text whatever their tasks' names.
    const bool task_log = full.filename().string().starts_with(TASK_LOG_PREFIX);
    std::optional<std::string_view> type = task_log ? std::nullopt : guess_mime_type(full.string());
    bool text = !type || type->find("text") != std::string_view::npos || type->find("xml") != std::string_view::npos;
    if (!text) {
        Map refusal;
        refusal.set("filename", filename);
        refusal.set("file_content", "Could not read file.");
        co_return Value(std::move(refusal));
    }
    Value page = co_await this->read_lines(full.string());
    Value content = std::move(page.at("file_content"));
    if (read_lines) {
        List lines;
        const std::string_view all = content.as_string();
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            size_t end = nl == std::string_view::npos ? all.size() : nl + 1;
            lines.emplace_back(all.substr(pos, end - pos));
            pos = end;
        }
        content = Value(std::move(lines));
    }
    Map record;
    record.set("file_name", filename);
    record.set("file_content", std::move(content));
    record.set("content_type", std::string(type.value_or("text/plain")));
    co_return Value(std::move(record));
}

std::optional<std::int64_t> FileHandler::file_size(std::string_view filename) const {
    const fs::path full = confined_path(dir(), filename);
    struct stat st{};
    if (const viewcore::OpenFilePtr& root = files_.root) {
        const std::optional<std::string_view> rel = viewcore::below(*root, full.native());
        if (!rel || files_.hidden(*rel)) return std::nullopt;
        const int fd = viewcore::open_beneath(root->fd(), *rel, O_PATH);
        if (fd < 0) return std::nullopt;
        const bool ok = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!ok) return std::nullopt;
    } else if (::stat(full.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

asio::awaitable<Value> FileHandler::read_bytes(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                               std::int64_t offset, std::int64_t limit) {
    co_return co_await read_bytes_async(std::move(logfile), log_start, log_size, offset, limit, &files_);
}

asio::awaitable<Value> FileHandler::read_lines(std::string logfile, std::optional<std::int64_t> offset,
                                               std::optional<std::int64_t> limit, std::int64_t log_start,
                                               std::int64_t log_size) {
    co_return co_await read_lines_async(std::move(logfile), offset, limit, log_start, log_size, &files_);
}

}  // namespace zolto::log::commands::archive
