// Warning capture: the text log_warning logs and writes, the display hook
// switch and the deprecation filter.
#include "zolto/log/warnings/warnings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "facility/process/fork.hpp"
#include "tests/facility/process/finish_child.hpp"
#include "tests/support/capture.hpp"

namespace lw = zolto::log::warnings;
namespace fw = facility::warnings;
namespace fp = facility::process;
namespace logging = facility::logging;

namespace {

using Capture = tests::support::CaptureHandler;

// Saves the global filter list, the display hook and the kept earlier hook before each test, and
// TearDown puts them back, so a test may replace any of them freely. It also attaches a capture
// handler to the warnings logger and writes a 20-line source file that the line lookup can read.
class WarningCapture : public ::testing::Test {
protected:
    void SetUp() override {
        capture = std::make_shared<Capture>();
        lw::logger().addHandler(capture);
        saved_filters_ = fw::filters();
        saved_hook_ = fw::showwarning();
        saved_old_ = fw::_oldshowwarning();
        // The process id in the name keeps test processes that run at the same time from writing
        // over each other's file.
        source = std::filesystem::temp_directory_path() / ("capture_" + std::to_string(::getpid()) + ".py");
        std::ofstream out(source);
        for (int i = 1; i <= 20; ++i) out << "    line_" << i << "()\n";
    }
    // Without this, a test that installs log_warning as the hook or sets an "always" filter would
    // change how later tests' warnings are shown.
    void TearDown() override {
        lw::logger().removeHandler(capture);
        fw::set_filters(saved_filters_);
        fw::set_showwarning(saved_hook_);
        fw::set_oldshowwarning(saved_old_);
        std::filesystem::remove(source);
    }
    std::shared_ptr<Capture> capture;
    std::filesystem::path source;

private:
    std::vector<fw::Filter> saved_filters_;
    fw::ShowWarning saved_hook_, saved_old_;
};

// A stream whose every write rethrows the exception it was built with; it stands for a write
// failure that is not an OS error.
class FailingStream : public fp::Stream {
public:
    explicit FailingStream(std::exception_ptr e) : error_(e) {}
    void write(std::string_view) override { std::rethrow_exception(error_); }
    std::string name() const override { return "<failing>"; }

private:
    std::exception_ptr error_;
};

}  // namespace

