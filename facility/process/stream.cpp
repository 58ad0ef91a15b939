#include "facility/process/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace facility::process {

FdStream::FdStream(int fd, std::string name, bool owns) : fd_(fd), name_(std::move(name)), owns_(owns) {}

FdStream::~FdStream() {
    if (owns_ && fd_ >= 0) ::close(fd_);
}

void FdStream::write(std::string_view data) {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "write to closed stream " + name_);
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write to " + name_);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void FdStream::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (owns_ && ::close(fd) != 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "close " + name_);
}

namespace {

// Whether `name` is one of the usual names of UTF-8, in any letter case and
// with "-", "_" or a blank between its words ("utf-8", "UTF_8", "utf8", "u8").
bool isUtf8Name(const std::string& name) {
    std::string n;
    for (char c : name) {
        if (c == '-' || c == ' ') c = '_';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        n += c;
    }
    return n == "utf_8" || n == "utf8" || n == "u8" || n == "utf" || n == "cp65001";
}

}  // namespace

std::shared_ptr<FdStream> open_file_stream(const std::string& path, const OpenOptions& options) {
    const auto& enc = options.encoding;
    if (!enc.empty() && !isUtf8Name(enc)) throw std::invalid_argument("unsupported encoding: " + enc);
    int flags = O_WRONLY | O_CLOEXEC | O_APPEND;
    bool have_kind = false;
    for (char c : options.mode) {
        switch (c) {
        case 'a': flags |= O_CREAT; have_kind = true; break;
        case 'w': flags |= O_CREAT | O_TRUNC; have_kind = true; break;
        case 'x': flags |= O_CREAT | O_EXCL; have_kind = true; break;
        case '+': case 't': case 'b': break;
        default: throw std::invalid_argument("invalid mode: '" + options.mode + "'");
        }
    }
    if (!have_kind) throw std::invalid_argument("invalid mode for writing: '" + options.mode + "'");
    if (options.no_follow) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    return std::make_shared<FdStream>(fd, path, true);
}

void MemoryStream::write(std::string_view data) {
    if (closed_) throw std::system_error(EBADF, std::generic_category(), "write to closed stream " + name_);
    data_.append(data);
}

}  // namespace facility::process
