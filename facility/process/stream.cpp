#include "facility/process/stream.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace facility::process {

namespace {

// Whether a write to `fd` can raise SIGPIPE: pipes and sockets only. For a
// descriptor the stream does not own (a standard stream), someone may put a
// pipe in its place later, so it always counts.
bool mayRaiseSigpipe(int fd, bool owns) {
    if (!owns || fd < 0) return true;
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Keeps SIGPIPE blocked in the calling thread while it lives and consumes the
// one a failed write raised, so a write to a closed pipe fails with EPIPE
// instead of ending the process, and the process's disposition of the signal
// is never changed. A SIGPIPE already pending before stays pending.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (epipe_ && !was_pending_) {
            struct timespec none {};
            int saved = errno;
            while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
            errno = saved;
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void failed(int error) { epipe_ = epipe_ || error == EPIPE; }

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
    bool epipe_ = false;
};

}  // namespace

FdStream::FdStream(int fd, std::string name, bool owns)
    : fd_(fd), name_(std::move(name)), owns_(owns), sigpipe_(mayRaiseSigpipe(fd, owns)) {}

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
    std::optional<SigpipeGuard> guard;
    if (sigpipe_) guard.emplace();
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
