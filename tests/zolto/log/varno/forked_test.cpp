// Forked child task logs: real children started through the process
// facility, their own task-log files, the merge into the parent's file and
// the report to the job runner. Each case works in its own temporary
// directory and reaps its children with a timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "facility/process/fork.hpp"
#include "tests/facility/process/finish_child.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/tempdir.hpp"
#include "facility/process/process.hpp"
#include "facility/regex/regex.hpp"
#include "zolto/kevtor/kevtor.hpp"
#include "zolto/log/varno/varno.hpp"

namespace fp = facility::process;
namespace logging = facility::logging;
namespace varno = zolto::log::varno;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::finish;

namespace {

using Capture = tests::support::CaptureHandler;

// A task-log line cut into the fields the checks need.
struct Line {
    std::int64_t seq = -1;
    int pid = 0;
    std::string message;
    size_t offset = 0;  // byte offset of the line in its file
};

std::string slurp(const std::string& path) { return tests::support::read_file(path); }

// The task-log line layout, with the fields the checks read as groups 1
// (sequence number), 2 (process id) and 4 (message).
class LineLayout {
public:
    bool match(const std::string& raw, Line& out) {
        auto m = re_.match(raw);
        if (!m) return false;
        out.seq = std::stoll(std::string(*m->group(1)));
        out.pid = std::stoi(std::string(*m->group(2)));
        out.message = std::string(*m->group(4));
        return true;
    }

private:
    facility::regex::Regex re_{R"((?s)^(\d+): [^ ]+: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: %[A-Z_]+-\d-[A-Z]+: )"
                               R"(%\[pid=(\d+)\]\[pname=[^\]]*\](\[tid=\d+\]\[tname=[^\]]*\])?: (.*)$)"};
};

// Every line of a task log; a line not in the task-log layout fails the test.
std::vector<Line> taskLines(const std::string& path) {
    LineLayout layout;
    std::string text = slurp(path);
    std::vector<Line> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "unterminated last line in " << path;
        if (end == std::string::npos) end = text.size();
        std::string raw = text.substr(at, end - at);
        Line line;
        line.offset = at;
        if (layout.match(raw, line))
            out.push_back(line);
        else
            ADD_FAILURE() << "not a task-log line: " << raw;
        at = end + 1;
    }
    return out;
}

std::vector<Line> linesOf(const std::vector<Line>& lines, int pid) {
    std::vector<Line> out;
    for (const auto& l : lines)
        if (l.pid == pid) out.push_back(l);
    return out;
}

// The job runner's reporter client as a child sees it: writes what it was
// told to a file the parent reads.
class FileClient : public zolto::kevtor::ReportClient {
public:
    explicit FileClient(std::string path, bool fail = false) : path_(std::move(path)), fail_(fail) {}
    void update_logfile_data(const std::string& logfile, const std::string& parent_logfile,
                             std::int64_t parent_logfile_size) override {
        if (fail_) throw std::runtime_error("reporter down");
        std::ofstream(path_) << logfile << "\n" << parent_logfile << "\n" << parent_logfile_size << "\n";
    }

private:
    std::string path_;
    bool fail_;
};

// The C library's allocator takes its own locks around fork(), so a child
// forked while other threads allocate can allocate too. The sanitizers'
// allocator of this toolchain does not: the child may inherit one of its
// locks held by a thread that is not there, and hang at its first
// allocation. Under it, the writers are parked while a child is forked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool FORK_WHILE_ALLOCATING = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool FORK_WHILE_ALLOCATING = false;
#else
constexpr bool FORK_WHILE_ALLOCATING = true;
#endif
#else
constexpr bool FORK_WHILE_ALLOCATING = true;
#endif

// Where forking while allocating is unsafe, `fork` runs with every writer
// parked between two lines, outside any allocation; elsewhere it runs at
// once, the writers in mid-line.
class ForkGate {
public:
    explicit ForkGate(int writers) : writers_(writers) {}
    // A writer, between two lines.
    void pass() {
        if (FORK_WHILE_ALLOCATING) return;
        std::unique_lock lock(mutex_);
        if (!closed_) return;
        ++parked_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !closed_; });
        --parked_;
    }
    template <typename Fork>
    int fork(Fork fork) {
        if (FORK_WHILE_ALLOCATING) return fork();
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.wait(lock, [this] { return parked_ == writers_; });
        int pid = fork();
        closed_ = false;
        changed_.notify_all();
        return pid;
    }

