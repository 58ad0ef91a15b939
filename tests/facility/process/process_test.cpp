// The process facility's children: after-fork hooks, exit-time finalizers,
// fork locks and the loaded-module registry. Every case forks for real; a
// child reports what it saw through its exit code or a pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <mutex>
#include <string>
#include <thread>

#include "facility/process/fork.hpp"
#include "tests/facility/process/finish_child.hpp"
#include "facility/process/process.hpp"
#include "facility/process/stream.hpp"

namespace fp = facility::process;
using namespace std::chrono_literals;

using testing_support::finish;

namespace {

// Waits for the child, killing it when it hangs; its exit code.
// A pipe the child writes to and the parent reads to the end.
struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        ::close(fd[0]);
        if (fd[1] >= 0) ::close(fd[1]);
    }
    void put(const std::string& s) const { EXPECT_EQ(::write(fd[1], s.data(), s.size()), ssize_t(s.size())); }
    std::string drain() {
        ::close(fd[1]);
        fd[1] = -1;
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        return out;
    }
};

}  // namespace

TEST(StartChild, ExitCodeTellsWhetherTheCallableReturnedOrThrew) {
    EXPECT_EQ(finish(fp::start_child([] {})), 0);
    EXPECT_EQ(finish(fp::start_child([] { throw std::runtime_error("boom"); })), 1);
}

TEST(StartChild, ChildGetsItsOwnPidAndName) {
    Pipe p;
    int parent = fp::pid();
    int pid = fp::start_child([&] { p.put(std::to_string(fp::pid()) + " " + fp::process_name()); }, "worker");
    EXPECT_EQ(finish(pid), 0);
    EXPECT_EQ(p.drain(), std::to_string(pid) + " worker");
    EXPECT_EQ(fp::pid(), parent);
    EXPECT_EQ(fp::process_name(), "MainProcess");
}

TEST(StartChild, CountsChildrenAndTheChildSeesTheCountBeforeItself) {
    Pipe p;
    auto before = fp::children_started();
    int pid = fp::start_child([&] { p.put(std::to_string(fp::children_started())); });
    EXPECT_EQ(finish(pid), 0);
    EXPECT_EQ(p.drain(), std::to_string(before));
    EXPECT_EQ(fp::children_started(), before + 1);
}

TEST(AfterFork, HooksRunInRegistrationOrderWithTheirObjectBeforeTheCallable) {
    Pipe p;
    int a = 0, b = 0;
    auto hook = [&p, &a](void* object) { p.put(object == &a ? "a" : "b"); };
    auto ka = fp::register_after_fork(&a, hook);
    auto kb = fp::register_after_fork(&b, hook);
    auto entries = fp::after_fork_entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2].key, ka);
    EXPECT_EQ(entries[entries.size() - 2].object, &a);
    EXPECT_EQ(entries.back().object, &b);

    EXPECT_EQ(finish(fp::start_child([&] { p.put("c"); })), 0);
    EXPECT_TRUE(fp::remove_after_fork(ka));
    EXPECT_FALSE(fp::remove_after_fork(ka));
    EXPECT_EQ(finish(fp::start_child([&] { p.put("|"); })), 0);
    EXPECT_TRUE(fp::remove_after_fork(kb));
    EXPECT_EQ(p.drain(), "abcb|");
}

TEST(AfterFork, AFailingHookIsReportedAndTheOthersStillRun) {
    Pipe p;
    int a = 0, b = 0;
    auto ka = fp::register_after_fork(&a, [](void*) { throw std::runtime_error("hook failed"); });
    auto kb = fp::register_after_fork(&b, [&p](void*) { p.put("b"); });
    EXPECT_EQ(finish(fp::start_child([&] { p.put("c"); })), 0);
    fp::remove_after_fork(ka);
    fp::remove_after_fork(kb);
    EXPECT_EQ(p.drain(), "bc");
}

