// For tests that fork: reaps a child started through the process facility,
// killing it when it hangs, so a deadlocked child fails the test instead of
// stalling the run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "facility/process/fork.hpp"

namespace testing_support {

// The child's exit code (minus the signal that killed it); -1000 after a hang.
inline int finish(int pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto code = facility::process::wait_child(pid, timeout);
    if (!code) {
        ::kill(pid, SIGKILL);
        facility::process::wait_child(pid, std::chrono::seconds(10));
        ADD_FAILURE() << "child " << pid << " hung";
        return -1000;
    }
    return *code;
}

}  // namespace testing_support