private:
    const int writers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    int parked_ = 0;
};

class Forked : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = std::make_unique<tests::support::TempDir>("forked_test");
        dir = tmp->path().string();
        parent = dir + "/TaskLog.job";
        handler = std::make_shared<varno::TaskLogHandler>(parent);
        capture = std::make_shared<Capture>();
        for (auto* l : {&varnoLogger(), &testLogger()}) {
            l->setLevel(logging::DEBUG);
            l->addHandler(handler);
        }
        varnoLogger().addHandler(capture);
    }
    void TearDown() override {
        for (auto* l : {&varnoLogger(), &testLogger()}) {
            l->removeHandler(handler);
            l->removeHandler(capture);
        }
        handler.reset();
        tmp.reset();
    }
    static logging::Logger& varnoLogger() { return logging::getLogger("zolto.log.varno"); }
    static logging::Logger& testLogger() { return logging::getLogger("test.forked"); }
    static void say(const std::string& text) { testLogger().info(logging::Msg(text)); }
    static int run(std::function<void()> target) { return fp::start_child(std::move(target)); }
    bool saw(const std::string& message) const {
        return capture->has(message);
    }

    std::unique_ptr<tests::support::TempDir> tmp;
    std::string dir, parent;
    std::shared_ptr<varno::TaskLogHandler> handler;
    std::shared_ptr<Capture> capture;
};

}  // namespace

TEST_F(Forked, ConsolidatedChildIsMergedBetweenMarkersAndReportedToTheJobRunner) {
    auto module = zolto::kevtor::load();
    module->runtime->reporter->client = std::make_shared<FileClient>(dir + "/report");
    handler->enableForked(true);
    say("parent before");
    int pid = run([] {
        say("child one");
        say("child two");
    });
    ASSERT_EQ(finish(pid), 0);
    module->runtime->reporter->client.reset();

    std::string child = parent + ":pid-" + std::to_string(pid);
    auto lines = taskLines(parent);
    auto mine = linesOf(lines, pid);
    ASSERT_EQ(mine.size(), 4u);
    EXPECT_EQ(mine[0].message, ">>>> Begin child log " + child);
    EXPECT_EQ(mine[1].message, "child one");
    EXPECT_EQ(mine[2].message, "child two");
    EXPECT_EQ(mine[3].message, "<<<< End child log " + child);
    for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i].seq, std::int64_t(i));
    // The child's lines are the tail of the parent's file, after the parent's own.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[lines.size() - 5].message, "parent before");
    EXPECT_EQ(lines[lines.size() - 4].message, mine[0].message);
    EXPECT_FALSE(fs::exists(child));
    EXPECT_EQ(slurp(dir + "/report"), child + "\n" + parent + "\n" + std::to_string(mine[0].offset) + "\n");
}

TEST_F(Forked, UnconsolidatedChildWritesItsOwnFileAndTheParentNamesIt) {
    handler->enableForked();
    int pid = run([] { say("child one"); });
    ASSERT_EQ(finish(pid), 0);
    std::string child = parent + ":pid-" + std::to_string(pid);
    auto mine = linesOf(taskLines(parent), pid);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].message, "Forked process " + std::to_string(pid) + " started, log: " + child);
    auto own = taskLines(child);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].message, "child one");
    EXPECT_EQ(own[0].pid, pid);
    EXPECT_EQ(own[0].seq, 1);  // the started message took 0
}

TEST_F(Forked, EnableAndDisableReportTheirStateAndOnlyTheFlagChangesOnARepeat) {
    handler->disableForked();
    EXPECT_TRUE(saw("Forked tasklog generation was not enabled."));
    EXPECT_FALSE(handler->forkRegistered());
    handler->enableForked();
    EXPECT_TRUE(saw("Enabled forked tasklog generation"));
    EXPECT_FALSE(varno::truthy(handler->_consolidate_forked_logs));
    size_t entries = fp::after_fork_entries().size();
    handler->enableForked(true);
    EXPECT_TRUE(saw("Forked tasklog generation is already enabled"));
    EXPECT_TRUE(varno::truthy(handler->_consolidate_forked_logs));
    EXPECT_EQ(fp::after_fork_entries().size(), entries);
    handler->disableForked();
    EXPECT_TRUE(saw("Disabled forked tasklog generation"));
    EXPECT_FALSE(handler->forkRegistered());
    EXPECT_TRUE(varno::truthy(handler->_consolidate_forked_logs));
}

