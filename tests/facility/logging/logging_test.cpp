/*
 * Tests of the logging facility. They cover the logger hierarchy, levels and propagation; record
 * fields and caller extras; percent-style formatting, including printf length modifiers; formatter
 * output for time, exceptions and stacks; stream handlers that report their own failures on
 * standard error; a record factory that can be replaced; and logging across threads and a plain
 * fork(). Loggers are process-wide, so each test attaches its handlers under names of its own and
 * removes them at the end. ListHandler keeps the formatted lines, and StderrCapture swaps in an
 * in-memory standard error for its lifetime.
 */
#include "facility/logging/logging.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include <stdexcept>
#include <thread>

#include "facility/process/fork.hpp"
#include "facility/process/process.hpp"

namespace lg = facility::logging;
namespace pr = facility::process;

namespace {

// A handler that keeps the formatted lines.
class ListHandler : public lg::Handler {
public:
    // Tests that set no formatter expect each line to be the bare message.
    std::vector<std::string> lines;
    void emit(lg::LogRecord& r) override { lines.push_back(format(r)); }
};

struct StderrCapture {
    // Both members are initialised before the constructor body runs, so old holds the previous
    // stream before mem replaces it; the destructor puts that stream back for later tests.
    std::shared_ptr<pr::MemoryStream> mem = std::make_shared<pr::MemoryStream>("<stderr>");
    pr::StreamPtr old = pr::standard_error();
    StderrCapture() { pr::set_standard_error(mem); }
    ~StderrCapture() { pr::set_standard_error(old); }
};

}  // namespace

TEST(Loggers, HierarchyLevelsAndPropagation) {
    auto& parent = lg::getLogger("t1.a");
    auto& child = lg::getLogger("t1.a.b.c");
    // A logger made later between the two becomes the child's parent.
    auto& middle = lg::getLogger("t1.a.b");
    // getLogger returns the same object for the same name, and "root" names the logger returned
    // with no argument.
    EXPECT_EQ(&lg::getLogger("t1.a.b.c"), &child);
    EXPECT_EQ(child.parent(), &middle);
    EXPECT_EQ(middle.parent(), &parent);
    EXPECT_EQ(&lg::getLogger("root"), &lg::getLogger());

    auto h = std::make_shared<ListHandler>();
    h->setFormatter(std::make_shared<lg::Formatter>("%(name)s:%(levelname)s:%(message)s"));
    parent.addHandler(h);
    parent.setLevel(lg::INFO);
    // The child has no level of its own, so its effective level comes from the nearest ancestor
    // that has one, here INFO.
    EXPECT_EQ(child.getEffectiveLevel(), lg::INFO);
    child.debug("hidden");
    child.info("shown %d", 1);
    middle.setPropagate(false);
    child.warning("stopped at middle");
    middle.setPropagate(true);
    h->setLevel(lg::ERROR);
    child.warning("below the handler's level");
    child.error("err");
    // debug is below INFO. warning stops at middle, which has no handler, because middle does not
    // propagate. The second warning is below the handler's ERROR level. That leaves two lines,
    // each with the child's name even though the parent's handler wrote them.
    EXPECT_EQ(h->lines, (std::vector<std::string>{"t1.a.b.c:INFO:shown 1", "t1.a.b.c:ERROR:err"}));
    parent.removeHandler(h);
}

TEST(Records, FieldsAndExtras) {
    auto h = std::make_shared<ListHandler>();
    // colour is no record field; its value comes from the extras passed with the call.
    h->setFormatter(std::make_shared<lg::Formatter>("%(module)s|%(funcName)s|%(process)d|%(threadName)s|%(colour)s"));
    auto& l = lg::getLogger("t2");
    l.setLevel(lg::DEBUG);
    l.addHandler(h);
    lg::LogOptions o;
    o.extra = {{"colour", std::string("red")}};
    o.pathname = "/src/pkg/mod.cpp";
    o.func = "fn";
    l.log(lg::INFO, "x", {}, o);
    ASSERT_EQ(h->lines.size(), 1u);
    // module is the pathname's stem, "mod" from "/src/pkg/mod.cpp". The test body runs on the
    // thread that records name MainThread.
    EXPECT_EQ(h->lines[0], "mod|fn|" + std::to_string(pr::pid()) + "|MainThread|red");
    // An extra may not overwrite a record field.
    o.extra = {{"name", std::string("x")}};
    // Unlike a template error, a clashing extra is thrown out of the log call.
    EXPECT_THROW(l.log(lg::INFO, "x", {}, o), std::invalid_argument);
    l.removeHandler(h);
}

