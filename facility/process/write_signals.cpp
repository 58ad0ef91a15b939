/*
 * Blocks the chosen write signals on the calling thread for the guard's life and records which
 * were already pending. On destruction it takes back any signal that a reported EPIPE or EFBIG
 * raised, then restores the old mask.
 */
#include "facility/process/write_signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace facility::process {

WriteSignalGuard::WriteSignalGuard(unsigned which) {
    sigemptyset(&set_);
    if (which & kSigpipe) sigaddset(&set_, SIGPIPE);
    if (which & kSigxfsz) sigaddset(&set_, SIGXFSZ);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigemptyset(&pending_before_);
    ::sigpending(&pending_before_);
}

WriteSignalGuard::~WriteSignalGuard() {
    const int saved = errno;
    // Consumed while still blocked: restoring the mask first would deliver the signal and end the
    // process.
    if (epipe_) consume(SIGPIPE);
    if (efbig_) consume(SIGXFSZ);
    errno = saved;
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void WriteSignalGuard::failed(int error) {
    epipe_ = epipe_ || error == EPIPE;
    efbig_ = efbig_ || error == EFBIG;
}

void WriteSignalGuard::consume(int signal) {
    if (!sigismember(&set_, signal) || sigismember(&pending_before_, signal)) return;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    struct timespec none {};
    while (::sigtimedwait(&one, nullptr, &none) < 0 && errno == EINTR) {
    }
}

}  // namespace facility::process
