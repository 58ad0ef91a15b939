// Test support: zip files written with libzip, member by member (any name,
// directory entries, symbolic-link members, stored or deflated) or at once
// from name -> content pairs; and damaging a stored member.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "tests/support/tempdir.hpp"

namespace tests::support {

class ZipBuilder {
public:
    explicit ZipBuilder(const fs::path& path) {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        int err = 0;
        zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!zip_) throw std::runtime_error("zip_open " + std::to_string(err));
    }
    ~ZipBuilder() {
        if (zip_) zip_discard(zip_);
    }
    ZipBuilder(const ZipBuilder&) = delete;
    ZipBuilder& operator=(const ZipBuilder&) = delete;

    ZipBuilder& file(const std::string& name, std::string content, bool compress = true) {
        zip_int64_t i = add(name, std::move(content));
        if (!compress) zip_set_file_compression(zip_, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
        return *this;
    }
    ZipBuilder& dir(const std::string& name) {
        if (zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error(zip_strerror(zip_));
        return *this;
    }
    // A member whose attributes mark it a symbolic link to `target`.
    ZipBuilder& symlink(const std::string& name, std::string target) {
        zip_int64_t i = add(name, std::move(target));
        zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        return *this;
    }
    // Writes the zip; without it nothing is written.
    void close() {
        if (zip_close(zip_) != 0) throw std::runtime_error(zip_strerror(zip_));
        zip_ = nullptr;
    }

private:
    zip_int64_t add(const std::string& name, std::string content) {
        // libzip frees the copy once the zip is written (an empty member
        // needs none: libzip never frees an empty buffer).
        void* copy = content.empty() ? nullptr : std::malloc(content.size());
        if (copy) std::memcpy(copy, content.data(), content.size());
        zip_source_t* src = zip_source_buffer(zip_, copy, content.size(), copy ? 1 : 0);
        zip_int64_t i = zip_file_add(zip_, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (i < 0) {
            zip_source_free(src);
            throw std::runtime_error(zip_strerror(zip_));
        }
        return i;
    }

    zip_t* zip_ = nullptr;
};

// A zip at `path` holding `members` (name to content, deflated).
inline void write_zip(const fs::path& path, const std::map<std::string, std::string>& members) {
    ZipBuilder zip(path);
    for (const auto& [name, content] : members) zip.file(name, content);
    zip.close();
}

// Renames every member named `from` to `to` (of the same length) in the
// written zip, in its local and central headers: a zip may then hold two
// members of one name, as some writers make them (the builder replaces a
// name added twice). Keep `from` out of the members' stored bytes.
inline void rename_members(const fs::path& zip, const std::string& from, const std::string& to) {
    if (from.size() != to.size()) throw std::invalid_argument("names of equal length only");
    std::string bytes = read_file(zip);
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
        bytes.replace(at, from.size(), to);
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

// Flips one byte of the first occurrence of `marker` in the file: a stored
// member holding it then fails its CRC check.
inline void damage(const fs::path& zip, const std::string& marker) {
    std::string bytes = read_file(zip);
    size_t at = bytes.find(marker);
    if (at == std::string::npos) throw std::runtime_error("marker not found");
    bytes[at] ^= 0x20;
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tests::support