TEST(PercentFormat, ConversionsAndErrors) {
    using V = std::vector<lg::Value>;
    // Traced: %5.2f of 3.14159 gives " 3.14", %-4s pads "b" to "b   ", %04d gives "0042", %x of
    // 255 gives "ff", %% is a literal percent sign, and %r quotes the text as 'q'.
    EXPECT_EQ(lg::percentFormat("%s-%d-%5.2f-%-4s|%04d|%x|%%|%r", V{std::string("a"), std::int64_t{7}, 3.14159, std::string("b"),
                                                                      std::int64_t{42}, std::int64_t{255}, std::string("q")}),
              "a-7- 3.14-b   |0042|ff|%|'q'");
    // The text forms are None, True, and a float that keeps its ".0".
    EXPECT_EQ(lg::percentFormat("%s %s %s %s", V{lg::None{}, true, 2.0, std::int64_t{-3}}), "None True 2.0 -3");
    // Too few arguments, too many, or a type that does not fit the conversion each raise
    // FormatError.
    EXPECT_THROW(lg::percentFormat("%s %s", V{std::string("a")}), lg::FormatError);
    EXPECT_THROW(lg::percentFormat("%s", V{std::string("a"), std::string("b")}), lg::FormatError);
    EXPECT_THROW(lg::percentFormat("%d", V{std::string("a")}), lg::FormatError);
    // Without arguments the template is the message as it stands.
    lg::RecordArgs a;
    a.msg = "100%";
    EXPECT_EQ(lg::LogRecord(a).getMessage(), "100%");
}

// C and C++ callers write printf's length modifiers; the value carries its
// own type, so they are accepted and ignored, through a log call as well.
TEST(PercentFormat, LengthModifiersAreAcceptedAndIgnored) {
    struct Case {
        const char* templ;
        lg::Value arg;
        const char* want;
    };
    // The value's own type decides the output. %lu prints UINT64_MAX in full, %u keeps the sign of
    // -3, %hhu prints 200 untruncated, and %#llX is the alternate form "0XFF".
    const Case cases[] = {
        {"%ld", std::int64_t{-7}, "-7"},        {"%li", std::int64_t{7}, "7"},
        {"%lu", std::uint64_t{UINT64_MAX}, "18446744073709551615"},
        {"%lld", std::int64_t{INT64_MIN}, "-9223372036854775808"},
        {"%llu", std::int64_t{42}, "42"},       {"%hd", std::int64_t{-4}, "-4"},
        {"%hhd", std::int64_t{65}, "65"},       {"%hhu", std::int64_t{200}, "200"},
        {"%zu", std::int64_t{12}, "12"},        {"%zd", std::int64_t{-12}, "-12"},
        {"%jd", std::int64_t{9}, "9"},          {"%td", std::int64_t{-9}, "-9"},
        {"%lx", std::int64_t{255}, "ff"},       {"%#llX", std::int64_t{255}, "0XFF"},
        {"%05ld|", std::int64_t{42}, "00042|"}, {"%-4lu|", std::int64_t{3}, "3   |"},
        {"%lo", std::int64_t{8}, "10"},         {"%.2lf", 3.14159, "3.14"},
        {"%Lf", 0.5, "0.500000"},               {"%Lg", 0.25, "0.25"},
        {"%le", 1000.0, "1.000000e+03"},        {"%ls", std::string("text"), "text"},
        {"%lc", std::string("a"), "a"},         {"%hr", std::string("q"), "'q'"},
        {"%u", std::int64_t{-3}, "-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(lg::percentFormat(c.templ, {c.arg}), c.want);
    }
    // A modifier does not make a conversion of what is not one; nor is a
    // NUL byte a modifier or a conversion.
    using namespace std::string_view_literals;
    // The sv literals keep the embedded NUL bytes, which a plain const char* would cut short.
    for (std::string_view bad : {"%l"sv, "%lq"sv, "%lll"sv, "%hhh"sv, "%zz"sv, "%lh"sv, "%\0d"sv, "%\0"sv, "%l\0"sv}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        EXPECT_THROW(lg::percentFormat(bad, {lg::Value{std::int64_t{1}}}), lg::FormatError);
    }

    StderrCapture err;
    auto h = std::make_shared<ListHandler>();
    auto& l = lg::getLogger("t_length");
    l.addHandler(h);
    long count = 3;
    unsigned long long big = 1ull << 40;
    std::size_t size = 16;
    // long, unsigned long long and size_t arguments pass through the log call. 1 << 40 is
    // 1099511627776. The empty standard error shows that no logging error was reported.
    l.warning("%ld of %llu in %zu", count, big, size);
    l.removeHandler(h);
    ASSERT_EQ(h->lines.size(), 1u);
    EXPECT_EQ(h->lines[0], "3 of 1099511627776 in 16");
    EXPECT_EQ(err.mem->str(), "");
}

TEST(Formatter, TimeExceptionAndStack) {
    // The date format "%Y" makes asctime a four-digit year, so substr(5) below drops the year and
    // the following space.
    lg::Formatter f("%(asctime)s %(message)s", "%Y");
    EXPECT_TRUE(f.usesTime());
    EXPECT_FALSE(lg::Formatter("%(message)s").usesTime());
    EXPECT_THROW(lg::Formatter("%(message"), std::invalid_argument);

    lg::RecordArgs a;
    a.name = "t3";
    a.msg = "failed";
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        a.exc_info = std::current_exception();
    }
    a.sinfo = "Stack (most recent call last):\n  frame";
    lg::LogRecord r(a);
    r.created = 86400.0 * 365;  // 1971
    std::string out = f.format(r);
    // The exception's type and what() follow the message, then the stack text. Formatting also
    // stores the exception text on the record.
    EXPECT_EQ(out.substr(5), "failed\nstd::runtime_error: boom\nStack (most recent call last):\n  frame");
    EXPECT_EQ(r.exc_text, "std::runtime_error: boom");
    // An exception text already made is used as it stands.
    r.exc_text = "given";
    r.stack_info.clear();
    EXPECT_EQ(f.format(r).substr(5), "failed\ngiven");
}

