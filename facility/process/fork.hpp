// Child processes started by forking, and what runs around them.
//
// `start_child` forks and, in the child, makes the locks of every registered
// library usable again, runs the after-fork hooks in registration order, runs
// the caller's callable and ends the child with `_exit` after its exit-time
// finalizers (the parent's exit handlers do not run in the child). A child
// that ends by exit() also runs its finalizers first; `_exit` and
// `quick_exit`, made to skip exit processing, skip them too.
//
// Libraries whose locks a child may need register them with
// `register_fork_locks`: `prepare` takes them in the parent just before the
// fork (in registration order, so a library loaded later, which may run under
// an earlier library's locks, takes its own after them), `parent` gives them
// back in the parent, `child` makes them usable in the child, where the
// locking thread no longer exists. The hooks run through `pthread_atfork`, so
// they run around every fork() of the process, not only `start_child`'s: a
// forked child never inherits a lock held by a thread that is not there.
//
// Also here: the loaded-module registry, by dotted module name, which other
// libraries test without loading anything.
//
// Threading: every call is thread-safe; `start_child` calls are serialised.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace facility::process {

// ---------------------------------------------------------------- fork locks
void register_fork_locks(std::function<void()> prepare, std::function<void()> parent,
                         std::function<void()> child);

// For a `child` hook: makes a lock usable in the child, whose copy is held by
// a thread that does not exist there. Sound only for a lock that `prepare`
// took, while the child has one thread. Needed for re-entrant locks, which
// record the owner's thread id; a plain lock that `prepare` took is simply
// unlocked in `child`, since the forking thread is the child's thread.
template <typename Mutex>
void remake_lock(Mutex& m) {
    ::new (static_cast<void*>(&m)) Mutex;
}

// ---------------------------------------------------------------- after-fork registry
using AfterForkKey = std::uint64_t;
using AfterForkHook = std::function<void(void* object)>;
// Run in the parent with the new child's process id.
using StartedHook = std::function<void(void* object, int pid)>;

struct AfterForkEntry {
    AfterForkKey key;
    void* object;   // compared by identity
};

// Registers `hook`, to be run with `object` at the start of every child that
// `start_child` makes from now on, and `started` (when given) in the parent
// once each such child exists, before `start_child` returns. Returns the
// entry's key.
AfterForkKey register_after_fork(void* object, AfterForkHook hook, StartedHook started = {});
// Every entry, in registration order.
std::vector<AfterForkEntry> after_fork_entries();
// Removes the entry with `key`; false when there is none.
bool remove_after_fork(AfterForkKey key);

// ---------------------------------------------------------------- finalizers
// Registers `callback` to run once when this process, a child made by
// `start_child`, exits: highest `exit_priority` first, among equal
// priorities the latest registered first. A child starts with no finalizers;
// in a process not made by `start_child` they never run.
void register_finalizer(const void* object, std::function<void()> callback, int exit_priority);
// Removes every finalizer registered with `object` (an object that goes away
// before its process exits); returns how many were removed.
size_t remove_finalizers(const void* object);
// In a child made by `start_child`, once its callable has ended by an
// uncaught error (so while its finalizers run): the error's text.
std::optional<std::string> child_failure();

// ---------------------------------------------------------------- children
// Forks a child that runs `target` (see the header comment) and returns its
// process id. The child is named `name`, or "Process-N" when it is empty. Its
// exit code is 0 when `target` returns, 1 when it throws (the error is
// written to the standard error stream), or what it passes to exit(), which
// runs the exit handlers the child registered itself, then its finalizers,
// but not its parent's exit handlers. Buffered C stdio output is flushed
// before the fork and at the child's end. The caller reaps the child
// (`wait_child`).
// Throws std::system_error when the fork fails.
int start_child(std::function<void()> target, std::string name = {});

// Children started through `start_child` by this process and, before it was
// forked, by its ancestors; a child reads its parent's count as it was just
// before the child was started. Hooks compare two readings to tell whether
// children were started in between.
std::uint64_t children_started();

// Waits up to `timeout` for the child `pid` to end and reaps it: its exit
// code, or minus the signal that killed it; nothing when it is still running.
// Every child watcher hears of the reaped child.
std::optional<int> wait_child(int pid, std::chrono::milliseconds timeout);

// Registers `watcher`, run in this process with the process id and the code
// `wait_child` returns for every child it reaps (any thread's call). The
// watcher must not throw; it goes with `unwatch_children(object)`.
void watch_children(const void* object, std::function<void(int pid, int code)> watcher);
size_t unwatch_children(const void* object);

// ---------------------------------------------------------------- modules
// Records that the module named `name` (dotted) is loaded, with its module
// object. Loading a module again replaces its object.
void set_module_loaded(std::string name, std::any module = {});
// Whether `name` is loaded; loads nothing.
bool is_module_loaded(std::string_view name);
// The module object, empty when the module is not loaded.
std::any loaded_module(std::string_view name);

}  // namespace facility::process
