/*
 * Exercises the varno logging layer from record construction to output: application names,
 * severities, tags, sequence numbers and multi-line parts on records; the task-log and screen
 * formatters; the task-log and screen handlers; and the managed handler pair with its exit hook.
 * Most tests attach handlers to a named facility::logging logger, log through it, and compare what
 * reached a memory stream or file. Several pieces of process-wide state carry from test to test:
 * the record factory (reinstalled whenever a varno formatter is built), level names, identity
 * overrides, per-process sequence counters and the managed_handlers singleton. Each test therefore
 * restores or re-fixes what it relies on. Tests needing a real signal disposition, resource limit
 * or process exit run in a child process and report through its exit status or a file.
 */
#include "zolto/log/varno/varno.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "facility/process/fork.hpp"
#include "facility/process/process.hpp"
#include "tests/facility/process/finish_child.hpp"
#include "tests/support/tempdir.hpp"

namespace lg = facility::logging;
namespace pr = facility::process;
namespace fs = std::filesystem;
using namespace zolto::log::varno;

namespace {

// Runs during static initialisation, before any test, so kExampleTime formats as the 10:00:00 wall
// time in every expectation whatever the host's zone.
const bool utc = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return true;
}();

// 2024-05-01 10:00:00 UTC.
constexpr double kExampleTime = 1714557600.0;

std::string slurp(const fs::path& p) { return tests::support::read_file(p); }

// Splits with std::getline, so a trailing newline adds no empty last entry: "a\nb\n" gives two
// lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

using tests::support::TempDir;

// Fixes the identity the records carry, and restores it afterwards.
struct Identity {
    // While this object lives, every record reports the given pid and host name; the expected log
    // text depends on both.
    Identity(int pid, std::string host) {
        pr::set_identity_overrides({[pid] { return pid; }, [host] { return host; }});
    }
    // An empty override set brings back the real identity for later tests.
    ~Identity() { pr::set_identity_overrides({}); }
};

// Records made from now on carry `created` = t, through the process's factory.
void fixCreationTime(double t) {
    // The factory stays installed after the test. Building a varno formatter installs the default
    // VarnoLogRecord factory again and drops this fixed time, so callers call this after their
    // handlers and formatters exist.
    lg::setLogRecordFactory([t](const lg::RecordArgs& a) {
        auto r = std::make_unique<VarnoLogRecord>(a);
        r->created = t;
        return lg::RecordPtr(std::move(r));
    });
}

// Loggers are process-wide by name and outlive the test, so each call is paired with detach; DEBUG
// lets every level reach the handlers.
lg::Logger& attached(const std::string& name, const std::vector<lg::HandlerPtr>& handlers) {
    auto& l = lg::getLogger(name);
    l.setLevel(lg::DEBUG);
    for (auto& h : handlers) l.addHandler(h);
    return l;
}

void detach(lg::Logger& l, const std::vector<lg::HandlerPtr>& handlers) {
    for (auto& h : handlers) l.removeHandler(h);
}

}  // namespace

TEST(VarnoLines, WorkedExampleThroughTheRealHandlers) {
    TempDir dir;
    Identity id(4242, "testhost");
    auto task = std::make_shared<TaskLogHandler>((dir.path() / "task.log").string());
    auto mem = std::make_shared<pr::MemoryStream>();
    // false turns colour off, so the screen text below has no escape sequences.
    auto screen = std::make_shared<ScreenHandler>(mem, false);
    // Called after both handlers exist, since building their formatters reinstalls the factory and
    // would drop the fixed time.
    fixCreationTime(kExampleTime);
    // The example's record is the eighth of its process.
    for (int i = 0; i < 7; ++i) nextSequenceNumber(4242);
    // With pid 4242's counter advanced seven times and numbering from 0, the first record below
    // takes 7.
    auto& l = attached("zolto.quenta.testscript.mod", {task, screen});
    l.info("Starting section setup");
    // A two-line message becomes two parts. The first keeps the record's number 8 and the second
    // takes 9, while both part tags use the parent number: 8.1/2 and 8.2/2.
    l.info("Result:\npassed");
    detach(l, {task, screen});
    // Closing releases the file before it is read back.
    task->close();

    // A task-log line is number, host, time, %APP-severity-LEVEL, the tags sorted by key, then the
    // message; SCRIPT comes from the testscript logger name.
    EXPECT_EQ(slurp(dir.path() / "task.log"),
              "7: testhost: 2024-05-01T10:00:00: %SCRIPT-6-INFO: %[pid=4242][pname=MainProcess]: Starting section setup\n"
              "8: testhost: 2024-05-01T10:00:00: %SCRIPT-6-INFO: %[part=8.1/2][pid=4242][pname=MainProcess]: Result:\n"
              "9: testhost: 2024-05-01T10:00:00: %SCRIPT-6-INFO: %[part=8.2/2][pid=4242][pname=MainProcess]: passed\n");
    // The screen form drops the number, host, numeric severity and tags, yet still prints one line
    // per part.
    EXPECT_EQ(mem->str(),
              "2024-05-01T10:00:00: %SCRIPT-INFO: Starting section setup\n"
              "2024-05-01T10:00:00: %SCRIPT-INFO: Result:\n"
              "2024-05-01T10:00:00: %SCRIPT-INFO: passed\n");
}