TEST_F(Forked, RelativeNextNameIsJoinedToLogdirAndMarkersNameItAsGivenThenResolved) {
    int pid;
    {
        auto guard = handler->next_fork_logfile("child.log", true);
        pid = run([] { say("in child.log"); });
    }
    ASSERT_EQ(finish(pid), 0);
    auto mine = linesOf(taskLines(parent), pid);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].message, ">>>> Begin child log child.log");
    EXPECT_EQ(mine[2].message, "<<<< End child log " + dir + "/child.log");
    EXPECT_FALSE(fs::exists(dir + "/child.log"));
}

TEST_F(Forked, GuardWithConsolidateFalseKeepsConsolidationOn) {
    handler->enableForked(true);
    int pid;
    {
        auto guard = handler->next_fork_logfile("named.log", false);
        EXPECT_TRUE(varno::truthy(handler->_consolidate_forked_logs));
        pid = run([] { say("kept"); });
    }
    ASSERT_EQ(finish(pid), 0);
    auto mine = linesOf(taskLines(parent), pid);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[1].message, "kept");
    EXPECT_FALSE(fs::exists(dir + "/named.log"));
    EXPECT_TRUE(handler->forkRegistered());
}

TEST_F(Forked, GuardOnAHandlerThatWasOffSwitchesOnForTheBlockOnly) {
    int pid;
    {
        auto guard = handler->consolidate_next_forked_logfile();
        EXPECT_TRUE(handler->forkRegistered());
        EXPECT_TRUE(saw("Enabled forked tasklog generation"));
        pid = run([] { say("pattern child"); });
    }
    EXPECT_FALSE(handler->forkRegistered());
    EXPECT_TRUE(saw("Disabled forked tasklog generation"));
    EXPECT_FALSE(varno::truthy(handler->_consolidate_forked_logs));
    ASSERT_EQ(finish(pid), 0);
    auto mine = linesOf(taskLines(parent), pid);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].message, ">>>> Begin child log " + parent + ":pid-" + std::to_string(pid));
}

// A block that ends by an error restores the name, flag and registration
// like a normal end; a child started later takes nothing of the block.
TEST_F(Forked, GuardRestoresItsStateWhenTheBlockFails) {
    for (bool was_on : {false, true}) {
        if (was_on) handler->enableForked(false);
        try {
            auto guard = handler->next_fork_logfile("failed.log", true);
            throw std::runtime_error("block failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(handler->forkRegistered(), was_on);
        EXPECT_FALSE(handler->_on_fork_logfile.has_value());
        EXPECT_FALSE(varno::truthy(handler->_consolidate_forked_logs));
    }
    int pid = run([] { say("after the failed block"); });
    ASSERT_EQ(finish(pid), 0);
    EXPECT_FALSE(fs::exists(dir + "/failed.log"));
    EXPECT_TRUE(fs::exists(parent + ":pid-" + std::to_string(pid)));  // on, not consolidated
}

// Children of one named consolidated block each get a file; none loses
// lines to another's merge.
TEST_F(Forked, SeveralConsolidatedChildrenOfOneNamedBlockKeepAllTheirLines) {
    std::vector<int> pids;
    {
        auto guard = handler->next_fork_logfile("kids.log", true);
        for (int i = 0; i < 3; ++i)
            pids.push_back(run([i] {
                for (int j = 0; j < 3; ++j) {
                    say("kid " + std::to_string(i) + " line " + std::to_string(j));
                    std::this_thread::sleep_for(20ms);
                }
            }));
    }
    for (int pid : pids) ASSERT_EQ(finish(pid), 0);
    auto lines = taskLines(parent);
    for (int i = 0; i < 3; ++i) {
        auto mine = linesOf(lines, pids[i]);
        std::string name = i == 0 ? "kids.log" : "kids.log:pid-" + std::to_string(pids[i]);
        ASSERT_EQ(mine.size(), 5u) << "child " << i;
        EXPECT_EQ(mine[0].message, ">>>> Begin child log " + name);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(mine[1 + j].message, "kid " + std::to_string(i) + " line " + std::to_string(j));
        EXPECT_EQ(mine[4].message, "<<<< End child log " + dir + "/" + name);
        EXPECT_FALSE(fs::exists(dir + "/" + name));
    }
}

// The child's name is predictable; a symbolic link planted under it is not
// followed, and the child keeps writing to the parent's file.
TEST_F(Forked, ChildFileIsNotOpenedThroughASymbolicLink) {
    std::string victim = dir + "/victim";
    std::ofstream(victim).close();
    fs::create_symlink(victim, dir + "/child.log");
    int pid;
    {
        auto guard = handler->next_fork_logfile("child.log", true);
        pid = run([] { say("still logged"); });
    }
    ASSERT_EQ(finish(pid), 0);
    EXPECT_EQ(fs::file_size(victim), 0u);
    auto mine = linesOf(taskLines(parent), pid);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].message, "still logged");
}

