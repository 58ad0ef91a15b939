#include <gtest/gtest.h>
#include <iconv.h>

#include <stdexcept>

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"
#include "zolto/log/commands/parser/parsercore/robotoutput.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"

namespace zolto::log::commands::parser::parsercore {

using namespace viewcore;
namespace {

using testing::DirArchive;
using testing::TempDir;

// Two top-level suites. Suite 1's test t1 has keyword "Open" with three
// messages (one without text) and a nested keyword whose message belongs
// to no section; test t2 has keyword "Close" with one message. Suite 2's
// test t1 (same id attribute as no other) has one message. A nested suite's
// message is reached by no query.
const char* kOutput = R"(<?xml version="1.0" encoding="UTF-8"?>
<robot>
  <suite id="s1" name="S1">
    <test id="s1-t1" name="T1">
      <kw name="Open">
        <msg timestamp="20240501 10:00:00.000" level="INFO">+++ R1: executing command 'show version' +++</msg>
        <msg timestamp="20240501 10:00:01.000" level="INFO">Version 1
Uptime 2</msg>
        <kw name="Inner"><msg timestamp="x" level="DEBUG">nested</msg></kw>
        <msg timestamp="20240501 10:00:02.000" level="WARN"></msg>
      </kw>
    </test>
    <test id="s1-t2" name="T2">
      <kw name="Close"><msg timestamp="20240501 10:00:03.000" level="INFO">bye</msg></kw>
    </test>
    <suite id="s1-s1" name="Nested"><test id="n"><kw name="k"><msg timestamp="n" level="INFO">deep</msg></kw></test></suite>
  </suite>
  <suite id="s2" name="S2">
    <test id="s2-t1" name="T1">
      <kw name="Open"><msg timestamp="20240501 10:00:04.000" level="INFO">second suite</msg></kw>
    </test>
  </suite>
</robot>
)";

// A robot document: testscript 1, testcase 2 (s1-t1), testsection 3 under
// it (keyword Open), testcase 4 (s1-t2).
Value robot_document() {
        List sections{
            Map{{"section_id", "s1"}, {"section_type", "testscript"}, {"parent_id", nullptr}, {"section_name", "S1"}, {"id", "1"}},
            Map{{"section_id", "s1-t1"}, {"section_type", "testcase"}, {"parent_id", "1"}, {"section_name", "T1"}, {"id", "2"}},
            Map{{"section_id", "Open"}, {"section_type", "testsection"}, {"parent_id", "2"}, {"section_name", "Open"}, {"id", "3"}},
            Map{{"section_id", "s1-t2"}, {"section_type", "testcase"}, {"parent_id", "1"}, {"section_name", "T2"}, {"id", "4"}},
            Map{{"section_id", "x"}, {"section_type", "step"}, {"parent_id", "1"}, {"section_name", "x"}, {"id", "5"}},
            // The nested suite s1-s1 as a script of its own: its record 6,
            // its test n (7) and that test's keyword k (8).
            Map{{"section_id", "s1-s1"}, {"section_type", "testscript"}, {"parent_id", nullptr}, {"section_name", "Nested"}, {"id", "6"}},
            Map{{"section_id", "n"}, {"section_type", "testcase"}, {"parent_id", "6"}, {"section_name", "n"}, {"id", "7"}},
            Map{{"section_id", "k"}, {"section_type", "testsection"}, {"parent_id", "7"}, {"section_name", "k"}, {"id", "8"}},
        };
        for (auto& s : sections) {
            s["log_file"] = "";
            s["log_start"] = 0;
            s["log_size"] = 0;
        }
        return Map{{"meta", Map{{"result_format", "robot"}, {"exec_host", ""}}},
                   {"scripts", List{Map{{"meta", Map{{"task_id", "s1"}}}, {"sections", sections}}}},
                   {"summary", Map{}}};
}

// `utf8` in `encoding`, by the platform's converter.
std::string encode(const std::string& utf8, const char* encoding) {
    iconv_t cd = ::iconv_open(encoding, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no converter for ") + encoding);
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* to = out.data();
    size_t to_left = out.size();
    const size_t done = ::iconv(cd, &in, &in_left, &to, &to_left);
    ::iconv(cd, nullptr, nullptr, &to, &to_left);  // the shift back to ASCII, for ISO-2022-JP
    ::iconv_close(cd);
    if (done == static_cast<size_t>(-1)) throw std::runtime_error(std::string("cannot encode in ") + encoding);
    out.resize(out.size() - to_left);
    return out;
}

// A robot run over a directory holding `output` as output.xml (none when
// null).
struct RobotRun {
    explicit RobotRun(const char* output) {
        if (output) tmp.write("output.xml", output);
        parser.set_results(robot_document());
        archive.set_results(&parser);
    }
    Value page(const char* id, std::int64_t offset = 0, std::int64_t limit = -1) {
        return run_until_complete(parser.get_section(id)->get_robot_log_content(offset, limit));
    }
    TempDir tmp;
    DirArchive archive{tmp.path()};
    BaseResultsParser parser{archive};
};

class RobotMessages : public ::testing::Test {
protected:
    void SetUp() override {
        tmp.write("output.xml", kOutput);
        parser.set_results(robot_document());
        archive.set_results(&parser);
    }
    Value page(const char* id, std::int64_t offset, std::int64_t limit) {
        return run_until_complete(parser.get_section(id)->get_robot_log_content(offset, limit));
    }
    static std::vector<std::string> texts(const Value& page) {
        std::vector<std::string> out;
        for (const auto& m : page.at("file_content").as_list()) out.push_back(text_form(m.as_list()[2]));
        return out;
    }
    TempDir tmp;
    DirArchive archive{tmp.path()};
    BaseResultsParser parser{archive};
};

TEST_F(RobotMessages, SelectionByRecordType) {
    using V = std::vector<std::string>;
    struct Case {
        const char* id;
        V want;
    } cases[] = {
        {"1", {"+++ R1: executing command 'show version' +++", "Version 1\nUptime 2", "None", "bye", "second suite"}},
        {"2", {"+++ R1: executing command 'show version' +++", "Version 1\nUptime 2", "None"}},
        {"3", {"+++ R1: executing command 'show version' +++", "Version 1\nUptime 2", "None"}},
        {"4", {"bye"}},
        {"5", {}},
    };
    for (const auto& c : cases) {
        Value p = page(c.id, 0, -1);
        EXPECT_EQ(texts(p), c.want) << c.id;
        EXPECT_EQ(p.at("count"), Value(static_cast<long>(c.want.size())));
    }
    Value first = page("4", 0, -1).at("file_content").as_list()[0];
    EXPECT_EQ(first, Value(List{"20240501 10:00:03.000", "INFO", "bye"}));
    EXPECT_TRUE(page("2", 2, 1).at("file_content").as_list()[0].as_list()[2].is_null());
}

// A suite nested in another (a run of a directory of test files) has
// records of its own; they reach the messages of its tests, and a
// top-level suite's record still takes only its top-level tests'.
TEST_F(RobotMessages, NestedSuites) {
    for (const char* id : {"6", "7", "8"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(texts(page(id, 0, -1)), std::vector<std::string>{"deep"});
    }
    for (const auto& t : texts(page("1", 0, -1))) EXPECT_NE(t, "deep");
}

TEST_F(RobotMessages, Paging) {
    using V = std::vector<std::string>;
    const V all{"+++ R1: executing command 'show version' +++", "Version 1\nUptime 2", "None", "bye", "second suite"};
    struct Case {
        std::int64_t offset, limit;
        V want;
    } cases[] = {
        {0, -1, all},
        {0, 0, {}},
        {2, 10, {all[2], all[3], all[4]}},
        {5, 2, {}},
        {9, -1, {}},
        {-2, -1, {all[3], all[4]}},
        {1, 2, {all[1], all[2]}},
    };
    for (const auto& c : cases) {
        Value p = page("1", c.offset, c.limit);
        EXPECT_EQ(texts(p), c.want) << c.offset << "," << c.limit;
        EXPECT_EQ(p.at("count"), Value(5));
    }
}

TEST_F(RobotMessages, Failures) {
    Value no_type = Map{{"id", "9"}};
    LogSection untyped(archive, no_type, "");
    EXPECT_THROW(run_until_complete(untyped.get_robot_log_content(0, -1)), KeyError);
    Value no_sid = Map{{"id", "9"}, {"section_type", "testcase"}};
    LogSection case_without_id(archive, no_sid, "");
    EXPECT_THROW(run_until_complete(case_without_id.get_robot_log_content(0, -1)), KeyError);

    EXPECT_THROW(RobotRun("<robot><suite><test id='t'><kw><msg>no attributes</msg></kw></test></suite></robot>").page("1"),
                 KeyError);
    EXPECT_THROW(RobotRun("<robot><suite>").page("1"), ValueError);
    EXPECT_THROW(RobotRun(nullptr).page("1"), FileNotFoundError);
}

// A test element without an id: a testscript takes its messages, a
// testcase's comparison fails with the attribute's name.
TEST(RobotMessagesTestWithoutId, OnlyComparisonsNeedTheId) {
    RobotRun run(R"(<robot><suite><test name="T"><kw name="k"><msg timestamp="a" level="INFO">m</msg></kw></test></suite></robot>)");
    Value all = run.page("1");
    EXPECT_EQ(all.at("count"), Value(1));
    try {
        run.page("2");
        FAIL() << "no error";
    } catch (const KeyError& e) {
        EXPECT_EQ(e.key(), "id");
    }
}

// output.xml is read once per archive: every section and later request use
// that one read; a failed read is not kept; another archive reads its own.
TEST(RobotMessagesCache, ReadOncePerArchive) {
    RobotRun run(nullptr);
    EXPECT_THROW(run.page("1"), FileNotFoundError);
    run.tmp.write("output.xml", kOutput);
    ASSERT_EQ(run.page("1").at("count"), Value(5));
    std::filesystem::remove(run.tmp.path() / "output.xml");
    EXPECT_EQ(run.page("1").at("count"), Value(5));
    EXPECT_EQ(run.page("4").at("count"), Value(1));
    auto first = run_until_complete(run.archive.robot_output());
    EXPECT_EQ(run_until_complete(run.archive.robot_output()), first);

    RobotRun other(R"(<robot><suite><test id="x"><kw name="k"><msg timestamp="a" level="I">m</msg></kw></test></suite></robot>)");
    EXPECT_NE(run_until_complete(other.archive.robot_output()), first);
    EXPECT_EQ(other.page("1").at("count"), Value(1));
}

// The outputs kept for section pages are bound together, least recently
// used going first, and what they keep counts in the parse memory bound,
// which takes it back when a parse needs room.
TEST(RobotMessagesCache, KeptOutputsAreBoundTogether) {
    struct Restore {
        std::int64_t cache = settings::DERIVED_CACHE_MEMORY;
        std::int64_t bound = settings::MAX_PARSE_MEMORY;
        ~Restore() {
            settings::DERIVED_CACHE_MEMORY = cache;
            settings::MAX_PARSE_MEMORY = bound;
        }
    } restore;
    RobotRun a(kOutput), b(kOutput), c(kOutput);
    const std::int64_t one = parse_robot_output(kOutput).bytes();
    settings::DERIVED_CACHE_MEMORY = one * 2;  // two outputs, not three
    ParseMemory& memory = ParseMemory::shared();
    const std::int64_t before = memory.used();
    auto first = run_until_complete(a.archive.robot_output());
    EXPECT_EQ(memory.used() - before, one);
    run_until_complete(b.archive.robot_output());
    EXPECT_EQ(run_until_complete(a.archive.robot_output()), first);  // kept, and now the most recent
    run_until_complete(c.archive.robot_output());                  // b goes
    EXPECT_EQ(memory.used() - before, 2 * one);
    EXPECT_EQ(run_until_complete(a.archive.robot_output()), first);
    EXPECT_NE(run_until_complete(b.archive.robot_output()), nullptr);  // read again; c goes
    EXPECT_EQ(memory.used() - before, 2 * one);
    // A parse that needs room takes it from the kept outputs.
    settings::MAX_PARSE_MEMORY = memory.used() + one / 2;
    ASSERT_TRUE(memory.try_take(one));
    EXPECT_EQ(memory.used() - before, 2 * one);
    memory.give_back(one);
    settings::MAX_PARSE_MEMORY = restore.bound;
    EXPECT_NE(run_until_complete(a.archive.robot_output()), first);
}

// output.xml is read by the checked loader: a document that declares
// entities, or is otherwise not well-formed where a lax reader would let
// it pass, is refused, and nothing outside it is read.
TEST_F(RobotMessages, OnlyWellFormedDocumentsAreRead) {
    tmp.write("secret.txt", "SECRET");
    const char* refused[] = {
        R"(<?xml version="1.0"?>
<!DOCTYPE robot [<!ENTITY x SYSTEM "secret.txt">]>
<robot><suite><test id="t"><kw name="k"><msg timestamp="a" level="INFO">&x;</msg></kw></test></suite></robot>)",
        R"(<robot><suite><test id="t" id="u"><kw name="k"><msg timestamp="a" level="INFO">m</msg></kw></test></suite></robot>)",
        R"(<robot><suite><test id="t"><kw name="k"><msg timestamp="a" level="INFO">&bogus;</msg></kw></test></suite></robot>)",
    };
    for (const char* doc : refused) {
        SCOPED_TRACE(doc);
        EXPECT_THROW(RobotRun(doc).page("1"), ValueError);
    }
}

// The same output.xml written in another encoding, which its declaration
// names, gives the same messages.
TEST(RobotMessagesEncoding, DeclaredEncodingsAreConverted) {
    const std::string japanese = "\xE8\xA9\xA6\xE9\xA8\x93\xE3\x82\x92\xE9\x96\x8B\xE5\xA7\x8B";
    const std::string western = "caf\xC3\xA9 \xE2\x82\xAC 5";
    struct Case {
        const char* encoding;
        std::string message;
    } cases[] = {{"Shift_JIS", japanese}, {"EUC-JP", japanese}, {"ISO-2022-JP", japanese}, {"windows-1252", western}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        const std::string utf8 = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                                 "\"?>\n<robot><suite id=\"s1\"><test id=\"s1-t1\"><kw name=\"Open\">"
                                 "<msg timestamp=\"t\" level=\"INFO\">" + c.message + "</msg>"
                                 "</kw></test></suite></robot>\n";
        RobotRun run(nullptr);
        run.tmp.write("output.xml", encode(utf8, c.encoding));
        Value p = run.page("2");
        ASSERT_EQ(p.at("count"), Value(1));
        EXPECT_EQ(p.at("file_content").as_list()[0], Value(List{"t", "INFO", c.message}));
    }
}

// Executions found in robot messages: lines are the messages split at line
// feeds; `logs` joins them with line feeds; a message without text is an
// empty line; read_logs answers from the messages.
TEST_F(RobotMessages, ExecutionsFromMessages) {
    tmp.write("output.xml", R"(<robot><suite><test id="s1-t1"><kw name="Open">
<msg timestamp="a" level="INFO">1: h: 2024-05-01T10:00:00: %A-6-B: %[pid=1]: +++ R1: config +++</msg>
<msg timestamp="b" level="INFO">line one
line two</msg>
<msg timestamp="c" level="INFO"></msg>
<msg timestamp="d" level="INFO">2: h: 2024-05-01T10:00:09: %A-6-B: %[pid=1]: done</msg>
</kw></test></suite></robot>)");
    auto s = parser.get_section("2");
    Executions found = run_until_complete(s->child_execute());
    ASSERT_EQ(found.size(), 1u);
    const LogExecute& e = found[0];
    EXPECT_EQ(e.execute_type, "config");
    EXPECT_EQ(e.start_line, 0);
    EXPECT_EQ(e.end_line, 4);
    EXPECT_EQ(e.stop_time, "10:00:09");
    EXPECT_EQ(e.logs, "1: h: 2024-05-01T10:00:00: %A-6-B: %[pid=1]: +++ R1: config +++\nline one\nline two");
    EXPECT_EQ(e.parent_id, Value("s1-t1"));
    Value logs = run_until_complete(e.read_logs());
    EXPECT_EQ(logs.at("count"), Value(5));
    EXPECT_EQ(logs.at("file_content"),
              Value("1: h: 2024-05-01T10:00:00: %A-6-B: %[pid=1]: +++ R1: config +++\nline one\nline two\n\n"));
}

}  // namespace
}  // namespace zolto::log::commands::parser::parsercore
