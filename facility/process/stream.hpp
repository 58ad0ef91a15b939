// Byte streams that log handlers write to: a file descriptor (the standard
// streams, a task-log file, the null device) or memory (tests).
// Every write is handed to the kernel at once with write(2); nothing is
// buffered in user space, so a forked child never inherits half a line and
// records written by several processes to one O_APPEND file stay whole.
// Streams are not synchronised: their owners (handlers) lock around them.
// A write to a closed pipe fails with EPIPE and never raises SIGPIPE, and a
// write past the file-size limit (`ulimit -f`) fails with EFBIG and never
// raises SIGXFSZ, whatever the process's disposition of those signals. For a
// file the stream opened, the limit is looked at when it is opened: a limit
// the program itself sets later is seen by the files it opens after that.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace facility::process {

class Stream {
public:
    virtual ~Stream() = default;
    // Writes all of `data` or throws std::system_error.
    virtual void write(std::string_view data) = 0;
    virtual void flush() {}
    virtual void close() {}
    virtual bool closed() const { return false; }
    // The stream's name: a path, or "<stdout>" / "<stderr>" for the standard streams.
    virtual std::string name() const = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

// A stream over a file descriptor it may or may not own; it never closes
// descriptors 0-2, even when it owns one.
class FdStream : public Stream {
public:
    FdStream(int fd, std::string name, bool owns);
    ~FdStream() override;
    // Writes all of `data` or throws. When a write stops inside a line (a
    // full disk), nothing is retried and the next write begins with a line
    // feed, so the next record starts on a line of its own.
    void write(std::string_view data) override;
    void close() override;
    bool closed() const override { return fd_ < 0; }
    std::string name() const override { return name_; }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string name_;
    bool owns_;
    unsigned signals_;         // the signals writes may raise (SIGPIPE, SIGXFSZ)
    bool broken_line_ = false; // the last write stopped inside a line
};

// How a text file is opened, after the usual mode letters:
// "a" append, "w" truncate then append, "x" create exclusively; "+" and "t"
// are accepted, "b" too. Writes always go to the end of the file.
struct OpenOptions {
    std::string mode = "a";
    std::string encoding;      // empty or any name of UTF-8, the only encoding supported
    bool no_follow = false;    // refuse a symbolic link at the last component
};

// Opens `path` for writing as `options` say; throws std::system_error carrying
// the path on failure, std::invalid_argument for a bad mode or encoding. The
// file never takes the number of a standard stream (see
// keep_standard_descriptors).
std::shared_ptr<FdStream> open_file_stream(const std::string& path, const OpenOptions& options);

// A stream that keeps what is written, for tests and diagnostics.
class MemoryStream : public Stream {
public:
    explicit MemoryStream(std::string name = "<memory>") : name_(std::move(name)) {}
    void write(std::string_view data) override;
    void close() override { closed_ = true; }
    bool closed() const override { return closed_; }
    std::string name() const override { return name_; }
    std::string str() const { return data_; }
    void clear() { data_.clear(); }

private:
    std::string name_;
    std::string data_;
    bool closed_ = false;
};

}  // namespace facility::process
