// Safe extraction of a zip file below a working directory, with libzip.
//
// Member names are sanitised ("", "." and ".." components and leading
// separators dropped), so every member lands below the directory; files are
// written through directory descriptors opened without following links, to
// a hidden temporary name first and renamed into place, so a reader never
// sees a half-written member and a failed member leaves nothing. Symbolic-
// link members become regular files holding the link text (never links).
// The bytes one extraction writes are bounded (declared sizes are checked
// up front, written bytes as they go), so a zip bomb fails cleanly.
// Members that cannot be written as named are skipped, with the reason
// kept for the caller to report, so the rest is served: a name the caller
// reserves for its own files, a path over the platform's limits, and a
// member below a path that another member has as a file.
//
// `ZipReader` and `ExtractPlan` are made on the event loop (small blocking
// work: opening the zip, reading its directory); the plan's parts are then
// extracted in parallel on worker threads, each part with its own reader
// of the very file the plan was made from (a zip replaced under its name
// meanwhile is not read). A plan may be shared between threads; each part
// is run once.
#pragma once

#include <zip.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolto/log/commands/archive/fileidentity.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::archive {

using viewcore::Error;

// The zip file is not a usable zip archive, a member is damaged, or the
// extraction would exceed its size bound.
class BadZipFile : public Error {
public:
    using Error::Error;
};

// A part of an extraction that stopped because another part failed (or the
// extraction was abandoned); the other part's failure is the one to report.
class ExtractionStopped : public Error {
public:
    using Error::Error;
};

// The zip file under a path is no longer the file an extraction was
// planned from (it was replaced or rewritten): what was asked for is
// another zip's now.
class ZipChanged : public Error {
public:
    using Error::Error;
};

// One open zip file. A missing or unreadable file throws FileError; a file
// that is no zip archive, or no regular file (a FIFO is not waited on),
// throws BadZipFile.
class ZipReader {
public:
    explicit ZipReader(const std::string& path);
    // A reader of the file open at `same_file` (a descriptor of `path` as
    // it was, whatever the path names now), with a read position of its
    // own. Without /proc to reopen it through, `path` is opened and must
    // still be `expected`, else ZipChanged.
    ZipReader(const std::string& path, int same_file, const FileIdentity& expected);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    zip_t* get() const { return zip_; }
    const std::string& path() const { return path_; }
    // The file as it was opened, and a descriptor of it (the reader's).
    const FileIdentity& identity() const { return identity_; }
    int fd() const { return fd_; }
    // Every member name, in the archive's order, as stored (directory
    // entries keep their trailing "/").
    std::vector<std::string> names() const;

private:
    void open_descriptor(int fd, const FileIdentity* expected);

    std::string path_;
    zip_t* zip_ = nullptr;
    // The opened file, kept for readers of the same file.
    int fd_ = -1;
    FileIdentity identity_;
};

// Names of the temporary files an extraction writes members to, beside
// their final place, before renaming them there.
inline constexpr std::string_view PART_FILE_PREFIX = ".zolto-part-";

// The sanitised relative path of a member name: "", "." and ".." components
// dropped; empty when nothing is left.
std::string sanitised_member_path(std::string_view name);

// A member an extraction leaves out, and why.
struct SkippedMember {
    std::string name;  // as stored
    std::string reason;
};

struct ExtractMember {
    zip_uint64_t index;
    std::string name;   // as stored, for messages
    std::string path;   // sanitised, relative to the root
    bool is_dir;
    zip_uint64_t size;  // declared uncompressed size
};

// The members that stand for the zip's paths: of members whose sanitised
// paths are equal, the last one in the archive's order, as a sequential
// extraction leaves them. Every reading of a zip chooses through this: the
// whole plan, a member extracted alone, and which registered results files
// a zip holds, so the same member answers on every road and after a restart.
struct ChosenMembers {
    // One per path, in the order of each path's first member.
    std::vector<ExtractMember> members;
    // The first file member whose name leaves no path, if any.
    std::optional<std::string> nameless;
};
// With `only`, just the member standing for that sanitised path. Throws
// BadZipFile for an unreadable member name or entry.
ChosenMembers chosen_members(const ZipReader& zip, const std::optional<std::string>& only = std::nullopt);

// What one extraction writes, split into parts of about equal size.
class ExtractPlan {
public:
    // Plans the members of `zip` (all of them, or only the one standing for
    // the sanitised path `only`; see chosen_members) below `root`, which
    // must exist. Members whose
    // first path component is one of `reserved` (the caller's own files in
    // `root`) are skipped, as are those over the path limits and those
    // below a path another member has as a file (see skipped()). Throws
    // BadZipFile when the declared sizes exceed `max_bytes`, or a file
    // member's name leaves no path; FileError when `root` cannot be opened.
    // With `root_fd` (a descriptor of the root, duplicated here) the root's
    // path is not looked up again and serves messages only.
    ExtractPlan(const ZipReader& zip, const std::filesystem::path& root, std::optional<std::string> only,
                std::int64_t max_bytes, size_t max_parts, const std::vector<std::string>& reserved = {},
                int root_fd = -1);
    ~ExtractPlan();
    ExtractPlan(const ExtractPlan&) = delete;
    ExtractPlan& operator=(const ExtractPlan&) = delete;

    size_t parts() const { return parts_.size(); }
    size_t members() const;
    // The zip file the plan was made from.
    const FileIdentity& from() const { return from_; }
    // The members left out.
    const std::vector<SkippedMember>& skipped() const { return skipped_; }
    // Extracts part `k` with a reader of its own of the planned zip file.
    // Throws FileError, BadZipFile or ZipChanged; a failure stops the other
    // parts at their next chunk.
    void extract_part(size_t k);
    // Asks every part to stop at its next chunk (they then throw).
    void stop() { stop_.store(true); }

private:
    void extract_member(zip_t* zip, const ExtractMember& m, std::vector<char>& buf);

    std::string zip_path_;
    // The planned zip file, kept open: the parts read that file.
    int zip_fd_ = -1;
    FileIdentity from_;
    std::vector<SkippedMember> skipped_;
    std::filesystem::path root_;
    int root_fd_ = -1;
    std::int64_t max_bytes_;
    std::atomic<std::int64_t> written_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::vector<ExtractMember>> parts_;
};

}  // namespace zolto::log::commands::archive
