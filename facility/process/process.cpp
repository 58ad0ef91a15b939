#include "facility/process/process.hpp"

#include "facility/process/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace facility::process {
namespace {

struct State {
    std::mutex mutex;
    std::string process_name = "MainProcess";
    IdentityOverrides overrides;
    StreamPtr out = std::make_shared<FdStream>(1, "<stdout>", false);
    StreamPtr err = std::make_shared<FdStream>(2, "<stderr>", false);
    std::vector<std::function<void()>> exit_handlers;
    bool exit_registered = false;
};

// Never destroyed: log calls made during static destruction still find it.
State& state() {
    static State* s = new State;
    return *s;
}

std::atomic<int> next_thread_number{1};
thread_local long tls_thread_id = 0;

// exit() destroys the calling thread's thread_locals before the exit
// handlers run, and those (a forked child's finalizers) still log: once the
// names below are gone, the calls work without them.
thread_local bool tls_names_gone = false;
struct ThreadNames {
    std::string thread_name;
    std::uint64_t generation = 0;
    std::string process_name;
    ~ThreadNames() { tls_names_gone = true; }
};
thread_local ThreadNames tls_names;

// Cached process identity, forgotten in a forked child (see reset_after_fork).
std::atomic<int> cached_pid{0};
std::atomic<int> task_dir_fd{-1};
std::atomic<std::uint64_t> name_generation{1};

void reset_after_fork() {
    cached_pid.store(0);
    int fd = task_dir_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    // The forking thread lives on in the child under a new kernel id.
    tls_thread_id = 0;
}

const bool fork_reset_registered = [] {
    ::pthread_atfork(nullptr, nullptr, reset_after_fork);
    return true;
}();

const bool standard_descriptors_kept = [] {
    keep_standard_descriptors();
    return true;
}();

void run_exit_handlers() {
    auto& s = state();
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(s.mutex);
        handlers.swap(s.exit_handlers);
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
        }
    }
}

}  // namespace

int pid() {
    auto& s = state();
    if (s.overrides.pid) return s.overrides.pid();
    int p = cached_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        p = static_cast<int>(::getpid());
        cached_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

std::string process_name() {
    // Each thread keeps a copy, refreshed only after the name changed.
    std::uint64_t gen = name_generation.load(std::memory_order_acquire);
    if (tls_names_gone || tls_names.generation != gen) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (tls_names_gone) return s.process_name;
        tls_names.process_name = s.process_name;
        tls_names.generation = name_generation.load(std::memory_order_relaxed);
    }
    return tls_names.process_name;
}

void set_process_name(std::string name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.process_name = std::move(name);
    name_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string hostname() {
    auto& s = state();
    if (s.overrides.hostname) return s.overrides.hostname();
    char buf[HOST_NAME_MAX + 1];
    if (::gethostname(buf, sizeof buf) != 0) return "localhost";
    buf[HOST_NAME_MAX] = '\0';
    return buf;
}

long thread_id() {
    if (tls_thread_id == 0) tls_thread_id = static_cast<long>(::syscall(SYS_gettid));
    return tls_thread_id;
}

std::string thread_name() {
    bool main = thread_id() == static_cast<long>(::getpid());
    if (tls_names_gone) return main ? "MainThread" : "Thread-" + std::to_string(thread_id());
    if (tls_names.thread_name.empty())
        tls_names.thread_name = main ? "MainThread" : "Thread-" + std::to_string(next_thread_number.fetch_add(1));
    return tls_names.thread_name;
}

void set_thread_name(std::string name) {
    if (!tls_names_gone) tls_names.thread_name = std::move(name);
}

int live_threads() {
    // A process that never started a thread needs no system call.
    if (__libc_single_threaded) return 1;
    // The kernel reports a task directory's link count as 2 + its threads:
    // one stat call, far cheaper than reading /proc/self/status.
    // An fstat on a directory kept open avoids the path walk.
    int fd = task_dir_fd.load(std::memory_order_acquire);
    if (fd < 0) {
        fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return 1;
        int expected = -1;
        if (!task_dir_fd.compare_exchange_strong(expected, fd)) {
            ::close(fd);
            fd = expected;
        }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_nlink < 3) return 1;
    return static_cast<int>(st.st_nlink - 2);
}

void set_identity_overrides(IdentityOverrides overrides) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.overrides = std::move(overrides);
}

StreamPtr standard_output() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.out;
}

StreamPtr standard_error() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.err;
}

void set_standard_output(StreamPtr stream) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.out = std::move(stream);
}

void set_standard_error(StreamPtr stream) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.err = std::move(stream);
}

void keep_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Not close-on-exec: programs this one starts inherit it as their
        // standard stream.
        int null = ::open(null_device, O_RDWR);
        if (null < 0) return;  // nothing to put there
        // The lowest free number is `fd` unless another thread took it first:
        // then `fd` is that thread's file, which must stay where it is.
        if (null > 2) ::close(null);
    }
}

void at_exit(std::function<void()> fn) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.exit_handlers.push_back(std::move(fn));
    if (!s.exit_registered) {
        s.exit_registered = true;
        std::atexit(run_exit_handlers);
    }
}

namespace internal {

void lock_state() { state().mutex.lock(); }
void unlock_state() { state().mutex.unlock(); }
void reinit_state() { state().mutex.unlock(); }

}  // namespace internal

}  // namespace facility::process
