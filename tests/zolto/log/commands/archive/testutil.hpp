// Test helpers of the archive side: a scratch directory per test and zip
// files crafted with libzip (members of any name, directory entries,
// symbolic-link members, damaged members).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::archive::testing {

using viewcore::run_until_complete;

namespace fs = std::filesystem;

// Runs a coroutine to its end on a loop of its own.
template <class T>
T run(boost::asio::awaitable<T> aw) {
    return run_until_complete(std::move(aw));
}

class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (fs::temp_directory_path() / "archive-test-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
        path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything below `root` (relative paths, sorted), for "nothing else was
// written" checks.
inline std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a zip file member by member.
class ZipBuilder {
public:
    explicit ZipBuilder(const fs::path& path) : path_(path) {
        int err = 0;
        zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!zip_) throw std::runtime_error("zip_open " + std::to_string(err));
    }
    ~ZipBuilder() {
        if (zip_) zip_discard(zip_);
    }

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

    fs::path path_;
    zip_t* zip_ = nullptr;
};

// Flips one byte of the first occurrence of `marker` in the file: a stored
// member holding it then fails its CRC check.
inline void damage(const fs::path& zip, const std::string& marker) {
    std::string bytes = read_file(zip);
    size_t at = bytes.find(marker);
    if (at == std::string::npos) throw std::runtime_error("marker not found");
    bytes[at] ^= 0x20;
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace zolto::log::commands::archive::testing
