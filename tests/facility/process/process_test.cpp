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
#include "tests/support/tempdir.hpp"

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

// For a child: throws unless writing `data` fails with `error`.
void checkWriteFails(fp::Stream& out, std::string_view data, int error) {
    try {
        out.write(data);
    } catch (const std::system_error& e) {
        if (e.code().value() == error) return;
        throw;
    }
    throw std::runtime_error("the write succeeded");
}

// For a child: throws unless `signal` is as the process had it before a
// failed write: the default disposition, not blocked, not pending.
void checkLeftAlone(int signal, const std::string& name) {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (sigismember(&pending, signal)) throw std::runtime_error(name + " left pending");
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    if (now.sa_handler != SIG_DFL) throw std::runtime_error(name + " disposition changed");
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, signal)) throw std::runtime_error(name + " left blocked");
}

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

// exit() in a child: the exit handlers the child registered run, then its
// finalizers; its parent's exit handlers do not.
int exit_test_fd = -1;
int exit_test_parent = 0;

TEST(Finalizers, RunWhenTheChildCallsExitAfterItsOwnExitHandlersButNotItsParents) {
    Pipe p;
    exit_test_fd = p.fd[1];
    exit_test_parent = ::getpid();
    fp::at_exit([] {
        if (::getpid() != exit_test_parent) (void)!::write(exit_test_fd, "parent's ", 9);
    });
    int pid = fp::start_child([&] {
        fp::register_finalizer(nullptr, [&] { p.put("finalizer "); }, 0);
        std::atexit([] { (void)!::write(exit_test_fd, "own ", 4); });
        std::exit(4);
    });
    EXPECT_EQ(finish(pid), 4);
    EXPECT_EQ(p.drain(), "own finalizer ");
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
            checkWriteFails(out, "a line\n", EPIPE);
            checkLeftAlone(SIGPIPE, "SIGPIPE");
            if (!owns) ::close(fd[1]);
        });
        EXPECT_EQ(finish(pid), 0);
    }
}

// Under a file-size limit (`ulimit -f`) a write past it fails with EFBIG
// and leaves the process alive, with SIGXFSZ's disposition untouched (the
// default, which ends the process), no SIGXFSZ left pending and the signal
// mask as it was. Run in a child, which sets the limit for itself only,
// before the file is opened as under `ulimit -f`. A descriptor the stream
// owns and one it borrows (a standard stream sent to a file) are tried.
TEST(FdStreamWrite, AWritePastTheFileSizeLimitFailsWithEfbigAndNeverRaisesSigxfsz) {
    tests::support::TempDir dir("fsize_test");
    for (bool owns : {true, false}) {
        SCOPED_TRACE(owns ? "owned descriptor" : "borrowed descriptor");
        std::string path = (dir / (owns ? "owned.log" : "borrowed.log")).string();
        int pid = fp::start_child([owns, path] {
            ::signal(SIGXFSZ, SIG_DFL);
            struct rlimit small {};
            ::getrlimit(RLIMIT_FSIZE, &small);
            small.rlim_cur = 16;
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) throw std::runtime_error("setrlimit");
            auto file = fp::open_file_stream(path, fp::OpenOptions{});
            fp::FdStream borrowed(file->fd(), "<stdout>", false);
            fp::Stream& out = owns ? static_cast<fp::Stream&>(*file) : borrowed;
            out.write("0123456789\n");
            checkWriteFails(out, "0123456789\n", EFBIG);  // cut at the limit
            checkWriteFails(out, "0123456789\n", EFBIG);  // past it
            checkLeftAlone(SIGXFSZ, "SIGXFSZ");
        });
        EXPECT_EQ(finish(pid), 0);
        EXPECT_EQ(tests::support::read_file(path), "0123456789\n01234");
    }
}