TEST(VarnoLines, MessageShapesExceptionsAndColour) {
    Identity id(5151, "h");
    auto task_mem = std::make_shared<pr::MemoryStream>();
    auto task = std::make_shared<lg::StreamHandler>(task_mem);
    task->setFormatter(std::make_shared<TaskLogFormatter>());
    auto screen_mem = std::make_shared<pr::MemoryStream>();
    auto screen = std::make_shared<ScreenHandler>(screen_mem);  // coloured by default
    fixCreationTime(kExampleTime);
    auto& l = attached("app.sub", {task, screen});

    // An empty message still yields a line, with nothing after the tags.
    l.info("");
    // A trailing break is no split point: the record stays whole and the break shows as a blank
    // line.
    l.info("ends with a break\n");
    try {
        throw std::out_of_range("bad index");
    } catch (...) {
        // exception() logs at ERROR with the current exception. The empty message and the
        // exception text, type name then what(), become parts 2.1/2 and 2.2/2, numbered 2 and 3.
        l.exception("");
    }
    l.warning("careful");
    detach(l, {task, screen});

    // Numbers start at 0 because pid 5151 has logged nothing yet; INFO is 6, WARNING 4, ERROR 3.
    // On screen, INFO is unpainted, while ERROR and WARNING wrap only the message, even an empty
    // one, in escapes.
    const std::string head = ": h: 2024-05-01T10:00:00: %APP-";
    const std::string tags = "[pid=5151][pname=MainProcess]: ";
    EXPECT_EQ(task_mem->str(),
              "0" + head + "6-INFO: %" + tags + "\n" +
              "1" + head + "6-INFO: %" + tags + "ends with a break\n\n" +
              "2" + head + "3-ERROR: %[part=2.1/2]" + tags + "\n" +
              "3" + head + "3-ERROR: %[part=2.2/2]" + tags + "std::out_of_range: bad index\n" +
              "4" + head + "4-WARNING: %" + tags + "careful\n");
    // The screen shows the same parts; only the message is painted.
    EXPECT_EQ(screen_mem->str(),
              "2024-05-01T10:00:00: %APP-INFO: \n"
              "2024-05-01T10:00:00: %APP-INFO: ends with a break\n\n"
              "2024-05-01T10:00:00: %APP-ERROR: \x1b[31m\x1b[0m\x1b[39m\n"
              "2024-05-01T10:00:00: %APP-ERROR: \x1b[31mstd::out_of_range: bad index\x1b[0m\x1b[39m\n"
              "2024-05-01T10:00:00: %APP-WARNING: \x1b[33mcareful\x1b[0m\x1b[39m\n");
}

TEST(VarnoRecord, PartsAreMadeOnceAndShared) {
    lg::RecordArgs a;
    a.name = "x";
    a.msg = "a\n\nc";
    VarnoLogRecord r(a);
    // iterate splits the formatted message field, not msg, so it is filled first as a formatter
    // would.
    r.message = r.getMessage();
    auto first = r.iterate();
    // Two breaks give three parts, the middle one empty.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1]->message, "");
    auto second = r.iterate();
    // A second call returns the same pointers: parts are built once and kept on the record.
    EXPECT_EQ(first, second);
    auto* p0 = dynamic_cast<VarnoLogRecordPart*>(first[0]);
    auto* p2 = dynamic_cast<VarnoLogRecordPart*>(first[2]);
    ASSERT_TRUE(p0 && p2);
    // The first part shares the record's number; later parts draw new, higher numbers, and each
    // part tag is the parent number with position and count.
    EXPECT_EQ(p0->seqnum, r.seqnum);
    EXPECT_EQ(std::get<std::string>(*p2->tags.find("part")), std::to_string(r.seqnum) + ".3/3");
    EXPECT_GT(p2->seqnum, r.seqnum);
    // The part tag goes on the parts only, never on the record's own tags.
    EXPECT_EQ(r.tags.find("part"), nullptr);

    VarnoLogRecord one(a);
    one.message = "single line\n";
    // One line, even with a trailing break, is not split: iterate returns the record itself.
    EXPECT_EQ(one.iterate(), std::vector<lg::LogRecord*>{&one});
}

