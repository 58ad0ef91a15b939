#include "facility/process/fork.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "facility/process/internal.hpp"
#include "facility/process/process.hpp"

namespace facility::process {
namespace {

struct LockHooks {
    std::function<void()> prepare, parent, child;
};

struct AfterFork {
    AfterForkKey key;
    void* object;
    AfterForkHook hook;
    StartedHook started;
};

struct Watcher {
    const void* object;
    std::function<void(int, int)> watcher;
};

struct Finalizer {
    const void* object;
    std::function<void()> callback;
    int priority;
    std::uint64_t order;
};

struct ForkState {
    std::mutex fork_mutex;   // one start_child at a time
    std::mutex mutex;        // everything below
    std::vector<LockHooks> locks;
    std::vector<AfterFork> after_fork;
    AfterForkKey next_key = 1;
    std::vector<Finalizer> finalizers;
    std::uint64_t next_order = 0;
    std::vector<Watcher> watchers;
    // In a child of start_child: its own process id, and the error its
    // callable ended with.
    pid_t child_pid = 0;
    std::optional<std::string> failure;
    std::map<std::string, std::any, std::less<>> modules;
    std::atomic<std::uint64_t> children{0};
    // The lock hooks of the fork in progress, copied by the prepare handler.
    std::vector<LockHooks> forking;
    size_t prepared = 0;
};

// Never destroyed: children and exit paths may still reach it.
ForkState& fork_state() {
    static ForkState* s = new ForkState;
    return *s;
}

std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void report(std::string_view what, std::exception_ptr error) {
    std::string text(what);
    text += errorText(error);
    text += '\n';
    try {
        standard_error()->write(text);
    } catch (...) {
        // Nowhere left to report to.
    }
}

// Calls `call` with each entry of `list` (a member of the fork state), on a
// copy taken under the lock; a failure is reported as `what` and the others
// still run.
template <typename Entry, typename Call>
void call_entries(const std::vector<Entry>& list, std::string_view what, Call call) {
    std::vector<Entry> copy;
    {
        std::lock_guard lock(fork_state().mutex);
        copy = list;
    }
    for (auto& e : copy) {
        try {
            call(e);
        } catch (...) {
            report(what, std::current_exception());
        }
    }
}

// Removes the entries of `list` (a member of the fork state) registered with
// `object`; how many were removed.
template <typename Entry>
size_t remove_entries(std::vector<Entry>& list, const void* object) {
    auto& s = fork_state();
    std::vector<Entry> removed;
    std::unique_lock lock(s.mutex);
    auto keep = std::stable_partition(list.begin(), list.end(), [&](const Entry& e) { return e.object != object; });
    std::move(keep, list.end(), std::back_inserter(removed));
    list.erase(keep, list.end());
    lock.unlock();
    // The callbacks (and what they hold) are destroyed outside the lock.
    return removed.size();
}

void run_after_fork_hooks() {
    call_entries(fork_state().after_fork, "after-fork hook failed: ", [](const AfterFork& e) {
        if (e.hook) e.hook(e.object);
    });
}

void run_finalizers() {
    auto& s = fork_state();
    std::vector<Finalizer> list;
    {
        std::lock_guard lock(s.mutex);
        list.swap(s.finalizers);
    }
    std::sort(list.begin(), list.end(), [](const Finalizer& a, const Finalizer& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.order > b.order;
    });
    for (auto& f : list) {
        try {
            f.callback();
        } catch (...) {
            report("exit-time finalizer failed: ", std::current_exception());
        }
    }
}

// pthread_atfork handlers: every fork() of the process, not only
// start_child's, takes the registered locks first and leaves them usable in
// the child. They must not throw through fork(); a failing hook is reported.
void prepare_fork() {
    auto& s = fork_state();
    {
        std::lock_guard lock(s.mutex);
        s.forking = s.locks;
    }
    s.prepared = 0;
    for (; s.prepared < s.forking.size(); ++s.prepared) {
        try {
            if (s.forking[s.prepared].prepare) s.forking[s.prepared].prepare();
        } catch (...) {
            report("fork lock hook failed: ", std::current_exception());
            break;
        }
    }
    // The facility's own locks are leaves: taken last, after every library's.
    s.mutex.lock();
    internal::lock_state();
}

void parent_after_fork() {
    auto& s = fork_state();
    internal::unlock_state();
    s.mutex.unlock();
    for (size_t i = s.prepared; i-- > 0;) {
        try {
            if (s.forking[i].parent) s.forking[i].parent();
        } catch (...) {
            report("fork lock hook failed: ", std::current_exception());
        }
    }
    s.forking.clear();
}

void child_after_fork() {
    auto& s = fork_state();
    // start_child's serialising lock may be held by any thread of the parent
    // (this one included, for good): it is made anew. The locks the prepare
    // handler took in this very thread, which lives on here, are given back.
    remake_lock(s.fork_mutex);
    internal::reinit_state();
    s.mutex.unlock();
    for (size_t i = 0; i < s.prepared; ++i) {
        try {
            if (s.forking[i].child) s.forking[i].child();
        } catch (...) {
            report("fork lock hook failed: ", std::current_exception());
        }
    }
    s.forking.clear();
    // Finalizers belong to the process that registered them.
    s.finalizers.clear();
    s.failure.reset();
}

const bool atfork_registered = [] {
    fork_state();
    ::pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);
    return true;
}();

// exit() in a child of start_child: the exit handlers the child registered
// itself have run (registered later, they run first); its finalizers run
// now, and its parent's exit handlers and static destructors, which belong
// to the parent, are skipped as when the callable returns.
void exit_in_child(int status, void*) {
    // A process forked by other means from this child inherits the handler.
    if (::getpid() != fork_state().child_pid) return;
    run_finalizers();
    std::fflush(nullptr);
    ::_exit(status);
}

[[noreturn]] void run_child(std::function<void()>& target, std::string name, std::uint64_t started) {
    auto& s = fork_state();
    s.child_pid = ::getpid();
    ::on_exit(exit_in_child, nullptr);
    // The parent may have closed a standard stream since it started.
    keep_standard_descriptors();
    set_process_name(name.empty() ? "Process-" + std::to_string(started) : std::move(name));
    run_after_fork_hooks();
    int code = 0;
    try {
        target();
    } catch (...) {
        report("child process failed: ", std::current_exception());
        s.failure = errorText(std::current_exception());
        code = 1;
    }
    run_finalizers();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

void register_fork_locks(std::function<void()> prepare, std::function<void()> parent, std::function<void()> child) {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    s.locks.push_back({std::move(prepare), std::move(parent), std::move(child)});
}

AfterForkKey register_after_fork(void* object, AfterForkHook hook, StartedHook started) {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    AfterForkKey key = s.next_key++;
    s.after_fork.push_back({key, object, std::move(hook), std::move(started)});
    return key;
}

std::vector<AfterForkEntry> after_fork_entries() {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    std::vector<AfterForkEntry> out;
    out.reserve(s.after_fork.size());
    for (auto& e : s.after_fork) out.push_back({e.key, e.object});
    return out;
}

bool remove_after_fork(AfterForkKey key) {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.after_fork.begin(), s.after_fork.end(), [&](const AfterFork& e) { return e.key == key; });
    if (it == s.after_fork.end()) return false;
    s.after_fork.erase(it);
    return true;
}

void register_finalizer(const void* object, std::function<void()> callback, int exit_priority) {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    s.finalizers.push_back({object, std::move(callback), exit_priority, s.next_order++});
}

size_t remove_finalizers(const void* object) { return remove_entries(fork_state().finalizers, object); }

std::optional<std::string> child_failure() {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    return s.failure;
}

void watch_children(const void* object, std::function<void(int pid, int code)> watcher) {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    s.watchers.push_back({object, std::move(watcher)});
}

size_t unwatch_children(const void* object) { return remove_entries(fork_state().watchers, object); }

int start_child(std::function<void()> target, std::string name) {
    auto& s = fork_state();
    std::lock_guard serial(s.fork_mutex);
    // Buffered standard-library output would otherwise be written by both.
    std::fflush(nullptr);
    std::uint64_t started = s.children.load() + 1;
    // The registered locks are taken and given back by the atfork handlers.
    pid_t pid = ::fork();
    if (pid == 0) run_child(target, std::move(name), started);
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // Before the count goes up: the hooks see the count the child saw.
    call_entries(s.after_fork, "started hook failed: ", [pid](const AfterFork& e) {
        if (e.started) e.started(e.object, static_cast<int>(pid));
    });
    s.children.fetch_add(1);
    return static_cast<int>(pid);
}

std::uint64_t children_started() { return fork_state().children.load(); }

std::optional<int> wait_child(int pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            int code;
            if (WIFEXITED(status))
                code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                code = -WTERMSIG(status);
            else
                continue;
            call_entries(fork_state().watchers, "child watcher failed: ",
                         [pid, code](const Watcher& w) { w.watcher(pid, code); });
            return code;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "waitpid " + std::to_string(pid));
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

void set_module_loaded(std::string name, std::any module) {
    auto& s = fork_state();
    std::unique_lock lock(s.mutex);
    std::swap(s.modules[std::move(name)], module);
    lock.unlock();
    // `module` now holds the replaced object, destroyed outside the lock.
}

bool is_module_loaded(std::string_view name) {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    return s.modules.find(name) != s.modules.end();
}

std::any loaded_module(std::string_view name) {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    auto it = s.modules.find(name);
    return it == s.modules.end() ? std::any{} : it->second;
}

}  // namespace facility::process
