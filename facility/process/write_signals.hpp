// Keeps the signals a write can raise (SIGPIPE on a pipe or socket whose
// reader is gone, SIGXFSZ on a file past the file-size limit) from ending
// the process: the write fails with EPIPE or EFBIG instead, and the
// process's disposition of the signals is never changed. For writes that
// cannot be told not to raise them (write(2) to a pipe or file, sendfile(2)
// to a socket). Any thread; the guard works on the calling thread's mask
// and must live and die on one thread.
#pragma once

#include <signal.h>

namespace facility::process {

enum WriteSignals : unsigned { kNoSignal = 0, kSigpipe = 1, kSigxfsz = 2 };

// Keeps the given signals blocked in the calling thread while it lives and,
// when it dies, consumes the one a failed write raised (SIGPIPE after EPIPE,
// SIGXFSZ after EFBIG) that was not pending before, so a signal pending
// before stays pending. Costs three system calls, and one more per signal
// consumed.
class WriteSignalGuard {
public:
    explicit WriteSignalGuard(unsigned which);
    WriteSignalGuard(const WriteSignalGuard&) = delete;
    WriteSignalGuard& operator=(const WriteSignalGuard&) = delete;
    ~WriteSignalGuard();
    // Tells the guard a write failed with `error` (errno), so the signal
    // that failure raised is consumed.
    void failed(int error);

private:
    void consume(int signal);

    sigset_t set_, old_, pending_before_;
    bool epipe_ = false;
    bool efbig_ = false;
};

}  // namespace facility::process