TEST(VarnoRecord, RecordIteratedBeforeItsMessageWasSetStillSplitsWhenFormatted) {
    lg::RecordArgs a;
    a.name = "x";
    a.msg = "first\nsecond";
    VarnoLogRecord r(a);
    // Iterated before formatting set `message`: nothing to split yet.
    EXPECT_EQ(r.iterate(), std::vector<lg::LogRecord*>{&r});
    ScreenFormatter f;
    // Formatting fills message and then splits it, despite the earlier iterate having found
    // nothing to split.
    std::string text = f.format(r);
    ASSERT_TRUE(r.hasParts());
    ASSERT_EQ(r.parts().size(), 2u);
    // The two parts are joined by one break, each with its own header, so the text after the last
    // header is "second".
    EXPECT_EQ(text.substr(text.rfind(": ") + 2), "second");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("INFO: first\n"), std::string::npos) << text;
}

TEST(VarnoRecord, NamesAndSeverities) {
    // Each case gives a logger name and the expected application and message names at the default
    // level, whose severity is 6.
    struct Case { const char* logger; const char* app; const char* msgname; };
    const Case cases[] = {
        {"__main__", "SCRIPT", "INFO"},
        {"zolto", "ZOLTO", "INFO"},
        {"zolto.", "", "INFO"},
        {"zolto.log.tcl.cmd.x", "TCL", "CMD"},
        {"zolto.log.tcl.", "TCL", ""},
        {"zolto.quenta.testscript.mod", "SCRIPT", "INFO"},
        {"zolto.log.varno", "LOG", "INFO"},
        {"varno_shared.utils.x", "UTILS", "INFO"},
        {"vandrel.core", "CORE", "INFO"},
        {"plimo_shared.net.y", "NET", "INFO"},
        {"app.sub", "APP", "INFO"},
        {"root", "ROOT", "INFO"},
        {"zolto.quenta.caf\xc3\xa9", "QUENTA", "INFO"},
        {"zolto.caf\xc3\xa9.x", "CAF\xc3\x89", "INFO"},
        {"zolto.log.tcl.stra\xc3\x9f" "e.x", "TCL", "STRASSE"},
    };
    // From the cases: the testscript logger and __main__ give SCRIPT. Other zolto loggers give
    // their second component upper-cased, and zolto.log.tcl loggers give TCL with the next
    // component as message name in place of the level name. The varno_shared, vandrel and
    // plimo_shared prefixes are passed over, and anything else gives its first component. A
    // trailing dot leaves an empty name, and multi-byte UTF-8 letters are upper-cased as text.
    for (const auto& c : cases) {
        lg::RecordArgs a;
        a.name = c.logger;
        VarnoLogRecord r(a);
        EXPECT_EQ(r.varno_appname, c.app) << c.logger;
        EXPECT_EQ(r.varno_msgname, c.msgname) << c.logger;
        EXPECT_EQ(r.varno_sev, 6) << c.logger;
    }
    // DEBUG through CRITICAL map to 7 down to 2 and the custom 25 takes 5. TRACE at 5 and an
    // unnamed 17 fall back to 6, and an unnamed level's message name is "Level 17".
    struct Sev { int level; int sev; const char* msgname; };
    // Level names are registered process-wide and remain after this test.
    lg::addLevelName(5, "TRACE");
    lg::addLevelName(25, "NOTICE");
    const Sev sevs[] = {{lg::DEBUG, 7, "DEBUG"},   {lg::INFO, 6, "INFO"},      {25, 5, "NOTICE"},
                        {lg::WARNING, 4, "WARNING"}, {lg::ERROR, 3, "ERROR"},  {lg::CRITICAL, 2, "CRITICAL"},
                        {5, 6, "TRACE"},           {17, 6, "Level 17"}};
    for (const auto& s : sevs) {
        lg::RecordArgs a;
        a.name = "warnings";
        a.level = s.level;
        VarnoLogRecord r(a);
        EXPECT_EQ(r.varno_sev, s.sev) << s.level;
        EXPECT_EQ(r.varno_msgname, s.msgname) << s.level;
        EXPECT_EQ(r.varno_appname, "WARNINGS");
    }
}

TEST(VarnoRecord, ThreadTagsOnlyWhileASecondThreadLives) {
    lg::RecordArgs a;
    a.name = "x";
    // Precondition: no other thread is alive, because thread tags depend on the live count. A
    // one-thread record carries only pid and pname.
    ASSERT_EQ(pr::live_threads(), 1);
    EXPECT_EQ(VarnoLogRecord(a).tags.size(), 2u);

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The thread blocks until done is set, so it is surely alive while r is built.
    std::thread t([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    });
    // Built while two threads live, r also gets tid and tname for its own thread.
    VarnoLogRecord r(a);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_EQ(r.tags.text(), "%[pid=" + std::to_string(r.process) + "][pname=MainProcess][tid=" + std::to_string(r.thread) +
                                 "][tname=MainThread]: ");
    // After the join one thread remains, and new records drop the thread tags.
    EXPECT_EQ(VarnoLogRecord(a).tags.size(), 2u);
}

