#include "zolto/log/commands/archive/documentfiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "facility/coro/coro.hpp"
#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/archive/archivefiles.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/openfiles.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::archive {

using detail::file_identity;
using detail::logger;
using detail::path_exists;
using detail::write_all;
using detail::write_file_atomically;
using facility::coro::is_cancellation;
using viewcore::FileError;
using viewcore::run_blocking;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- slices

void append_ascii(std::string_view json, std::string& out, std::string& pending, bool last) {
    static const char hex[] = "0123456789abcdef";
    std::string joined;
    if (!pending.empty()) {
        joined = std::move(pending) + std::string(json);
        pending.clear();
        json = joined;
    }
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
        if (!last && i + len > json.size()) {
            pending.assign(json.substr(i));
            return;
        }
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
}

void write_json_slices(int fd, const Value& document, bool ascii, const std::string& shown) {
    viewcore::JsonSlices slices(document);
    std::string slice, escaped, pending;
    slice.reserve(DOCUMENT_SLICE);
    for (bool more = true; more;) {
        viewcore::throw_if_abandoned();
        slice.clear();
        more = slices.next(slice, DOCUMENT_SLICE);
        if (!ascii) {
            write_all(fd, slice, shown);
            continue;
        }
        escaped.clear();
        append_ascii(slice, escaped, pending, !more);
        write_all(fd, escaped, shown);
    }
}

// ---------------------------------------------------------------- document files

DocumentFiles& DocumentFiles::shared() {
    // Never destroyed: archives left to the exit may still name their files.
    static DocumentFiles* files = new DocumentFiles;
    return *files;
}

fs::path DocumentFiles::new_path() {
    std::lock_guard lock(mutex_);
    // Only ever into the folder this process made: one removed meanwhile
    // (a tmp cleaner) is made again, or a new one where the temporary-files
    // location is now; an entry that took its name (another account's
    // folder, which could read or swap the files) is left to its owner.
    if (folder_ && !folder_->intact() && !folder_->make_again()) folder_.reset();
    if (!folder_) folder_ = std::make_unique<TempDir>(TEMP_DIR_PREFIX);
    return folder_->path() / ("document-" + std::to_string(++made_) + ".json");
}

void DocumentFiles::add(const fs::path& path, std::int64_t bytes) {
    std::vector<fs::path> gone;
    {
        std::lock_guard lock(mutex_);
        recent_.push_back({path, bytes});
        total_ += bytes;
        while (total_ > settings::DOCUMENT_FILES_BUDGET && recent_.size() > 1) {
            total_ -= recent_.front().bytes;
            gone.push_back(std::move(recent_.front().path));
            recent_.pop_front();
        }
    }
    for (const fs::path& old : gone) ::unlink(old.c_str());
}

void DocumentFiles::used(const fs::path& path) {
    std::lock_guard lock(mutex_);
    for (auto it = recent_.begin(); it != recent_.end(); ++it)
        if (it->path == path) {
            recent_.splice(recent_.end(), recent_, it);
            return;
        }
}

void DocumentFiles::remove(const fs::path& path) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(recent_.begin(), recent_.end(), [&path](const File& f) { return f.path == path; });
        if (it == recent_.end()) return;
        total_ -= it->bytes;
        recent_.erase(it);
    }
    ::unlink(path.c_str());
}

std::int64_t DocumentFiles::bytes() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t DocumentFiles::count() const {
    std::lock_guard lock(mutex_);
    return recent_.size();
}

// ---------------------------------------------------------------- the archive's document file

// Archive members: the file standing for a run's document and the server's
// own file written for it. note_document_file, which checks the working
// directory's state, stays in archive.cpp beside that state.

namespace {

// The document as the file open on `fd` (as `st` found it), which the
// Document now owns.
Document file_document(int fd, const struct stat& st, const fs::path& path) {
    Document file;
    file.file = std::make_shared<const viewcore::OpenFile>(fd, path.string());
    file.size = static_cast<std::int64_t>(st.st_size);
    return file;
}

}  // namespace

Document Archive::standing_document() {
    if (!document_file_ || exited_) return {};
    const DocumentFile& standing = *document_file_;
    int fd = -1;
    if (zip_is(standing.zip)) {
        if (standing.own)
            fd = ::open(standing.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        else
            fd = viewcore::open_beneath(tree()->fd(), standing.path.string(), O_RDONLY);
    }
    struct stat st{};
    // Compared on the descriptor: the file sent is the one checked.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && identity_of(st) == standing.identity) {
        if (standing.own) DocumentFiles::shared().used(standing.path);
        return file_document(fd, st, standing.path);
    }
    if (fd >= 0) ::close(fd);
    forget_document_file();
    return {};
}

void Archive::forget_document_file() {
    if (!document_file_) return;
    if (document_file_->own) DocumentFiles::shared().remove(document_file_->path);
    document_file_.reset();
}

asio::awaitable<Document> Archive::write_document_file(std::shared_ptr<BaseResultsParser> parser,
                                                       std::optional<RunSource> source) {
    DocumentFiles& files = DocumentFiles::shared();
    // Counted in the budget, and noted for the run while its zip is the
    // one the parser read (whether or not the archive keeps the parser);
    // removed once its reader lets go of it otherwise.
    auto settle = [&](const fs::path& written) {
        const std::optional<FileIdentity> identity = file_identity(written);
        files.add(written, identity ? identity->size : 0);
        const bool stands = source && content_version_ == source->version && zip_is(source->zip) && !exited_;
        if (stands) note_document_file(written, true, source->zip);
        return stands;
    };
    std::optional<std::string> failed;
    fs::path path;
    try {
        path = files.new_path();
        const Value* document = &std::as_const(*parser).results();
        // Not flushed to disk: the file is the server's own and goes at exit.
        auto write = [document, path] {
            auto fill = [document](int fd, const std::string& shown) {
                write_json_slices(fd, *document, false, shown);
            };
            write_file_atomically(path, fill, path.string(), false);
        };
        co_await run_blocking(std::move(write));
    } catch (const FileError& e) {
        failed = e.what();
    } catch (const boost::system::system_error& e) {
        if (!is_cancellation(e) || path.empty()) throw;
        // Cancelled once every caller had left, perhaps after the file was
        // renamed into place: written, it is the run's all the same, so it
        // is noted or removed, never left outside the budget.
        if (path_exists(path) && !settle(path)) files.remove(path);
        throw;
    }
    if (!failed) {
        const bool stands = settle(path);
        // Opened now: a file removed meanwhile (the budget, the run
        // replaced) is sent as it was written all the same.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st{};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            if (!stands) files.remove(path);
            co_return file_document(fd, st, path);
        }
        failed = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        files.remove(path);
    }
    // Sent as it is made instead: the answer stands, only memory is held longer.
    logger().warning("%s: the document could not be written to a file (%s); it is sent as it is made", file_,
                     *failed);
    Document made;
    made.run = std::move(parser);
    co_return made;
}

}  // namespace zolto::log::commands::archive
