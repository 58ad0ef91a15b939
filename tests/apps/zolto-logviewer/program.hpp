// The zolto-logviewer program run for a test: started with `serve` over an
// archive directory, on a free port, with TMPDIR pointing at a directory of
// the test's own; killed and reaped when the test ends if still running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tempdir.hpp"

extern char** environ;

namespace zolto::test {

// A pytest-shaped xunit report of `cases` cases, about 270 bytes each:
// suites of 500, every tenth case failed, each with captured output.
inline std::string xunit_of(int cases) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><testsuites>";
    for (int start = 0; start < cases; start += 500) {
        const int n = std::min(500, cases - start);
        const std::string module = "tests.test_module_" + std::to_string(start / 500);
        xml += "<testsuite name=\"pytest\" tests=\"" + std::to_string(n) + "\">";
        for (int k = start; k < start + n; ++k) {
            const std::string name = "test_case_" + std::to_string(k) + "[param-" + std::to_string(k % 7) + "]";
            xml += "<testcase classname=\"" + module + "\" name=\"" + name + "\" time=\"0.001\">";
            if (k % 10 == 3)
                xml += "<failure message=\"assert " + std::to_string(k) + " == " + std::to_string(k + 1) + "\">def " +
                       name + "():\n&gt;       assert " + std::to_string(k) + "\nAssertionError</failure>";
            xml += "<system-out>------------------------ Captured Out ------------------------\nstep " +
                   std::to_string(k % 5) + " of case " + std::to_string(k) + " done\nvalue = " +
                   std::to_string(k * 31 % 1000) + "\n\n</system-out></testcase>";
        }
        xml += "</testsuite>";
    }
    return xml + "</testsuites>";
}

// Whether the program still runs; how it ended, when not.
inline ::testing::AssertionResult alive(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the server ended: "
                                         << (WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "it exited");
}

class ServedProgram {
public:
    // A fresh root directory with root/tmp for the program's TMPDIR.
    ServedProgram() : root(tmp.path()) {
        std::filesystem::create_directories(root / "tmp");
    }
    ~ServedProgram() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
    }
    ServedProgram(const ServedProgram&) = delete;
    ServedProgram& operator=(const ServedProgram&) = delete;

    // Where the program's standard error goes: the test's own, the pipe of
    // its standard output, or a pipe of its own (read into `errors`).
    enum class Errors { inherited, merged, apart };

    // Starts the program with `args` (after its name), its standard output
    // going to out_fd. With `as_nobody`, root runs it as the user nobody
    // (through setpriv), for whom mode bits count; others run it as themselves.
    void spawn(std::vector<std::string> args, Errors errors_to = Errors::inherited, bool as_nobody = false) {
        int fds[2], efds[2] = {-1, -1};
        EXPECT_EQ(::pipe(fds), 0);
        if (errors_to == Errors::apart) {
            EXPECT_EQ(::pipe(efds), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (errors_to == Errors::merged) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        if (errors_to == Errors::apart) {
            posix_spawn_file_actions_adddup2(&actions, efds[1], STDERR_FILENO);
            posix_spawn_file_actions_addclose(&actions, efds[0]);
            posix_spawn_file_actions_addclose(&actions, efds[1]);
        }
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string program = ZOLTO_LOGVIEWER;
        args.insert(args.begin(), program);
        if (as_nobody && ::geteuid() == 0) {
            program = "/usr/bin/setpriv";
            args.insert(args.begin(), {program, "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("TMPDIR=") && !std::string_view(*e).starts_with("HOME="))
                env_text.emplace_back(*e);
        env_text.push_back("TMPDIR=" + (root / "tmp").string());
        env_text.push_back("HOME=" + root.string());  // no per-user archives of the test machine
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_fd = fds[0];
        if (errors_to == Errors::apart) {
            ::close(efds[1]);
            err_fd = efds[0];
            ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
        }
    }

    // Reads the output to its end and reaps the program; its wait status,
    // or -1 (and a test failure) when it has not ended within `limit`.
    int wait_exit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        char buf[4096];
        ssize_t n;
        // Read as it comes: a full pipe would hold the program up.
        ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
        for (;;) {
            while ((n = ::read(out_fd, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
            while (err_fd >= 0 && (n = ::read(err_fd, buf, sizeof buf)) > 0) errors.append(buf, static_cast<size_t>(n));
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "still running after " << limit.count() << " s: " << output;
                return -1;
            }
            ::usleep(20000);
        }
        pid = -1;
        while ((n = ::read(out_fd, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
        while (err_fd >= 0 && (n = ::read(err_fd, buf, sizeof buf)) > 0) errors.append(buf, static_cast<size_t>(n));
        return status;
    }

    // Starts `serve --archive-dir archives --port 0` and `extra`; returns
    // the port once the address line shows (0 and a test failure when it
    // does not).
    unsigned short start(const std::string& archives, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"serve", "--archive-dir", archives, "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        spawn(std::move(args));

        // Reads the output until the address line shows.
        const std::regex address(R"(Serving (\d+) archives? on http://127\.0\.0\.1:(\d+)/results)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::read(out_fd, buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<size_t>(n));
            std::smatch m;
            if (std::regex_search(output, m, address)) {
                archive_count = std::stoi(m[1]);
                return static_cast<unsigned short>(std::stoi(m[2]));
            }
        }
        ADD_FAILURE() << "no address line in: " << output;
        return 0;
    }

    tests::support::TempDir tmp{"logviewer-program"};
    std::filesystem::path root;
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string output;
    std::string errors;  // standard error, when kept apart
    int archive_count = 0;
};

}  // namespace zolto::test