TEST(Finalizers, RunOnceAtTheChildsExitHighestPriorityFirstLatestFirstOnTies) {
    Pipe p;
    int pid = fp::start_child([&] {
        fp::register_finalizer(nullptr, [&] { p.put("low "); }, -9999);
        fp::register_finalizer(nullptr, [&] { p.put("mid1 "); }, 0);
        fp::register_finalizer(nullptr, [&] { throw std::runtime_error("finalizer failed"); }, 5);
        fp::register_finalizer(nullptr, [&] { p.put("mid2 "); }, 0);
        fp::register_finalizer(nullptr, [&] { p.put("high "); }, 10);
    });
    EXPECT_EQ(finish(pid), 0);
    EXPECT_EQ(p.drain(), "high mid2 mid1 low ");
}

TEST(Finalizers, AChildDoesNotInheritItsParentsFinalizers) {
    Pipe p;
    int pid = fp::start_child([&] {
        fp::register_finalizer(nullptr, [&] { p.put("parent's "); }, 0);
        int grandchild = fp::start_child([&] { p.put("grandchild "); });
        fp::wait_child(grandchild, 60s);
    });
    EXPECT_EQ(finish(pid), 0);
    EXPECT_EQ(p.drain(), "grandchild parent's ");
}

// An object that goes away before the exit takes its finalizers with it.
TEST(Finalizers, RemovedWithTheirObject) {
    Pipe p;
    int pid = fp::start_child([&] {
        int gone = 0, kept = 0;
        fp::register_finalizer(&gone, [&] { p.put("gone "); }, 0);
        fp::register_finalizer(&kept, [&] { p.put("kept "); }, 0);
        fp::register_finalizer(&gone, [&] { p.put("gone again "); }, 5);
        if (fp::remove_finalizers(&gone) != 2) throw std::runtime_error("not both removed");
    });
    EXPECT_EQ(finish(pid), 0);
    EXPECT_EQ(p.drain(), "kept ");
}

// A lock held by another thread at the fork must not stay held in the
// child, where that thread does not exist: through start_child and through
// a plain fork() by code that knows nothing of the facility.
TEST(ForkLocks, ChildCanTakeALockAnotherThreadHeldAroundTheFork) {
    static std::mutex m;
    static std::atomic<int> prepared{0};
    fp::register_fork_locks([] { m.lock(); ++prepared; }, [] { m.unlock(); }, [] { m.unlock(); });
    std::atomic<bool> stop{false};
    std::thread holder([&] {
        while (!stop) {
            std::lock_guard lock(m);
            std::this_thread::sleep_for(100us);
        }
    });
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain fork()" : "start_child");
        for (int i = 0; i < 20; ++i) {
            int pid;
            if (plain) {
                pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    std::lock_guard lock(m);
                    ::_exit(0);
                }
            } else {
                pid = fp::start_child([] {
                    std::lock_guard lock(m);  // would hang with the holder's lock copied
                });
            }
            EXPECT_EQ(finish(pid), 0);
        }
    }
    stop = true;
    holder.join();
    EXPECT_EQ(prepared.load(), 40);
}

// A write to a pipe whose reader is gone fails with EPIPE and leaves the
// process alive, with SIGPIPE's disposition untouched (the default, which
// ends the process) and no SIGPIPE left pending. Run in a child, which
// starts from the default disposition. Both a descriptor the stream owns
// and one it borrows (a standard stream) are tried.
TEST(FdStreamWrite, AClosedPipeFailsTheWriteAndNeverRaisesSigpipe) {
    for (bool owns : {true, false}) {
        SCOPED_TRACE(owns ? "owned descriptor" : "borrowed descriptor");
        int pid = fp::start_child([owns] {
            ::signal(SIGPIPE, SIG_DFL);
            int fd[2];
            if (::pipe(fd) != 0) throw std::runtime_error("pipe");
            ::close(fd[0]);
            fp::FdStream out(fd[1], "<pipe>", owns);
            try {
                out.write("a line\n");
                throw std::runtime_error("the write succeeded");
            } catch (const std::system_error& e) {
                if (e.code().value() != EPIPE) throw;
            }
            sigset_t pending;
            sigemptyset(&pending);
            ::sigpending(&pending);
            if (sigismember(&pending, SIGPIPE)) throw std::runtime_error("SIGPIPE left pending");
            struct sigaction now {};
            ::sigaction(SIGPIPE, nullptr, &now);
            if (now.sa_handler != SIG_DFL) throw std::runtime_error("disposition changed");
            sigset_t mask;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            if (sigismember(&mask, SIGPIPE)) throw std::runtime_error("SIGPIPE left blocked");
            if (!owns) ::close(fd[1]);
        });
        EXPECT_EQ(finish(pid), 0);
    }
}