TEST(VarnoTags, TextFormAndCopy) {
    VarnoLogTags t;
    // No tags give empty text, with no % or trailing colon.
    EXPECT_EQ(t.text(), "");
    t.set("tname", std::string("w"));
    t.set("pid", std::int64_t{4242});
    t.set("part", std::string("1.1/2"));
    // text() sorts by key whatever the insertion order; integers print in decimal.
    EXPECT_EQ(t.text(), "%[part=1.1/2][pid=4242][tname=w]: ");
    // copy() is independent: the extra tag lands only in c.
    VarnoLogTags c = t.copy();
    c.set("extra", true);
    EXPECT_EQ(t.size(), 3u);
    // Iteration follows insertion order, unlike text(), so tname, set first, comes first.
    EXPECT_EQ(c.begin()->first, "tname");
}

TEST(VarnoFormatter, ConstructionReinstallsTheFactoryAndPlainRecordsFail) {
    // A factory of plain LogRecords, to show that building a varno formatter replaces it.
    lg::setLogRecordFactory([](const lg::RecordArgs& a) { return std::make_unique<lg::LogRecord>(a); });
    auto mem = std::make_shared<pr::MemoryStream>();
    auto h = std::make_shared<lg::StreamHandler>(mem);
    h->setFormatter(std::make_shared<TaskLogFormatter>());  // installs VarnoLogRecord again
    auto& l = attached("reinstall", {h});
    l.info("varno record");
    // Plain records again, with no formatter built afterwards, so the next record reaches the
    // handler as a plain LogRecord.
    lg::setLogRecordFactory([](const lg::RecordArgs& a) { return std::make_unique<lg::LogRecord>(a); });
    auto err = std::make_shared<pr::MemoryStream>("<stderr>");
    auto old_err = pr::standard_error();
    // Standard error is swapped for memory to capture the handler's error report, then restored.
    pr::set_standard_error(err);
    l.info("plain record");
    pr::set_standard_error(old_err);
    detach(l, {h});
    auto lines = linesOf(mem->str());
    // Only the varno record was written; the plain one failed in formatting and was reported
    // instead.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("varno record"), std::string::npos);
    EXPECT_NE(err->str().find("is not a VarnoLogRecord"), std::string::npos);
    // Building a formatter leaves the VarnoLogRecord factory installed for later tests.
    ScreenFormatter again;
}

TEST(ScreenHandlerTest, FollowsStandardOutputAndColouredSwitch) {
    // With no stream given, the handler uses whatever standard output is current at each call.
    ScreenHandler h;
    auto replacement = std::make_shared<pr::MemoryStream>("<replaced>");
    auto old = pr::standard_output();
    pr::set_standard_output(replacement);
    EXPECT_EQ(h.stream(), replacement);
    EXPECT_EQ(h.text(), "< ScreenHandler - <replaced> >");
    pr::set_standard_output(old);
    EXPECT_EQ(h.text(), "< ScreenHandler - <stdout> >");
    struct LabHandler : ScreenHandler {};
    // The name in text() comes from the object's dynamic type, so a subclass shows its own.
    EXPECT_EQ(LabHandler().text(), "< LabHandler - <stdout> >");

    EXPECT_NE(dynamic_cast<ColouredScreenFormatter*>(h.formatter().get()), nullptr);
    h.setColoured(false);
    EXPECT_NE(dynamic_cast<ScreenFormatter*>(h.formatter().get()), nullptr);
    EXPECT_EQ(dynamic_cast<ColouredScreenFormatter*>(h.formatter().get()), nullptr);
    // A truthy Value turns colour on, and coloured() returns the value as given, not a bool.
    h.setColoured(std::int64_t{1});
    EXPECT_EQ(h.coloured(), Value(std::int64_t{1}));
    EXPECT_NE(dynamic_cast<ColouredScreenFormatter*>(h.formatter().get()), nullptr);
}

