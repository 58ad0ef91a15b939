// Test support: a fresh directory under the temporary directory, removed
// with everything in it when the object goes; and whole-file write/read.
// One per test (or fixture); not shared between threads.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tests::support {

namespace fs = std::filesystem;

// Writes `text` to `path`, making its parent directories.
inline void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The whole file; empty when it cannot be read.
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

class TempDir {
public:
    // `prefix` names the directory (prefix-XXXXXX) so a leftover shows
    // which test made it.
    explicit TempDir(const std::string& prefix = "zolto-test") {
        std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    // Writes `content` to `name` below the directory; its full path.
    std::string write(const std::string& name, const std::string& content) const {
        write_file(path_ / name, content);
        return (path_ / name).string();
    }

private:
    fs::path path_;
};

}  // namespace tests::support
