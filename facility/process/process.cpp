#include "facility/process/process.hpp"

#include "facility/process/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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
thread_local std::string tls_thread_name;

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
    return static_cast<int>(::getpid());
}

std::string process_name() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.process_name;
}

void set_process_name(std::string name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.process_name = std::move(name);
}

std::string hostname() {
    auto& s = state();
    if (s.overrides.hostname) return s.overrides.hostname();
    char buf[HOST_NAME_MAX + 1];
    if (::gethostname(buf, sizeof buf) != 0) return "localhost";
    buf[HOST_NAME_MAX] = '\0';
    return buf;
}

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

std::string thread_name() {
    if (tls_thread_name.empty()) {
        if (thread_id() == static_cast<long>(::getpid()))
            tls_thread_name = "MainThread";
        else
            tls_thread_name = "Thread-" + std::to_string(next_thread_number.fetch_add(1));
    }
    return tls_thread_name;
}

void set_thread_name(std::string name) { tls_thread_name = std::move(name); }

int live_threads() {
    // The kernel reports a task directory's link count as 2 + its threads:
    // one stat call, far cheaper than reading /proc/self/status.
    struct stat st;
    if (::stat("/proc/self/task", &st) != 0 || st.st_nlink < 3) return 1;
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
void reinit_state() { remake_lock(state().mutex); }

}  // namespace internal

}  // namespace facility::process