// A SIGXFSZ that was pending (blocked by the caller) before the write stays
// pending: the stream consumes only the one its own write raised.
TEST(FdStreamWrite, ASigxfszPendingBeforeTheWriteStaysPending) {
    tests::support::TempDir dir("fsize_test");
    std::string path = (dir / "task.log").string();
    int pid = fp::start_child([path] {
        sigset_t xfsz;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        ::pthread_sigmask(SIG_BLOCK, &xfsz, nullptr);
        ::raise(SIGXFSZ);
        struct rlimit small {};
        ::getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = 4;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto out = fp::open_file_stream(path, fp::OpenOptions{});
        try {
            out->write("0123456789\n");
        } catch (const std::system_error&) {
        }
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        if (!sigismember(&pending, SIGXFSZ)) throw std::runtime_error("the earlier SIGXFSZ was consumed");
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        if (!sigismember(&mask, SIGXFSZ)) throw std::runtime_error("the caller's mask was changed");
        ::signal(SIGXFSZ, SIG_IGN);  // the child ends without it
    });
    EXPECT_EQ(finish(pid), 0);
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

// A standard stream the program closed after start-up (its own close(1)):
// a child started then finds the null device there, a file opened next
// does not take a standard stream's number, and a stream that owns
// descriptor 1 never closes it. Run in a child, whose descriptors these are.
TEST(StandardDescriptors, AClosedOneIsRefilledAndNeverHandedToAFile) {
    tests::support::TempDir dir("stdfd_test");
    std::string path = (dir / "task.log").string();
    Pipe p;
    int pid = fp::start_child([&p, path] {
        auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
        std::string problems;
        ::close(1);
        int child = fp::start_child([&p, &open] {
            if (!open(1)) p.put("descriptor 1 closed in a started child; ");
        });
        if (fp::wait_child(child, 60s) != 0) problems += "the started child failed; ";
        ::close(1);
        ::close(2);
        auto file = fp::open_file_stream(path, fp::OpenOptions{});
        if (file->fd() <= 2) problems += "the file took descriptor " + std::to_string(file->fd()) + "; ";
        if (!open(1) || !open(2)) problems += "descriptors 1 and 2 left closed; ";
        fp::FdStream owner(1, "<stdout>", true);
        owner.close();
        if (!open(1)) problems += "an owning stream closed descriptor 1; ";
        p.put(problems.empty() ? "ok" : problems);
    });
    EXPECT_EQ(finish(pid), 0);
    EXPECT_EQ(p.drain(), "ok");
}

// Another thread opening a file while descriptor 0 is being refilled may
// take number 0 first: its file stays there, the null device does not
// replace it. The race is run many times in a child, whose descriptor 0 it is.
TEST(StandardDescriptors, ANumberAnotherThreadTookFirstKeepsThatThreadsFile) {
    tests::support::TempDir dir("stdfd_race_test");
    std::string path = (dir / "other.txt").string();
    std::ofstream(path) << "x";
    Pipe p;
    int pid = fp::start_child([&p, path] {
        struct stat want {};
        ::stat(path.c_str(), &want);
        int taken = 0, replaced = 0;
        const int rounds = 5000;
        std::atomic<int> armed{-1}, opened{-1};
        int file = -1;
        std::thread other([&] {
            for (int round = 0; round < rounds; ++round) {
                while (armed != round) std::this_thread::yield();
                file = ::open(path.c_str(), O_RDONLY);
                opened = round;
            }
        });
        for (int round = 0; round < rounds; ++round) {
            ::close(0);
            armed = round;
            fp::keep_standard_descriptors();
            while (opened != round) std::this_thread::yield();
            struct stat got {};
            if (file == 0) {
                ++taken;
                if (::fstat(0, &got) != 0 || got.st_ino != want.st_ino || got.st_dev != want.st_dev) ++replaced;
            }
            ::close(file);
            ::close(0);
        }
        other.join();
        p.put(std::to_string(replaced) + " of " + std::to_string(taken) + " replaced");
    });
    // Each round hands over between the two threads twice; on a loaded
    // machine a yield can cost a whole time slice (0.65 s in a quiet suite
    // run, 37 s beside busy loops), so a hang is called only after five minutes.
    EXPECT_EQ(finish(pid, std::chrono::minutes(5)), 0);
    std::string out = p.drain();
    EXPECT_TRUE(out.starts_with("0 of ")) << out;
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

// The parent hears of each child it starts and of each child it reaps.
TEST(WaitChild, StartedHooksAndChildWatchersRunInTheParent) {
    int object = 0;
    std::vector<int> started;
    std::vector<std::pair<int, int>> ended;
    auto key = fp::register_after_fork(&object, {}, [&](void* o, int pid) {
        if (o == &object) started.push_back(pid);
    });
    fp::watch_children(&object, [&](int pid, int code) { ended.emplace_back(pid, code); });
    int exited = fp::start_child([] { std::exit(7); });
    int killed = fp::start_child([] { ::raise(SIGKILL); });
    EXPECT_EQ(finish(exited), 7);
    EXPECT_EQ(finish(killed), -SIGKILL);
    fp::remove_after_fork(key);
    EXPECT_EQ(fp::unwatch_children(&object), 1u);
    EXPECT_EQ(started, (std::vector<int>{exited, killed}));
    EXPECT_EQ(ended, (std::vector<std::pair<int, int>>{{exited, 7}, {killed, -SIGKILL}}));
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