TEST(TaskLogHandlerTest, PathRules) {
    TempDir dir;
    fs::create_directories(dir.path() / "run");
    fs::create_directories(dir.path() / "var" / "x");
    const std::string run = (dir.path() / "run").string();

    // No path means the null device: an empty logfile, the working directory as logdir, and a
    // history holding the empty name.
    TaskLogHandler null_handler(std::nullopt);
    EXPECT_EQ(null_handler.logfile, "");
    EXPECT_EQ(null_handler.logdir, fs::current_path().string());
    EXPECT_EQ(null_handler.history, std::vector<std::string>{""});
    EXPECT_EQ(null_handler.get_name(), "TaskLog-");
    EXPECT_NE(dynamic_cast<TaskLogFormatter*>(null_handler.formatter().get()), nullptr);

    {
        // A file that already exists, to show that opening appends instead of truncating.
        std::ofstream(run + "/task.log") << "earlier\n";
    }
    // logfile is normalised, dropping the /./, while logdir keeps the directory part as written.
    TaskLogHandler h(run + "/./task.log");
    EXPECT_EQ(h.logfile, run + "/task.log");
    EXPECT_EQ(h.logdir, run + "/.");
    EXPECT_EQ(h.get_name(), "TaskLog-" + run + "/task.log");

    // A relative name is joined to logdir without normalising, so the /./ survives in logfile.
    h.changeFile("b.log");
    EXPECT_EQ(h.logfile, run + "/./b.log");
    EXPECT_TRUE(fs::exists(run + "/b.log"));
    const std::string abs = (dir.path() / "var" / "x" / "c.log").string();
    // An absolute name makes its own directory the new logdir.
    h.changeFile(abs);
    EXPECT_EQ(h.logfile, abs);
    EXPECT_EQ(h.logdir, (dir.path() / "var" / "x").string());
    // An empty name switches to the null device, and the handler name loses its path.
    h.changeFile("");
    EXPECT_EQ(h.logfile, "");
    EXPECT_EQ(h.get_name(), "TaskLog-");
    // history keeps each name as passed, including the relative b.log and the empty name.
    EXPECT_EQ(h.history, (std::vector<std::string>{run + "/task.log", "b.log", abs, ""}));
    EXPECT_EQ(slurp(run + "/task.log"), "earlier\n");  // append mode kept it

    // A bare name is made absolute against the working directory; logdir stays empty.
    auto cwd = fs::current_path();
    // Only construction needs this directory; the old one is restored before any assertion.
    fs::current_path(dir.path());
    TaskLogHandler bare("task.log");
    fs::current_path(cwd);
    EXPECT_EQ(bare.logfile, (dir.path() / "task.log").string());
    EXPECT_EQ(bare.logdir, "");
}