// A write cut short (here by the file-size limit, as a full disk does)
// leaves half a line; the next write starts a line of its own, and the part
// already written is not written again.
TEST(FdStreamWrite, AWriteCutShortEndsItsLineBeforeTheNextOne) {
    std::string path = (std::filesystem::temp_directory_path() / ("short_write_" + std::to_string(::getpid()))).string();
    int pid = fp::start_child([path] {
        ::signal(SIGXFSZ, SIG_IGN);
        fp::OpenOptions o;
        auto out = fp::open_file_stream(path, o);
        out->write("first\n");
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit small = old;
        small.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &small);
        bool failed = false;
        try {
            out->write("second line that is cut\n");
        } catch (const std::system_error&) {
            failed = true;
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        if (!failed) throw std::runtime_error("the cut write reported success");
        out->write("third\n");
        out->write("fourth\n");
    });
    EXPECT_EQ(finish(pid), 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "first\nsecond lin\nthird\nfourth\n");
    std::filesystem::remove(path);
}

TEST(Modules, LoadedModuleTestLoadsNothingAndFindsRegisteredModules) {
    EXPECT_FALSE(fp::is_module_loaded("test.module.a"));
    EXPECT_FALSE(fp::loaded_module("test.module.a").has_value());
    fp::set_module_loaded("test.module.a", 42);
    EXPECT_TRUE(fp::is_module_loaded("test.module.a"));
    EXPECT_FALSE(fp::is_module_loaded("test.module"));
    EXPECT_EQ(std::any_cast<int>(fp::loaded_module("test.module.a")), 42);
    Pipe p;
    EXPECT_EQ(finish(fp::start_child([&] { p.put(fp::is_module_loaded("test.module.a") ? "yes" : "no"); })), 0);
    EXPECT_EQ(p.drain(), "yes");
}

TEST(WaitChild, ReportsARunningChildAsNothingAndAKilledOneAsMinusTheSignal) {
    int pid = fp::start_child([] { ::pause(); });
    EXPECT_FALSE(fp::wait_child(pid, 50ms).has_value());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(fp::wait_child(pid, 60s), -SIGTERM);
}

TEST(OpenFileStream, AcceptsEveryUsualNameOfUtf8AndRefusesOtherEncodings) {
    std::string path = (std::filesystem::temp_directory_path() / ("enc_" + std::to_string(::getpid()) + ".log")).string();
    struct Case { const char* encoding; bool accepted; };
    const Case cases[] = {
        {"", true},       {"utf-8", true},  {"UTF-8", true},   {"Utf-8", true},   {"utf_8", true},
        {"UTF8", true},   {"u8", true},     {"utf 8", true},   {"latin-1", false}, {"utf-16", false},
        {"utf-8-sig", false}, {"ascii", false},
    };
    for (const auto& c : cases) {
        fp::OpenOptions o;
        o.encoding = c.encoding;
        if (c.accepted)
            EXPECT_NO_THROW(fp::open_file_stream(path, o)) << c.encoding;
        else
            EXPECT_THROW(fp::open_file_stream(path, o), std::invalid_argument) << c.encoding;
    }
    std::filesystem::remove(path);
}