TEST(StreamHandler, OneLinePerRecordAndErrorsGoToStderr) {
    StderrCapture err;
    auto mem = std::make_shared<pr::MemoryStream>();
    auto h = std::make_shared<lg::StreamHandler>(mem);
    auto& l = lg::getLogger("t4");
    l.addHandler(h);
    l.warning("first");
    l.warning("broken %d", "not a number");  // the template does not fit
    l.warning("second");
    // The broken record writes nothing to the stream, and the records on either side of it still
    // appear.
    EXPECT_EQ(mem->str(), "first\nsecond\n");
    EXPECT_NE(err.mem->str().find("--- Logging error ---"), std::string::npos);
    EXPECT_NE(err.mem->str().find("Message: 'broken %d'"), std::string::npos);
    // A stream that fails to write reports, never throws into the log call.
    mem->close();
    EXPECT_NO_THROW(l.warning("lost"));
    l.removeHandler(h);
}

TEST(RecordFactory, ReplaceableProcessWide) {
    struct Tagged : lg::LogRecord {
        using LogRecord::LogRecord;
        // Only "tag" is supplied here; every other key falls back to the base record's fields.
        bool appendField(std::string_view key, std::string& out) const override {
            if (key == "tag") {
                out += "T";
                return true;
            }
            return LogRecord::appendField(key, out);
        }
    };
    auto old = lg::getLogRecordFactory();
    // The factory is process-wide: every logger's records are made by it until it is restored
    // before "n".
    lg::setLogRecordFactory([](const lg::RecordArgs& a) { return std::make_unique<Tagged>(a); });
    auto h = std::make_shared<ListHandler>();
    h->setFormatter(std::make_shared<lg::Formatter>("%(tag)s %(message)s"));
    auto& l = lg::getLogger("t5");
    l.addHandler(h);
    l.warning("m");
    lg::setLogRecordFactory(old);
    l.warning("n");  // the plain record has no "tag": reported, not written
    EXPECT_EQ(h->lines, std::vector<std::string>{"T m"});
    l.removeHandler(h);
}

TEST(Loggers, ConcurrentLoggingAndLoggerCreation) {
    auto mem = std::make_shared<pr::MemoryStream>();
    auto h = std::make_shared<lg::StreamHandler>(mem);
    lg::getLogger("t6").addHandler(h);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            // Each thread makes 7 child loggers (i % 7) while logging through them; their records
            // reach the handler on t6 by propagation.
            for (int i = 0; i < 500; ++i) lg::getLogger("t6.x" + std::to_string(t) + "." + std::to_string(i % 7)).warning("line");
        });
    for (auto& t : ts) t.join();
    // 4 threads × 500 records × 5 bytes ("line\n"): a lost or doubled record would change the
    // size.
    EXPECT_EQ(mem->str().size(), 4u * 500 * 5);
    lg::getLogger("t6").removeHandler(h);
}