TEST_F(Forked, NullDeviceHandlerLeavesChildrenOnTheNullDevice) {
    auto null_handler = std::make_shared<varno::TaskLogHandler>(std::nullopt);
    testLogger().addHandler(null_handler);
    null_handler->enableForked(true);
    int pid = run([null_handler] {
        say("nowhere");
        if (!null_handler->logfile.empty() || null_handler->history.size() != 1) throw std::runtime_error("moved");
    });
    EXPECT_EQ(finish(pid), 0);
    testLogger().removeHandler(null_handler);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"TaskLog.job"});
}

TEST_F(Forked, AReportThatRaisesIsLoggedAndTheChildFileStillRemoved) {
    auto module = zolto::kevtor::load();
    module->runtime->reporter->client = std::make_shared<FileClient>("", true);
    auto debug_log = std::make_shared<varno::TaskLogHandler>(dir + "/debug.log");
    varnoLogger().addHandler(debug_log);
    handler->enableForked(true);
    int pid = run([] { say("reported"); });
    ASSERT_EQ(finish(pid), 0);
    module->runtime->reporter->client.reset();
    varnoLogger().removeHandler(debug_log);
    auto debug = linesOf(taskLines(dir + "/debug.log"), pid);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back().message,
              "Could not update the logs for TaskLog.job:pid-" + std::to_string(pid) + " because of reporter down");
    EXPECT_FALSE(fs::exists(parent + ":pid-" + std::to_string(pid)));
    EXPECT_EQ(linesOf(taskLines(parent), pid).back().message, "<<<< End child log " + parent + ":pid-" + std::to_string(pid));
}

TEST_F(Forked, WithoutTheJobRunnerNothingIsReportedAndTheChildFileRemoved) {
    if (fp::is_module_loaded(zolto::kevtor::MODULE_NAME)) GTEST_SKIP() << "the job runner is loaded in this process";
    handler->enableForked(true);
    int pid = run([] { say("unreported"); });
    ASSERT_EQ(finish(pid), 0);
    EXPECT_FALSE(fs::exists(parent + ":pid-" + std::to_string(pid)));
    EXPECT_EQ(linesOf(taskLines(parent), pid).size(), 3u);
}