TEST(TaskLogHandlerTest, FailedSwitchKeepsTheOldFile) {
    TempDir dir;
    auto h = std::make_shared<TaskLogHandler>((dir.path() / "a.log").string());
    auto& l = attached("failed.switch", {h});
    l.info("before");
    // The directory does not exist, so the open throws system_error, and the handler keeps its old
    // file, logfile and history.
    EXPECT_THROW(h->changeFile((dir.path() / "missing" / "b.log").string()), std::system_error);
    l.info("after");
    detach(l, {h});
    EXPECT_EQ(h->logfile, (dir.path() / "a.log").string());
    EXPECT_EQ(h->history.size(), 1u);
    auto lines = linesOf(slurp(dir.path() / "a.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("after"), std::string::npos);
    // A constructor whose open fails makes no handler.
    EXPECT_THROW(TaskLogHandler((dir.path() / "missing" / "c.log").string()), std::system_error);
}

TEST(TaskLogHandlerTest, CloseReopenAndConcatenate) {
    TempDir dir;
    auto h = std::make_shared<TaskLogHandler>((dir.path() / "a.log").string());
    auto& l = attached("concat", {h});
    {
        std::ofstream(dir.path() / "child.log") << "child line 1\nchild line 2\n";
        std::ofstream(dir.path() / "keep.log") << "kept\n";
    }
    // Appends the child file to the task log, then removes the child by default.
    h->concatenateLog((dir.path() / "child.log").string());
    EXPECT_FALSE(fs::exists(dir.path() / "child.log"));
    // false keeps the source after copying.
    h->concatenateLog((dir.path() / "keep.log").string(), false);
    EXPECT_TRUE(fs::exists(dir.path() / "keep.log"));
    EXPECT_THROW(h->concatenateLog((dir.path() / "nope.log").string()), std::system_error);
    // Nothing was logged yet, so the task log holds only the merged text, in merge order.
    EXPECT_EQ(slurp(dir.path() / "a.log"), "child line 1\nchild line 2\nkept\n");

    // After close the handler has no stream; a second close does nothing.
    h->close();
    EXPECT_EQ(h->stream(), nullptr);
    h->close();  // closing twice is harmless
    // changeFile reopens a closed handler, resolving b.log against a.log's directory.
    h->changeFile("b.log");
    l.info("written again");
    detach(l, {h});
    EXPECT_NE(slurp(dir.path() / "b.log").find("written again"), std::string::npos);
}

TEST(ManagedHandlers, PairAndExitHook) {
    auto& m = managed_handlers();
    // The singleton maps exactly two names, iteration starts at tasklog, and members and mapping
    // hold the same handlers.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, "tasklog");
    EXPECT_EQ(m.at("screen"), m.screen);
    EXPECT_EQ(m.tasklog->logfile, "");
    // Making the pair attaches neither handler to the root logger.
    EXPECT_TRUE(lg::getLogger().handlers().empty());  // attached to nothing

    TempDir dir;
    m.tasklog->changeFile((dir.path() / "t.log").string());
    // The task log loses its stream, but closing the screen handler leaves standard output open
    // and still its stream.
    closeManagedHandlers();
    EXPECT_EQ(m.tasklog->stream(), nullptr);
    EXPECT_EQ(m.screen->stream(), pr::standard_output());
    EXPECT_FALSE(pr::standard_output()->closed());
}

TEST(TaskLogHandlerTest, ConcurrentThreadsWriteWholeLinesWithGapFreeNumbers) {
    TempDir dir;
    auto h = std::make_shared<TaskLogHandler>((dir.path() / "stress.log").string());
    auto& l = attached("stress", {h});
    // Eight threads of 100000 single-line records each, so no parts, through one handler and file.
    constexpr int kThreads = 8, kRecords = 100000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&l, t] {
            for (int i = 0; i < kRecords; ++i) l.info("thread %d record %d", t, i);
        });
    for (auto& t : ts) t.join();
    detach(l, {h});
    h->close();

    std::ifstream in(dir.path() / "stress.log");
    std::string line;
    std::vector<long> seqs;
    seqs.reserve(kThreads * kRecords);
    std::vector<int> next(kThreads, 0);
    size_t count = 0;
    while (std::getline(in, line)) {
        ++count;
        // The sequence number is everything before the first colon.
        seqs.push_back(std::stol(line.substr(0, line.find(':'))));
        auto pos = line.find("]: thread ");
        ASSERT_NE(pos, std::string::npos) << line;
        int t = 0, i = 0;
        // A line torn or merged by concurrent writes fails this parse.
        ASSERT_EQ(std::sscanf(line.c_str() + pos, "]: thread %d record %d", &t, &i), 2) << line;
        // Each thread's records arrive whole and in its own order.
        ASSERT_EQ(i, next[static_cast<size_t>(t)]) << line;
        // Each thread's indices must arrive as 0, 1, 2, and so on: its records keep their order in
        // the file.
        ++next[static_cast<size_t>(t)];
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kRecords));
    // Unique and gap-free.
    std::sort(seqs.begin(), seqs.end());
    // Sorted numbers rising by exactly one means none is repeated and none lost.
    for (size_t k = 1; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], seqs[k - 1] + 1) << "at " << k;
}

TEST(TaskLogHandlerTest, ConcatenationIntoItselfOrIntoNothingKeepsTheFile) {
    TempDir dir;
    const std::string own = (dir.path() / "own.log").string();
    auto h = std::make_shared<TaskLogHandler>(own);
    auto& l = attached("concat.self", {h});
    l.info("a line");
    // The size after one line, to show the refused merges add nothing.
    auto size = fs::file_size(own);
    // Through another name of the same file as well.
    fs::create_hard_link(own, dir.path() / "alias.log");
    // The path and its hard link name one file. Both are refused with system_error, the size is
    // unchanged and neither name is removed, so the check compares files, not names.
    for (const std::string& name : {own, (dir.path() / "alias.log").string()}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(h->concatenateLog(name), std::system_error);
        EXPECT_EQ(fs::file_size(own), size);
        EXPECT_TRUE(fs::exists(name));
    }
    detach(l, {h});

    // A handler on the null device has no file to merge into.
    TaskLogHandler null_handler(std::nullopt);
    // A null-device handler has nothing to merge into: the child stays untouched despite removal
    // being the default, and nothing is thrown.
    std::ofstream(dir.path() / "child.log") << "child line\n";
    null_handler.concatenateLog((dir.path() / "child.log").string());
    EXPECT_EQ(slurp(dir.path() / "child.log"), "child line\n");
}

