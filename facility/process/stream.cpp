#include "facility/process/stream.hpp"

#include "facility/process/process.hpp"
#include "facility/process/write_signals.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace facility::process {

namespace {

// Whether a file-size limit is in force now.
bool fileSizeLimited() {
    struct rlimit limit;
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

// Which of the write signals (write_signals.hpp) a write to `fd` can raise.
// For a descriptor the stream does not own (a standard stream), someone may
// put a pipe or a file in its place later, so both count. A file raises
// SIGXFSZ only under a limit, which is looked at here, once: asked at every
// write it would cost a system call per record, as much as the write itself
// on some machines.
unsigned writeSignals(int fd, bool owns) {
    if (!owns || fd < 0) return kSigpipe | kSigxfsz;
    struct stat st;
    if (::fstat(fd, &st) != 0) return kSigpipe | kSigxfsz;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return kSigpipe;
    if (S_ISREG(st.st_mode) && fileSizeLimited()) return kSigxfsz;
    return kNoSignal;
}

}  // namespace

FdStream::FdStream(int fd, std::string name, bool owns)
    // A standard descriptor is never closed: the next file opened would take
    // its number, and the standard stream's output would land in that file.
    : fd_(fd), name_(std::move(name)), owns_(owns && fd > 2), signals_(writeSignals(fd, owns_)) {}

FdStream::~FdStream() {
    if (owns_ && fd_ >= 0) ::close(fd_);
}

void FdStream::write(std::string_view data) {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "write to closed stream " + name_);
    // After a write that stopped inside a line (a full disk), the next one
    // starts a line of its own instead of completing the torn one.
    std::string joined;
    if (broken_line_) {
        joined.reserve(data.size() + 1);
        joined += '\n';
        joined += data;
        data = joined;
    }
    std::optional<WriteSignalGuard> guard;
    if (signals_ != kNoSignal) guard.emplace(signals_);
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
        if (n < 0) {
            int error = errno;
            if (error == EINTR) continue;
            if (guard) guard->failed(error);
            if (written > 0) broken_line_ = data[written - 1] != '\n';
            throw std::system_error(error, std::generic_category(), "write to " + name_);
        }
        written += static_cast<size_t>(n);
    }
    broken_line_ = false;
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
    keep_standard_descriptors();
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