// Children forked while other threads log: no child hangs on a lock it
// inherited, and no line is lost, doubled or torn. Under the sanitizers the
// writers are parked at each fork (see ForkGate): there they log between
// the forks and through the children's merges, never across a fork.
TEST_F(Forked, FiftyChildrenForkedWhileFourThreadsLog) {
    handler->enableForked(true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> written[4] = {0, 0, 0, 0};
    ForkGate gate(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            while (!stop) {
                gate.pass();
                say("thread " + std::to_string(t) + " line " + std::to_string(written[t]++));
            }
        });
    // Every thread is logging before the first fork.
    for (int t = 0; t < 4; ++t)
        while (written[t] < 100) std::this_thread::yield();
    std::vector<int> pids;
    for (int i = 0; i < 50; ++i)
        pids.push_back(gate.fork([i] {
            return run([i] {
                for (int j = 0; j < 3; ++j) say("child " + std::to_string(i) + " line " + std::to_string(j));
            });
        }));
    // One deadline for all: a fault that hangs every child fails in a minute.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int pid : pids) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(finish(pid, std::max(left, std::chrono::seconds(1))), 0);
    }
    stop = true;
    for (auto& t : threads) t.join();

    auto lines = taskLines(parent);
    std::map<int, std::set<int>> by_thread;
    std::map<int, std::vector<std::string>> by_child;
    for (const auto& l : lines) {
        int t, k;
        if (std::sscanf(l.message.c_str(), "thread %d line %d", &t, &k) == 2) {
            EXPECT_TRUE(by_thread[t].insert(k).second) << "twice: " << l.message;
        } else if (l.pid != fp::pid()) {
            by_child[l.pid].push_back(l.message);
        }
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(by_thread[t].size(), size_t(written[t].load())) << "thread " << t;
    for (int i = 0; i < 50; ++i) {
        const auto& got = by_child[pids[i]];
        ASSERT_EQ(got.size(), 5u) << "child " << i;
        for (int j = 0; j < 3; ++j) EXPECT_EQ(got[1 + j], "child " + std::to_string(i) + " line " + std::to_string(j));
    }
}

// A child log of several MiB merged while the parent logs from threads:
// the merge goes in whole lines, so every line of the result is whole, and
// the job runner is told where the child's first line really landed.
TEST_F(Forked, LargeChildLogMergedWhileParentThreadsLogKeepsEveryLineWhole) {
    auto module = zolto::kevtor::load();
    module->runtime->reporter->client = std::make_shared<FileClient>(dir + "/report");
    handler->enableForked(true);
    const std::string filler(150, 'x');
    int pid = run([&filler] {
        for (int i = 0; i < 30000; ++i) say("child " + std::to_string(i) + " " + filler);
    });
    // The writers start after the fork (a sanitizer's allocator is not safe
    // to fork while other threads allocate) and log through the merge.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; !stop; ++k) {
                say("thread " + std::to_string(t) + " line " + std::to_string(k));
                // Steady writers that leave the child the time to log.
                std::this_thread::sleep_for(50us);
            }
        });
    EXPECT_EQ(finish(pid, 300s), 0);
    stop = true;
    for (auto& t : threads) t.join();
    module->runtime->reporter->client.reset();

    auto lines = taskLines(parent);  // fails on any torn line
    auto mine = linesOf(lines, pid);
    ASSERT_EQ(mine.size(), 30002u);
    for (int i = 0; i < 30000; ++i)
        ASSERT_EQ(mine[size_t(i) + 1].message, "child " + std::to_string(i) + " " + filler);
    std::string child = parent + ":pid-" + std::to_string(pid);
    EXPECT_EQ(slurp(dir + "/report"), child + "\n" + parent + "\n" + std::to_string(mine[0].offset) + "\n");
}

// A next name that is the parent's own file: the merge would copy the file
// into itself without end. It is refused, and the file is neither grown
// nor removed.
TEST_F(Forked, NextNameEqualToTheParentsFileIsNotCopiedIntoItself) {
    say("parent line");
    int pid;
    {
        auto guard = handler->next_fork_logfile(parent, true);
        pid = run([] { say("child line"); });
    }
    EXPECT_EQ(finish(pid), 0);
    ASSERT_TRUE(fs::exists(parent));
    auto lines = taskLines(parent);
    auto mine = linesOf(lines, pid);
    ASSERT_EQ(mine.size(), 3u);  // written once, directly
    EXPECT_EQ(mine[1].message, "child line");
    EXPECT_LT(fs::file_size(parent), 4096u);
}

// "{parent}" and "{pid}" are replaced in one pass: a parent path that holds
// "{pid}" keeps it.
TEST_F(Forked, ParentPathHoldingAPlaceholderIsKeptInTheChildsName) {
    std::string odd = dir + "/job{pid}.log";
    auto odd_handler = std::make_shared<varno::TaskLogHandler>(odd);
    testLogger().addHandler(odd_handler);
    odd_handler->enableForked();
    int pid = run([] { say("odd"); });
    EXPECT_EQ(finish(pid), 0);
    testLogger().removeHandler(odd_handler);
    odd_handler->disableForked();
    EXPECT_TRUE(fs::exists(odd + ":pid-" + std::to_string(pid)));
}

