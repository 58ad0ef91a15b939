// The process facility: who this process and thread are, the standard
// streams, the null device and exit handlers. The logging half reads it for
// every record; tests replace the process id and host name through
// `set_identity_overrides` instead of editing output. Children started by
// forking, their hooks and finalizers: fork.hpp.
// Thread-safe; the overrides are meant to be set while no other thread logs.
#pragma once

#include <functional>
#include <string>

#include "facility/process/stream.hpp"

namespace facility::process {

// Process id (the override's, when one is set).
int pid();
// The process's name: "MainProcess" unless set (a started child gets its own).
std::string process_name();
void set_process_name(std::string name);
// The host name the operating system reports now (the override's, when set).
std::string hostname();

// Kernel thread id of the calling thread.
long thread_id();
// The calling thread's name: "MainThread" for the main thread, else
// "Thread-N" unless the thread named itself.
std::string thread_name();
void set_thread_name(std::string name);
// Threads alive in this process, the main thread included.
int live_threads();

struct IdentityOverrides {
    std::function<int()> pid;
    std::function<std::string()> hostname;
};
void set_identity_overrides(IdentityOverrides overrides);

// The standard streams of the moment. Replacing one is seen by every later
// read, so a handler that follows standard output follows the replacement.
StreamPtr standard_output();
StreamPtr standard_error();
void set_standard_output(StreamPtr stream);
void set_standard_error(StreamPtr stream);

// Path of the null device.
inline constexpr const char* null_device = "/dev/null";

// Puts the null device on each of descriptors 0-2 that is closed. In a
// program started with a standard stream closed (`prog >&-`) the next file
// opened would otherwise take that number, and everything written to the
// standard stream would land in it. Runs when this library loads, in every
// child `start_child` makes and before every open_file_stream.
void keep_standard_descriptors();

// Registers `fn` to run at normal process exit (after main returns or exit()),
// last registered first.
void at_exit(std::function<void()> fn);

}  // namespace facility::process