// The expected text is "file:line:", then "Category: message", then the source line indented by
// two spaces once white space is trimmed from both ends. A given line of blanks still adds an
// indented empty line, but an empty given line adds none. Only nullopt makes the line be read from
// the file, which is why the same file gives "line_12()" in one case and nothing in the other.
TEST_F(WarningCapture, LogsTheWarningTextOnceAtWarningOnTheWarningsLogger) {
    struct Case {
        const char* what;
        std::string filename;
        std::optional<std::string> line;
        std::string expected;
    } cases[] = {
        {"no source line", "f", std::nullopt, "f:12:\nDeprecationWarning: m\n"},
        {"source line given", "f", std::string("    call()\n"), "f:12:\nDeprecationWarning: m\n  call()\n"},
        {"blanks only", "f", std::string("   "), "f:12:\nDeprecationWarning: m\n  \n"},
        {"unicode and control white space trimmed", "f", std::string("\xc2\xa0\x1f" "call()\xe3\x80\x80\r\n"),
         "f:12:\nDeprecationWarning: m\n  call()\n"},
        {"given empty, no lookup", source.string(), std::string(), source.string() + ":12:\nDeprecationWarning: m\n"},
        {"looked up", source.string(), std::nullopt, source.string() + ":12:\nDeprecationWarning: m\n  line_12()\n"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the size check of 1 counts this call alone.
        capture->records.clear();
        lw::log_warning("m", fw::DeprecationWarning, c.filename, 12, nullptr, c.line);
        ASSERT_EQ(capture->records.size(), 1u) << c.what;
        EXPECT_EQ(capture->records[0].level, logging::WARNING) << c.what;
        EXPECT_EQ(capture->records[0].logger, "warnings") << c.what;
        EXPECT_EQ(capture->records[0].message, c.expected) << c.what;
    }
}

TEST_F(WarningCapture, WritesTheSameTextToAGivenFile) {
    auto file = std::make_shared<fp::MemoryStream>();
    lw::log_warning("m", fw::UserWarning, "f", 3, file, std::string("x"));
    EXPECT_EQ(file->str(), "f:3:\nUserWarning: m\n  x\n");
    ASSERT_EQ(capture->records.size(), 1u);
}

// Two OS-level failures are tried: a pipe whose read end is closed, which fails with EPIPE, and a
// descriptor of -1. Each must still log exactly one record, and the write error must not escape.
TEST_F(WarningCapture, AnOsErrorOfTheFileWriteIsIgnoredAfterTheRecordIsLogged) {
    // As in a process that ignores SIGPIPE: the write then fails with EPIPE.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // writing now fails with a broken pipe
    auto broken = std::make_shared<fp::FdStream>(fds[1], "<broken>", true);
    auto closed = std::make_shared<fp::FdStream>(-1, "<closed>", false);
    for (auto& file : {fp::StreamPtr(broken), fp::StreamPtr(closed)}) {
        capture->records.clear();
        EXPECT_NO_THROW(lw::log_warning("m", fw::UserWarning, "f", 1, file, std::string()));
        EXPECT_EQ(capture->records.size(), 1u);
    }
    ::signal(SIGPIPE, previous);
}

// The same under the default disposition, which ends the process on
// SIGPIPE: the write must not raise it. Run in a child.
TEST_F(WarningCapture, ADeadPipeUnderTheDefaultDispositionDoesNotEndTheProcess) {
    // Run in a child so that a SIGPIPE, if one were raised, would end only the child. The parent
    // checks nothing but that finish reports 0 for it.
    int pid = fp::start_child([this] {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        ::close(fds[0]);
        auto dead = std::make_shared<fp::FdStream>(fds[1], "<dead>", true);
        lw::log_warning("m", fw::UserWarning, "f", 1, dead, std::string());
        if (capture->records.size() != 1) throw std::runtime_error("not logged");
    });
    EXPECT_EQ(testing_support::finish(pid), 0);
}

// A non-OS error is not swallowed like EPIPE is, but the record has already been logged before it
// propagates.
TEST_F(WarningCapture, AnotherErrorOfTheFileWritePropagatesAfterTheRecordIsLogged) {
    auto file = std::make_shared<FailingStream>(std::make_exception_ptr(std::logic_error("not an OS error")));
    EXPECT_THROW(lw::log_warning("m", fw::UserWarning, "f", 1, file, std::string()), std::logic_error);
    EXPECT_EQ(capture->records.size(), 1u);
}

// Fn is log_warning's own signature, so std::function::target can recover the plain function
// pointers and compare them.
TEST_F(WarningCapture, EnableWarningsToLogKeepsThePreviousHookAndRoutesWarningsToTheLog) {
    using Fn = void (*)(const std::string&, const fw::Category&, const std::string&, int, fp::StreamPtr,
                        std::optional<std::string>);
    fw::set_showwarning(fw::default_showwarning);
    lw::enable_warnings_to_log();
    ASSERT_NE(fw::_oldshowwarning().target<Fn>(), nullptr);
    EXPECT_EQ(*fw::_oldshowwarning().target<Fn>(), &fw::default_showwarning);
    EXPECT_EQ(*fw::showwarning().target<Fn>(), &lw::log_warning);
    // A second call stores the hook then in place, which is log_warning itself, as the kept
    // earlier hook, so the default hook is no longer kept.
    lw::enable_warnings_to_log();
    EXPECT_EQ(*fw::_oldshowwarning().target<Fn>(), &lw::log_warning);

    // An "always" filter on the base category keeps the saved filters from holding this warning
    // back. The file "f" yields no source line, so the message ends after the category line.
    fw::set_filters({{"always", &fw::Warning, ""}});
    fw::warn("routed", fw::UserWarning, "__main__", "f", 1);
    ASSERT_EQ(capture->records.size(), 1u);
    EXPECT_EQ(capture->records[0].message, "f:1:\nUserWarning: routed\n");
}

// Under the saved filters, a framework module's DeprecationWarning is not shown. After enabling,
// the four warns give 3 records: both "zolto.log.thing" repeats and "__main__" match the pattern,
// and "other" does not.
TEST_F(WarningCapture, DeprecationWarningsOfFrameworkModulesAreAlwaysShown) {
    lw::enable_warnings_to_log();
    fw::warn("hidden", fw::DeprecationWarning, "zolto.log.thing", "f", 1);
    EXPECT_TRUE(capture->records.empty());
    lw::enable_deprecation_warnings();
    for (const char* module : {"zolto.log.thing", "zolto.log.thing", "__main__", "other"})
        fw::warn("shown", fw::DeprecationWarning, module, "f", 1);
    EXPECT_EQ(capture->records.size(), 3u);
}

// From a, b, a, b, a the list becomes mine, a, b. The new filter goes first, later repeats are
// dropped while each first occurrence keeps its order, and the second call adds no second copy.
TEST_F(WarningCapture, EnableDeprecationWarningsKeepsOneFilterFirstAndDropsRepeats) {
    fw::Filter a{"ignore", &fw::UserWarning, "a"}, b{"default", &fw::Warning, ""};
    fw::set_filters({a, b, a, b, a});
    lw::enable_deprecation_warnings();
    lw::enable_deprecation_warnings();
    fw::Filter mine{"always", &fw::DeprecationWarning, "zolto\\..*|__main__"};
    EXPECT_EQ(fw::filters(), (std::vector<fw::Filter>{mine, a, b}));
}

// "(unclosed" is not a valid pattern; the call throws before it changes the list.
TEST_F(WarningCapture, AnInvalidPatternFailsAndLeavesTheListAlone) {
    auto before = fw::filters();
    EXPECT_THROW(lw::enable_deprecation_warnings("(unclosed"), std::invalid_argument);
    EXPECT_EQ(fw::filters(), before);
}