// However a child ends: exit() and std::exit merge like a return; an
// uncaught error is logged in the child's own log; a signal, or an exit that
// skips exit processing, leaves the file unmerged. The parent records, when
// it reaps the child, every end but a clean one, naming the file when it was
// not merged.
TEST_F(Forked, EveryWayAChildEndsIsMergedOrRecordedInTheParentsLog) {
    struct Case {
        const char* name;
        bool consolidate;
        std::function<void()> end;
        int code;
        std::vector<std::string> child;  // the child's lines, in its own file or merged
        std::string record;              // the parent's line about the child, "" for none
    };
    const std::string failed = "Forked process {pid} failed: boom";
    const Case cases[] = {
        {"return", true, [] {}, 0, {"child line"}, ""},
        {"exit(3)", true, [] { ::exit(3); }, 3, {"child line"}, "Forked process {pid} ended with exit code 3"},
        {"std::exit(0)", true, [] { std::exit(0); }, 0, {"child line"}, ""},
        {"uncaught error", true, [] { throw std::runtime_error("boom"); }, 1, {"child line", failed},
         "Forked process {pid} ended with exit code 1"},
        {"SIGKILL", true, [] { ::raise(SIGKILL); }, -SIGKILL, {"child line"},
         "Forked process {pid} was ended by signal 9 (SIGKILL); its log was not merged: {file}"},
        {"SIGTERM", true, [] { ::raise(SIGTERM); }, -SIGTERM, {"child line"},
         "Forked process {pid} was ended by signal 15 (SIGTERM); its log was not merged: {file}"},
        {"quick_exit(0)", true, [] { std::quick_exit(0); }, 0, {"child line"},
         "Forked process {pid} ended with exit code 0; its log was not merged: {file}"},
        {"unconsolidated, exit(0)", false, [] { ::exit(0); }, 0, {"child line"}, ""},
        {"unconsolidated, uncaught error", false, [] { throw std::runtime_error("boom"); }, 1,
         {"child line", failed}, "Forked process {pid} ended with exit code 1; log: {file}"},
        {"unconsolidated, SIGKILL", false, [] { ::raise(SIGKILL); }, -SIGKILL, {"child line"},
         "Forked process {pid} was ended by signal 9 (SIGKILL); log: {file}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler->enableForked(c.consolidate);
        auto end = c.end;
        int pid = run([end] {
            say("child line");
            end();
        });
        ASSERT_EQ(finish(pid), c.code);
        handler->disableForked();
        std::string file = parent + ":pid-" + std::to_string(pid);
        auto fill = [&](std::string text) {
            for (auto [key, value] : {std::pair<std::string, std::string>{"{pid}", std::to_string(pid)}, {"{file}", file}})
                if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
            return text;
        };
        bool merged = c.consolidate && c.code >= 0 && std::string(c.name) != "quick_exit(0)";
        EXPECT_EQ(fs::exists(file), !merged);
        auto lines = taskLines(parent);
        std::vector<std::string> want, got;
        for (const auto& m : c.child) want.push_back(fill(m));
        if (merged) {
            want.insert(want.begin(), ">>>> Begin child log " + file);
            want.push_back("<<<< End child log " + file);
        }
        for (const auto& l : linesOf(merged ? lines : taskLines(file), pid))
            if (!l.message.starts_with("Forked process " + std::to_string(pid) + " started")) got.push_back(l.message);
        if (c.consolidate && !merged) want.insert(want.begin(), ">>>> Begin child log " + file);
        EXPECT_EQ(got, want);
        std::vector<std::string> records;
        for (const auto& l : linesOf(lines, fp::pid()))
            if (l.message.starts_with("Forked process " + std::to_string(pid))) records.push_back(l.message);
        EXPECT_EQ(records, c.record.empty() ? std::vector<std::string>{} : std::vector<std::string>{fill(c.record)});
    }
}

// A child that destroys its handler before it exits: the handler's
// finalizer goes with it instead of running on a destroyed object.
TEST_F(Forked, HandlerDestroyedInTheChildTakesItsFinalizerWithIt) {
    handler->enableForked(true);
    int pid = run([this] {
        say("before the handler goes");
        for (auto* l : {&varnoLogger(), &testLogger()}) l->removeHandler(handler);
        handler.reset();
    });
    EXPECT_EQ(finish(pid), 0);
    std::string child = parent + ":pid-" + std::to_string(pid);
    EXPECT_TRUE(fs::exists(child));  // not merged, so kept
    EXPECT_TRUE(linesOf(taskLines(parent), pid).empty());
}

// Guards set and restore the next name and flag on one thread while another
// forks: every child sees a consistent pair (ThreadSanitizer found the
// unlocked writes).
TEST_F(Forked, GuardsOnOneThreadWhileAnotherForks) {
    handler->enableForked();
    std::atomic<bool> stop{false};
    // A name per block: two blocks naming one file would have two live
    // children merge (and remove) the same file.
    std::thread guards([&] {
        for (int block = 0; !stop; ++block) {
            auto guard = handler->next_fork_logfile("guarded-" + std::to_string(block) + ".log", true);
        }
    });
    std::vector<int> pids;
    for (int i = 0; i < 10; ++i) pids.push_back(run([] { say("racing"); }));
    for (int pid : pids) EXPECT_EQ(finish(pid), 0);
    stop = true;
    guards.join();
    for (int pid : pids) {
        // Either merged back (consolidated) or in its own pattern file.
        bool merged = linesOf(taskLines(parent), pid).size() == 3;
        bool own = fs::exists(parent + ":pid-" + std::to_string(pid));
        EXPECT_TRUE(merged || own) << pid;
    }
}

// A program started with standard streams closed (`prog >&-`, `2>&-`): the
// files the logging half opens never take a standard stream's number, so
// the task log, with the forked child's merged lines, holds task-log lines
// only (no screen line, no logging-error report, no plain output), and the
// streams that are open still get what is theirs.
TEST(ClosedStandardStreams, TaskLogHoldsOnlyTaskLogLinesAndOpenStreamsTheirOwn) {
    struct Case {
        const char* name;
        std::vector<int> closed;
    };
    const Case cases[] = {{"stdout", {1}}, {"stderr", {2}}, {"stdout and stderr", {1, 2}}, {"all three", {0, 1, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tests::support::TempDir tmp("closed_streams");
        const std::string dir = tmp.path().string();
        const std::string out = dir + "/stdout", err = dir + "/stderr", parent = dir + "/TaskLog.job";
        auto is_closed = [&](int fd) { return std::count(c.closed.begin(), c.closed.end(), fd) > 0; };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd) {
            if (is_closed(fd))
                posix_spawn_file_actions_addclose(&actions, fd);
            else if (fd == 0)
                posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            else
                posix_spawn_file_actions_addopen(&actions, fd, (fd == 1 ? out : err).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        std::string program = CLOSED_STREAMS_PROGRAM;
        std::vector<char*> argv{program.data(), const_cast<char*>(dir.c_str()), nullptr};
        pid_t pid = -1;
        int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        EXPECT_EQ(finish(pid), 0);

        auto lines = taskLines(parent);
        ASSERT_EQ(lines.size(), 6u) << slurp(parent);
        std::string child = parent + ":pid-" + std::to_string(lines[1].pid);
        const std::vector<std::string> want{"parent before",  ">>>> Begin child log " + child, "child one",
                                            "child two",      "<<<< End child log " + child,   "parent after"};
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i].message, want[i]);
        EXPECT_FALSE(fs::exists(child));
        if (!is_closed(1)) {
            std::string text = slurp(out);
            for (const char* m : {"%SCRIPT-INFO: parent before\n", "%SCRIPT-INFO: child two\n", "plain output\n"})
                EXPECT_NE(text.find(m), std::string::npos) << m << " missing from the standard output:\n" << text;
        }
        if (!is_closed(2)) {
            std::string text = slurp(err);
            EXPECT_NE(text.find("plain error\n"), std::string::npos) << text;
            // One report per handler, in the parent and in the child.
            size_t reports = 0;
            for (size_t at = 0; (at = text.find("--- Logging error ---", at)) != std::string::npos; ++at) ++reports;
            EXPECT_EQ(reports, 4u) << text;
        }
    }
}