// A leading "~" in logdir means the home directory wherever a relative name
// is resolved against it (changeFile, and so a child's next name).
TEST(TaskLogHandlerTest, TildeInLogdirIsTheHomeDirectory) {
    const char* home_env = std::getenv("HOME");
    std::string home = home_env ? home_env : "";
    std::string tmpl = home + "/.varno-tilde-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the new directory's path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path real = tmpl;
    std::string leaf = real.filename().string();
    auto cwd = fs::current_path();
    TempDir elsewhere;
    // Working elsewhere shows that ~ is expanded, not treated as a relative directory named ~.
    fs::current_path(elsewhere.path());
    {
        TaskLogHandler h("~/" + leaf + "/task.log");
        // logdir keeps the ~ as written; logfile holds the expanded path.
        EXPECT_EQ(h.logdir, "~/" + leaf);
        EXPECT_EQ(h.logfile, (real / "task.log").string());
        h.changeFile("b.log");
        // A relative name joined to a ~ logdir is expanded too.
        EXPECT_EQ(h.logfile, (real / "b.log").string());
        EXPECT_TRUE(fs::exists(real / "b.log"));
        h.close();
    }
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(elsewhere.path() / "~"));
    fs::remove_all(real);
}

// The mapping is the managed pair's one owner: a handler put under
// `tasklog` is what the member reads and what the exit hook closes.
TEST(ManagedHandlers, ReplacingAnEntryReplacesWhatTheExitHookCloses) {
    auto& m = managed_handlers();
    std::shared_ptr<TaskLogHandler> original = m.tasklog;
    TempDir dir;
    auto replacement = std::make_shared<TaskLogHandler>((dir.path() / "r.log").string());
    // Assigning the member updates the mapping's entry; the count stays two.
    m.tasklog = replacement;
    EXPECT_EQ(m.at("tasklog"), replacement);
    EXPECT_EQ(m.tasklog.get(), replacement);
    EXPECT_EQ(m.size(), 2u);
    // The exit hook's close reaches the replacement.
    closeManagedHandlers();
    EXPECT_EQ(replacement->stream(), nullptr);
    // The original goes back because the singleton outlives this test.
    m.tasklog = original;
    EXPECT_EQ(m.at("tasklog"), original);
}

// A screen handler on a pipe whose reader is gone (`prog | head`): the
// write error goes to the handler's error reporting and the process lives
// on, under the default SIGPIPE disposition.
TEST(ScreenHandlerTest, ClosedPipeOnStandardOutputDoesNotEndTheProcess) {
    // The lambda runs in a child so the disposition and descriptor changes stay there; it throws
    // when a check fails, and the parent expects status 0.
    int pid = pr::start_child([] {
        ::signal(SIGPIPE, SIG_DFL);
        // The read end is closed before the write end becomes descriptor 1, leaving standard
        // output a pipe with no reader. Under default SIGPIPE such a write would end the child.
        int fd[2];
        if (::pipe(fd) != 0) throw std::runtime_error("pipe");
        ::close(fd[0]);
        ::dup2(fd[1], 1);
        ::close(fd[1]);
        auto err = std::make_shared<pr::MemoryStream>("<stderr>");
        pr::set_standard_error(err);
        auto h = std::make_shared<ScreenHandler>();
        auto& l = attached("screen.pipe", {h});
        l.info("to nobody");
        l.info("again");
        // "Broken pipe" is the system's text for EPIPE.
        if (err->str().find("Broken pipe") == std::string::npos) throw std::runtime_error("not reported");
    });
    EXPECT_EQ(testing_support::finish(pid), 0);
}

// A task log that reaches the file-size limit (`ulimit -f`, set before the
// file is opened): each record past it goes to the handler's error
// reporting with EFBIG, and the process lives on under the default SIGXFSZ
// disposition; what the file held before stays as it was.
TEST(TaskLogHandlerTest, FileSizeLimitReportsTheRecordAndTheProcessGoesOn) {
    TempDir dir;
    const std::string log = dir.write("TaskLog.job", "earlier line\n");
    const std::string done = (dir.path() / "done").string();
    int pid = pr::start_child([log, done] {
        ::signal(SIGXFSZ, SIG_DFL);
        // Default SIGXFSZ ends a process writing past the size limit, so reaching the end shows
        // the handler survived that write.
        auto err = std::make_shared<pr::MemoryStream>("<stderr>");
        pr::set_standard_error(err);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // The 13 bytes already present plus 10 more: the file may grow to 23 bytes, a limit set
        // before the handler opens it.
        limit.rlim_cur = 13 + 10;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
        auto h = std::make_shared<TaskLogHandler>(log);
        auto& l = attached("tasklog.fsize", {h});
        // This record is cut at the limit; the next finds no room and is reported.
        l.info("cut at the limit");
        l.info("past the limit");
        // The report must carry the logging-error banner, the EFBIG text and the failed record's
        // message.
        const std::string& text = err->str();
        if (text.find("--- Logging error ---") == std::string::npos || text.find("File too large") == std::string::npos ||
            text.find("Message: 'past the limit'") == std::string::npos)
            throw std::runtime_error("not reported: " + text);
        // Written only once every check passed, so the parent can tell the child got this far.
        std::ofstream(done) << "went on";
    });
    EXPECT_EQ(testing_support::finish(pid), 0);
    EXPECT_EQ(slurp(done), "went on");
    std::string text = slurp(log);
    // Exactly the limit: the earlier line intact plus the first 10 bytes of the cut record.
    ASSERT_EQ(text.size(), 23u);
    EXPECT_EQ(text.substr(0, 13), "earlier line\n");
}