namespace {
// The expected text for red is its underlying number "2", not a character, even though the
// underlying type is unsigned char.
enum class Colour : unsigned char { red = 2 };
}  // namespace

// Arguments of every type a C++ caller passes print as printf (or the text
// form) would; none escapes the log call as an exception.
TEST(Arguments, EveryCallerTypePrintsAsItsValue) {
    auto h = std::make_shared<ListHandler>();
    auto& l = lg::getLogger("t7");
    l.addHandler(h);
    const char* null_text = nullptr;
    char letter = 'a';
    float tenth = 0.1f;
    struct Case {
        std::string got, want;
    };
    // Each call clears the lines first; a dropped record yields "<nothing>", so it fails as a
    // mismatch rather than an out-of-range read.
    auto line = [&](auto&&... args) {
        h->lines.clear();
        EXPECT_NO_THROW(l.warning(std::forward<decltype(args)>(args)...));
        return h->lines.empty() ? std::string("<nothing>") : h->lines.front();
    };
    // Expected forms: UINT64_MAX prints unsigned even under %d, a char prints as a letter but
    // unsigned char 200 as a number, float 0.1f prints "0.1" rather than its widened digits, and a
    // null const char* prints None as an argument but an empty line as the template.
    std::vector<Case> cases{
        {line("%s %d", UINT64_MAX, UINT64_MAX), "18446744073709551615 18446744073709551615"},
        {line("%x %o", std::uint64_t{1} << 63, std::uint64_t{8}), "8000000000000000 10"},
        {line("%d %d", std::uint64_t{INT64_MAX}, INT64_MIN), "9223372036854775807 -9223372036854775808"},
        {line("%s %c %s", letter, letter, static_cast<unsigned char>(200)), "a a 200"},
        {line("%s %s %s", tenth, 1.5f, static_cast<long double>(2.25)), "0.1 1.5 2.25"},
        {line("%.3f", 0.1f), "0.100"},
        {line("%s", null_text), "None"},
        {line("%s", std::filesystem::path("/tmp/run/x.log")), "/tmp/run/x.log"},
        {line("%s %d", Colour::red, static_cast<short>(-4)), "2 -4"},
        {line("%s", std::string_view("view")), "view"},
        {line(null_text), ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].got, cases[i].want);
    }
    l.removeHandler(h);
}

// A plain fork() by code that knows nothing of the logging facility, while
// other threads log: the child can log at once instead of hanging on a lock
// a vanished thread held.
TEST(Fork, PlainForkWhileThreadsLogLeavesTheChildAbleToLog) {
    auto mem = std::make_shared<pr::MemoryStream>();
    auto h = std::make_shared<lg::StreamHandler>(mem);
    auto& l = lg::getLogger("t8");
    l.addHandler(h);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            while (!stop) {
                l.warning("busy %d", 1);
                // The threads also go through getLogger and setLevel, so a fork can land while
                // they are in logger-registry code, not only in emit.
                lg::getLogger("t8.sub").setLevel(lg::NOTSET);
            }
        });
    // The head start makes the threads busy before the first fork.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int hung = 0;
    for (int i = 0; i < 100; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            l.warning("from the child");
            lg::getLogger("t8.child").warning("new logger");
            ::_exit(0);
        }
        auto code = pr::wait_child(pid, std::chrono::seconds(20));
        // An empty result counts as a hang; the child is killed and reaped so it does not outlive
        // the test.
        if (!code) {
            ::kill(pid, SIGKILL);
            pr::wait_child(pid, std::chrono::seconds(10));
            ++hung;
        } else {
            EXPECT_EQ(*code, 0);
        }
    }
    stop = true;
    for (auto& t : ts) t.join();
    l.removeHandler(h);
    EXPECT_EQ(hung, 0);
}

// A handler's level is set while other threads read it (found by
// ThreadSanitizer when it was a plain int).
TEST(Handler, LevelSetWhileOtherThreadsLog) {
    auto h = std::make_shared<ListHandler>();
    auto& l = lg::getLogger("t9");
    l.addHandler(h);
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        while (!stop) l.warning("x");
    });
    // The level is toggled while the other thread reads it on each emit.
    for (int i = 0; i < 1000; ++i) h->setLevel(i % 2 ? lg::ERROR : lg::WARNING);
    stop = true;
    logger.join();
    l.removeHandler(h);
    h->setLevel(lg::CRITICAL);
    size_t before = h->lines.size();
    // Once the logger thread has stopped, CRITICAL filters an error record, so the count must not
    // change.
    l.error("filtered");
    EXPECT_EQ(h->lines.size(), before);
}
