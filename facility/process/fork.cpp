#include "facility/process/fork.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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
    std::map<std::string, std::any, std::less<>> modules;
    std::atomic<std::uint64_t> children{0};
};

// Never destroyed: children and exit paths may still reach it.
ForkState& fork_state() {
    static ForkState* s = new ForkState;
    return *s;
}

void report(std::string_view what, std::exception_ptr error) {
    std::string text(what);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text += e.what();
    } catch (...) {
        text += "unknown error";
    }
    text += '\n';
    try {
        standard_error()->write(text);
    } catch (...) {
        // Nowhere left to report to.
    }
}

void run_after_fork_hooks() {
    auto& s = fork_state();
    std::vector<AfterFork> entries;
    {
        std::lock_guard lock(s.mutex);
        entries = s.after_fork;
    }
    for (auto& e : entries) {
        try {
            e.hook(e.object);
        } catch (...) {
            report("after-fork hook failed: ", std::current_exception());
        }
    }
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

[[noreturn]] void run_child(std::vector<LockHooks>& locks, std::function<void()>& target, std::string name) {
    auto& s = fork_state();
    remake_lock(s.fork_mutex);
    remake_lock(s.mutex);
    internal::reinit_state();
    for (auto& l : locks)
        if (l.child) l.child();
    s.finalizers.clear();
    set_process_name(name.empty() ? "Process-" + std::to_string(s.children.load() + 1) : std::move(name));
    run_after_fork_hooks();
    int code = 0;
    try {
        target();
    } catch (...) {
        report("child process failed: ", std::current_exception());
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

AfterForkKey register_after_fork(void* object, AfterForkHook hook) {
    auto& s = fork_state();
    std::lock_guard lock(s.mutex);
    AfterForkKey key = s.next_key++;
    s.after_fork.push_back({key, object, std::move(hook)});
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

int start_child(std::function<void()> target, std::string name) {
    auto& s = fork_state();
    std::lock_guard serial(s.fork_mutex);
    // Buffered standard-library output would otherwise be written by both.
    std::fflush(nullptr);
    std::vector<LockHooks> locks;
    {
        std::lock_guard lock(s.mutex);
        locks = s.locks;
    }
    size_t prepared = 0;
    auto give_back = [&] {
        internal::unlock_state();
        s.mutex.unlock();
        for (size_t i = prepared; i-- > 0;)
            if (locks[i].parent) locks[i].parent();
    };
    try {
        for (; prepared < locks.size(); ++prepared)
            if (locks[prepared].prepare) locks[prepared].prepare();
    } catch (...) {
        for (size_t i = prepared; i-- > 0;)
            if (locks[i].parent) locks[i].parent();
        throw;
    }
    // The facility's own locks are leaves: taken last, after every library's.
    s.mutex.lock();
    internal::lock_state();
    pid_t pid = ::fork();
    if (pid == 0) run_child(locks, target, std::move(name));
    int error = errno;
    give_back();
    if (pid < 0) throw std::system_error(error, std::generic_category(), "fork");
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
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return -WTERMSIG(status);
            continue;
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