// Colour is off for the task log by default: a WARNING and an ERROR carry
// no escape sequence; with `coloured` on they do.
TEST(TaskLogHandlerTest, ColourEscapesOnlyWhenColoured) {
    TempDir dir;
    for (bool coloured : {false, true}) {
        SCOPED_TRACE(coloured);
        std::string path = (dir.path() / (coloured ? "c.log" : "p.log")).string();
        // Path, append mode, an unset third option, and the colour switch.
        auto h = std::make_shared<TaskLogHandler>(path, "a", std::nullopt, coloured);
        auto& l = attached("colour.tasklog", {h});
        l.warning("careful");
        l.error("broken");
        detach(l, {h});
        h->close();
        auto lines = linesOf(slurp(path));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].find('\x1b') != std::string::npos, coloured) << lines[0];
        EXPECT_EQ(lines[1].find('\x1b') != std::string::npos, coloured) << lines[1];
        if (coloured) {
            // WARNING and ERROR messages use different colour codes, the same ones the screen
            // handler uses.
            EXPECT_NE(lines[0].find("\x1b[33mcareful"), std::string::npos);
            EXPECT_NE(lines[1].find("\x1b[31mbroken"), std::string::npos);
        }
    }
}

// The VarnoLog formatter's own exception and stack text: the stack comes
// after the exception text, and an exception text already made is reused.
TEST(VarnoFormatter, ExceptionThenStackAndAnExistingExceptionTextReused) {
    Identity id(7, "h");
    ScreenFormatter f;  // installs the plain factory: fix the time after it
    fixCreationTime(kExampleTime);
    lg::RecordArgs a;
    a.name = "app";
    a.level = lg::ERROR;
    a.msg = "failed";
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        a.exc_info = std::current_exception();
    }
    a.sinfo = "Stack (most recent call last):\n  frame";
    // makeRecord goes through the installed factory, so r is a VarnoLogRecord with the fixed time.
    auto r = lg::makeRecord(std::move(a));
    const std::string head = "2024-05-01T10:00:00: %APP-ERROR: ";
    // The order is message, exception text, then stack; the two-line stack gives two lines, each
    // with its own header.
    EXPECT_EQ(f.format(*r), head + "failed\n" + head + "std::runtime_error: boom\n" + head +
                                "Stack (most recent call last):\n" + head + "  frame");
    // Formatting stores the exception text it made on the record.
    EXPECT_EQ(r->exc_text, "std::runtime_error: boom");

    lg::RecordArgs b;
    b.name = "app";
    b.level = lg::ERROR;
    b.msg = "again";
    b.exc_info = std::make_exception_ptr(std::logic_error("not shown"));
    auto given = lg::makeRecord(std::move(b));
    // A preset exc_text is used as is and the attached exception is never formatted, so "not
    // shown" never appears.
    given->exc_text = "given text";
    EXPECT_EQ(f.format(*given), head + "again\n" + head + "given text");
}

// At a real process exit the hook closes the managed handlers; an error
// raised by one close is ignored and the next is still closed.
TEST(ManagedHandlers, ExitHookAtARealExitIgnoresAFailingClose) {
    TempDir dir;
    const std::string marker = (dir.path() / "screen-closed").string();
    // A real fork, because the child must truly exit for the hook to run.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A task log whose close always throws, on the null device.
        struct FailingTaskLog : TaskLogHandler {
            using TaskLogHandler::TaskLogHandler;
            void close() override { throw std::runtime_error("close failed"); }
        };
        // Writes a marker file when closed, so the parent can see the close happened.
        struct MarkingScreen : ScreenHandler {
            std::string marker;
            MarkingScreen(pr::StreamPtr s, std::string m) : ScreenHandler(std::move(s)), marker(std::move(m)) {}
            void close() override {
                std::ofstream(marker) << "closed";
                ScreenHandler::close();
            }
        };
        auto& m = managed_handlers();
        m.tasklog = std::make_shared<FailingTaskLog>(std::nullopt);
        m.screen = std::make_shared<MarkingScreen>(std::make_shared<pr::MemoryStream>(), marker);
        // std::exit runs the process's exit handlers, the hook among them. An exception escaping
        // it would end the process abnormally, not with status 0.
        std::exit(0);
    }
    EXPECT_EQ(testing_support::finish(pid), 0);
    // The marker shows the screen was closed even though the task log's close threw.
    EXPECT_EQ(slurp(marker), "closed");
}
