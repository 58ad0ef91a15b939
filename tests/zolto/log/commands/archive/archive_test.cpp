#include "zolto/log/commands/archive/archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "facility/logging/logging.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/deeptree.hpp"
#include "tests/support/put_back.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "tests/zolto/log/commands/archive/document_bytes.hpp"
#include "tests/zolto/log/commands/viewcore/loopcache.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/archive/zipextract.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/openfiles.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/parser/parsercore/robotoutput.hpp"
#include "zolto/log/commands/parser/registry/registry.hpp"
#include "zolto/log/commands/parser/xmltools/xmltools.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::archive {

using namespace viewcore;
namespace asio = boost::asio;
namespace {

namespace fs = std::filesystem;
namespace logging = facility::logging;
using parser::FILE2PARSER;
using parser::ParserClass;
using parser::parsercore::RunArchive;
using tests::support::damage;
using tests::support::PutBack;
using tests::support::read_file;
using tests::support::TempDir;
using tests::support::tree;
using tests::support::write_file;
using tests::support::ZipBuilder;

using tests::support::aborted;
using tests::support::run;
using test::document_bytes;

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The paths of the run's top folder as listed.
std::vector<std::string> listed(Archive& archive) {
    std::vector<std::string> out;
    for (const Value& e : run(archive.listdir())) out.emplace_back(e.at("item_path").as_string());
    return out;
}

const std::string kDoc = R"({"meta": {"exec_host": "h1", "job": "one"}, "scripts": [], "summary": {"passed": 1}})";

// A results parser that reads one JSON document from the working directory
// and notes whether the ".parsing" flag was there meanwhile.
class StandInParser : public BaseResultsParser {
public:
    StandInParser(RunArchive& archive, const Map& options, std::string file)
        : BaseResultsParser(archive, options), file_(std::move(file)) {}
    void build_results() override {
        saw_parsing_flag = present(archive().dir() / ".parsing");
        results() = parse_json(read_file_or_throw(archive().dir() / file_));
        if (after_read) after_read(*this);
    }
    static inline std::atomic<bool> saw_parsing_flag = false;
    // Run by every parse once it has read its document, while it still runs
    // (on its worker, the loop going on meanwhile).
    static inline std::function<void(BaseResultsParser&)> after_read;

private:
    static std::string read_file_or_throw(const fs::path& p) {
        if (!present(p)) throw FileNotFoundError(p.string());
        return read_file(p);
    }
    std::string file_;
};

ParserClass stand_in(std::string class_name, std::string reads) {
    return {std::move(class_name), [reads](RunArchive& a, const Map& o) -> std::unique_ptr<BaseResultsParser> {
                return std::make_unique<StandInParser>(a, o, reads);
            }};
}

// Replaces the registry for one test.
class RegistryGuard {
public:
    explicit RegistryGuard(parser::ParserRegistry rows) : saved_(std::move(FILE2PARSER)) { FILE2PARSER = std::move(rows); }
    ~RegistryGuard() { FILE2PARSER = std::move(saved_); }

private:
    parser::ParserRegistry saved_;
};

// Collects the archive logger's records.
using Capture = tests::support::CaptureHandler;

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(zips);
        fs::create_directories(unzip);
        log.setLevel(logging::DEBUG);
        log.setPropagate(false);
        log.addHandler(capture);
    }
    void TearDown() override {
        log.removeHandler(capture);
        log.setLevel(logging::NOTSET);
        log.setPropagate(true);
        settings::MAX_EXTRACTED_SIZE = saved_max;
        settings::MAX_PARSE_MEMORY = saved_bound;
    }
    // A parse memory bound, kept to the end of the test, with room for the
    // archive's run and not for its document's text beside it: the
    // document is written to a file. Returns that text.
    std::string no_room_for_the_text(Archive& archive) {
        EXPECT_NE(archive.results(), nullptr);
        if (!archive.results()) return {};
        std::string whole = to_json(archive.results()->results());
        settings::MAX_PARSE_MEMORY = archive.results()->held_bytes() + static_cast<std::int64_t>(whole.size()) / 2;
        return whole;
    }

    TempDir scratch;
    fs::path zips = scratch.path() / "zips";
    fs::path unzip = scratch.path() / "u";
    logging::Logger& log = logging::getLogger("zolto.log.commands.archive");
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    std::int64_t saved_max = settings::MAX_EXTRACTED_SIZE;
    std::int64_t saved_bound = settings::MAX_PARSE_MEMORY;
};

// ---------------------------------------------------------------- extraction safety

TEST_F(ArchiveTest, CraftedMemberNamesStayInsideTheWorkingDirectory) {
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip)
        .file("../../evil", "evil")
        .file("/abs/x", "abs")
        .symlink("link", "/etc/passwd")
        .dir("d/")
        .file("sub/./file", "sub")
        .file("a/../b", "b")
        .close();
    Archive archive(zip, unzip);
    run(archive.extract_archive());
    EXPECT_TRUE(archive._uncompressed());
    EXPECT_EQ(tree(scratch.path()), (std::vector<std::string>{"u", "u/run", "u/run/.zipstamp", "u/run/a", "u/run/a/b",
                                                              "u/run/abs", "u/run/abs/x", "u/run/d", "u/run/evil",
                                                              "u/run/link", "u/run/sub", "u/run/sub/file", "zips",
                                                              "zips/run.zip"}));
    EXPECT_EQ(read_file(unzip / "run" / "evil"), "evil");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(unzip / "run" / "link")));
    EXPECT_EQ(read_file(unzip / "run" / "link"), "/etc/passwd");
    EXPECT_TRUE(fs::is_directory(unzip / "run" / "d"));
    EXPECT_TRUE(capture->has("extract all run.zip"));
}

TEST_F(ArchiveTest, LinkMemberCannotRedirectLaterMembers) {
    fs::path outside = scratch.path() / "outside";
    fs::create_directory(outside);
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).symlink("s", outside.string()).file("s/evil", "evil").close();
    Archive archive(zip, unzip);
    // The link is a file holding its text, so the member below it is left out.
    run(archive.extract_archive());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(unzip / "run" / "s")));
    EXPECT_TRUE(capture->has("Member 's/evil' of " + zip.string() + " left out: 's' is a file of the archive, not a folder"));
}

TEST_F(ArchiveTest, BrokenArchivesFailCleanly) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        std::function<void(Archive&)> expect_throw;
    };
    settings::MAX_EXTRACTED_SIZE = 4096;
    const Case cases[] = {
        {"damaged member",
         [](const fs::path& z) {
             ZipBuilder(z).file("ok.txt", "fine").file("bad.txt", "DAMAGED-MEMBER-CONTENT", false).close();
             damage(z, "DAMAGED-MEMBER-CONTENT");
         },
         [](Archive& a) { EXPECT_THROW(run(a.extract_archive()), BadZipFile); }},
        {"oversized member",
         [](const fs::path& z) { ZipBuilder(z).file("big.txt", std::string(5000, 'x')).close(); },
         [](Archive& a) { EXPECT_THROW(run(a.extract_archive()), BadZipFile); }},
        {"members over the bound together",
         [](const fs::path& z) {
             ZipBuilder(z).file("a.txt", std::string(3000, 'a')).file("b.txt", std::string(3000, 'b')).close();
         },
         [](Archive& a) { EXPECT_THROW(run(a.extract_archive()), BadZipFile); }},
        {"not a zip", [](const fs::path& z) { write_file(z, "plain text, no zip"); },
         [](Archive& a) { EXPECT_THROW(run(a.extract_archive()), BadZipFile); }},
        {"missing zip", [](const fs::path&) {},
         [](Archive& a) { EXPECT_THROW(run(a.listdir()), FileNotFoundError); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        fs::path zip = work / "run.zip";
        c.make(zip);
        Archive archive(zip);
        c.expect_throw(archive);
        EXPECT_FALSE(archive._uncompressed());
        // No flag, no half-written member, no oversized file left behind.
        for (const std::string& left : tree(archive.dir())) {
            EXPECT_TRUE(left == "ok.txt") << left;
        }
    }
}

TEST_F(ArchiveTest, MissingZipCanBeExtractedOnceItAppears) {
    fs::path zip = zips / "late.zip";
    Archive archive(zip);
    EXPECT_THROW(run(archive.listdir()), FileNotFoundError);
    EXPECT_FALSE(present(archive.dir() / ".archives"));
    ZipBuilder(zip).file("f.txt", "f").close();
    List entries = run(archive.listdir());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("item_path"), Value("f.txt"));
}

TEST_F(ArchiveTest, SecondExtractionOnlyTouchesTheFlag) {
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("f.txt", "f").close();
    Archive archive(zip);
    run(archive.extract_archive());
    capture->clear();
    fs::remove(archive.dir() / "f.txt");
    run(archive.extract_archive());
    EXPECT_FALSE(present(archive.dir() / "f.txt"));
    EXPECT_TRUE(capture->records.empty());
    EXPECT_FALSE(present(archive.dir() / ".archives"));
}

TEST_F(ArchiveTest, RefusedNamesStartNoExtraction) {
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("f.txt", "f").close();
    Archive archive(zip);
    EXPECT_THROW(run(archive.read_file("../f.txt")), ValueError);
    EXPECT_THROW(run(archive.listdir("/etc")), ValueError);
    EXPECT_FALSE(archive._uncompressed());
    EXPECT_TRUE(capture->records.empty());
}

// ---------------------------------------------------------------- flag files

// Runs `op` on a loop next to a watcher that looks for the flag once the
// operation has started; optionally cancels the operation then.
struct FlagWatch {
    bool flag_seen = false;
    std::exception_ptr outcome;
    bool finished = false;
};

template <class T>
FlagWatch watch_flag(asio::awaitable<T> op, fs::path flag, bool cancel) {
    asio::io_context ctx;
    FlagWatch w;
    asio::cancellation_signal signal;
    auto done = [&](std::exception_ptr e, auto&&...) {
        w.outcome = e;
        w.finished = true;
    };
    asio::co_spawn(ctx, std::move(op), asio::bind_cancellation_slot(signal.slot(), std::move(done)));
    // The operation may first wait on the worker pool before it makes the
    // flag, so poll until the flag shows or the operation ends.
    auto watcher = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(ctx);
        while (!w.finished && !(w.flag_seen = present(flag))) {
            timer.expires_after(std::chrono::microseconds(200));
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (cancel && !w.finished) signal.emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(ctx, watcher, asio::detached);
    ctx.run();
    return w;
}

TEST_F(ArchiveTest, ExtractionFlagLivesExactlyAsLongAsTheOperation) {
    fs::path good = zips / "good.zip";
    ZipBuilder b(good);
    for (int i = 0; i < 50; ++i) b.file("m" + std::to_string(i), std::string(100000, static_cast<char>('a' + i % 26)));
    b.close();
    fs::path bad = zips / "bad.zip";
    ZipBuilder(bad).file("bad.txt", "DAMAGED-MEMBER-CONTENT", false).close();
    damage(bad, "DAMAGED-MEMBER-CONTENT");

    struct Case {
        std::string what;
        fs::path zip;
        bool cancel;
        bool fails;
    };
    for (const Case& c : {Case{"success", good, false, false}, Case{"failure", bad, false, true},
                          Case{"cancellation", good, true, true}}) {
        SCOPED_TRACE(c.what);
        Archive archive(c.zip);
        fs::path flag = archive.dir() / ".archives";
        FlagWatch w = watch_flag(archive.extract_archive(), flag, c.cancel);
        EXPECT_TRUE(w.finished);
        EXPECT_TRUE(w.flag_seen);
        EXPECT_EQ(w.outcome != nullptr, c.fails);
        EXPECT_FALSE(present(flag));
    }
}

TEST_F(ArchiveTest, ParsingFlagIsPresentWhileParsersRunAndGoneAfter) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).close();
    Archive archive(zip);
    StandInParser::saw_parsing_flag = false;
    run(archive.parse_archive());
    EXPECT_TRUE(StandInParser::saw_parsing_flag);
    EXPECT_FALSE(present(archive.dir() / ".parsing"));

    fs::path empty = zips / "empty.zip";
    ZipBuilder(empty).file("other.txt", "x").close();
    Archive failing(empty);
    EXPECT_THROW(run(failing.parse_archive()), Error);
    EXPECT_FALSE(present(failing.dir() / ".parsing"));
}

// What a parse leaves standing: a success, and a failure of the run itself
// (no parser takes it, a bad zip), stand until their files change, so the
// index lists them without parsing again; a cancelled parse and a missing
// zip leave nothing, and are parsed again when next listed.
TEST_F(ArchiveTest, ParseOutcomeStandsForSuccessesAndTheRunsOwnFailures) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    ZipBuilder(zips / "good.zip").file("first.json", kDoc).close();
    ZipBuilder(zips / "none.zip").file("other.txt", "x").close();
    std::ofstream(zips / "bad.zip") << "not a zip";
    struct Case {
        const char* zip;
        bool cancel;
        bool stands, failed;
    } cases[] = {
        {"good", false, true, false}, {"none", false, true, true},  {"bad", false, true, true},
        {"missing", false, false, false}, {"good", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zip) + (c.cancel ? ", cancelled" : ""));
        Archive archive(zips / (std::string(c.zip) + ".zip"));
        FlagWatch w = watch_flag(archive.parse_archive(), archive.dir() / ".parsing", c.cancel);
        ASSERT_TRUE(w.finished);
        if (c.cancel) {
            try {
                std::rethrow_exception(w.outcome);
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
            } catch (...) {
                ADD_FAILURE() << "not cancelled";
            }
        }
        EXPECT_EQ(archive.last_outcome() != 0, c.stands);
        EXPECT_EQ(archive.outcome_failed(), c.failed);
        EXPECT_EQ(archive.outcome_token(), archive.last_outcome());
        EXPECT_EQ(archive.parse_token() != 0, c.stands && !c.failed);
    }
}

TEST_F(ArchiveTest, OverlappingExtractionsShareOneRun) {
    fs::path zip = zips / "run.zip";
    ZipBuilder b(zip);
    for (int i = 0; i < 40; ++i) b.file("dir" + std::to_string(i % 4) + "/m" + std::to_string(i), std::string(50000, 'z'));
    b.close();
    Archive archive(zip);
    asio::io_context ctx;
    int done = 0;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(ctx, archive.read_lines((archive.dir() / "dir1" / "m1").string(), 0, 1),
                       [&](std::exception_ptr e, Value page) {
                           EXPECT_FALSE(e);
                           EXPECT_EQ(page.at("count"), Value(1));
                           ++done;
                       });
    ctx.run();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(std::count_if(capture->records.begin(), capture->records.end(),
                            [](const auto& l) { return l.message == "extract all run.zip"; }),
              1);
    EXPECT_EQ(tree(archive.dir()).size(), 44u);
}

// ---------------------------------------------------------------- parser registry

TEST_F(ArchiveTest, FirstParserFailsAndTheSecondWins) {
    RegistryGuard reg({{"first.json", stand_in("First", "missing-input.json")},
                       {"second.json", stand_in("Second", "second.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", "{}").file("second.json", kDoc).file("log.txt", "x").close();
    Archive archive(zip);
    run(archive.parse_archive());
    ASSERT_NE(archive.results(), nullptr);
    EXPECT_EQ(archive._result_parser(), "Second");
    EXPECT_EQ(archive.results()->get_overview().at("job"), Value("one"));
    EXPECT_TRUE(capture->has("unzip to cached_directory: " + archive.dir().string()));
    ASSERT_TRUE(capture->has("Exception encountered when parsing file: first.json"));
    for (const auto& l : capture->records)
        if (l.message.starts_with("Exception encountered")) {
            EXPECT_TRUE(l.has_exception);
        }
    // The member extracted for the first parser stays; nothing else was extracted.
    EXPECT_EQ(tree(archive.dir()), (std::vector<std::string>{"first.json", "second.json"}));
    EXPECT_FALSE(archive._uncompressed());
}

TEST_F(ArchiveTest, NoParserSucceeds) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    struct Case {
        std::string what;
        std::function<void(ZipBuilder&)> members;
        Map kwargs;
        int parse_failures;
        std::string detail;  // its start: why, for the index's log line
    };
    const std::string none = "it holds none of the files the parsers read (first.json)";
    const Case cases[] = {
        {"no registered member", [](ZipBuilder& b) { b.file("other.json", kDoc); }, {}, 0, none},
        {"registered name only below the top", [](ZipBuilder& b) { b.file("sub/first.json", kDoc); }, {}, 0, none},
        {"malformed input", [](ZipBuilder& b) { b.file("first.json", "{not json"); }, {}, 1, "first.json: invalid JSON"},
        {"unknown option", [](ZipBuilder& b) { b.file("first.json", kDoc); }, Map{{"colour", "red"}}, 1, "first.json: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture->clear();
        TempDir work;
        fs::path zip = work / "run.zip";
        ZipBuilder b(zip);
        c.members(b);
        b.close();
        Archive archive(zip);
        try {
            run(archive.parse_archive(false, c.kwargs));
            ADD_FAILURE() << "parsed";
        } catch (const ParseError& e) {
            EXPECT_EQ(std::string(e.what()), "Result " + zip.string() + " could not be parsed");
            EXPECT_TRUE(e.detail().starts_with(c.detail)) << e.detail();
        }
        EXPECT_EQ(archive.results(), nullptr);
        EXPECT_EQ(std::count_if(capture->records.begin(), capture->records.end(),
                                [](const auto& l) { return l.message == "Exception encountered when parsing file: first.json"; }),
                  c.parse_failures);
    }
}

// With the registry as shipped: the logs-only placeholder stands for a run
// that left only logs, never for a results file that failed to parse.
TEST_F(ArchiveTest, AResultsFileThatFailsIsNeverAnEmptyRun) {
    const std::string log = "2024-01-31 08:15:02,250: %INFO: started\n";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
        const char* parser;  // null: the archive is errored
    } cases[] = {
        {"logs only", {{"TaskLog.Task-1", log}}, "RawParser"},
        {"a robot output the reader cannot read",
         {{"output.xml", "<robot generator='Robot 7.0' schemaversion='5'><suite id='s1' name='S'>"
                         "<test id='s1-t1' name='T'><status status='PASS' start='2024-01-31T08:15:03' "
                         "elapsed='1.0'/></test><status status='PASS' start='2024-01-31T08:15:02' elapsed='2.0'/>"
                         "</suite><statistics><total/></statistics></robot>"},
          {"TaskLog.Task-1", log}},
         nullptr},
        {"a malformed xunit file", {{"xunit.xml", "<testsuite><testcase name='t'>"}, {"TaskLog.Task-1", log}}, nullptr},
        {"xunit with an undefined entity",
         {{"xunit.xml", "<testsuite name='S'><testcase name='t&foo;' classname='C'/></testsuite>"},
          {"TaskLog.Task-1", log}},
         nullptr},
        {"broken YAML", {{"results.yaml", "meta: [unclosed\n"}, {"TaskLog.Task-1", log}}, nullptr},
        {"a good xunit file",
         {{"xunit.xml", "<testsuite name='S'><testcase name='t' classname='C'/></testsuite>"}, {"TaskLog.Task-1", log}},
         "XunitParser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool extracted : {false, true}) {
            SCOPED_TRACE(extracted ? "extracted before" : "read from the zip");
            TempDir work;
            fs::path zip = work / "run.zip";
            ZipBuilder b(zip);
            for (const auto& [name, content] : c.members) b.file(name, content);
            b.close();
            fs::create_directories(work / "u");
            if (extracted)
                for (const auto& [name, content] : c.members) write_file(work / "u" / "run" / name, content);
            Archive archive(zip, work / "u");
            if (c.parser) {
                run(archive.parse_archive());
                EXPECT_EQ(archive._result_parser(), c.parser);
            } else {
                EXPECT_THROW(run(archive.parse_archive()), Error);
                EXPECT_EQ(archive.results(), nullptr);
            }
        }
    }
}

// An XML results file whose load would pass the parse memory bound
// leaves the archive errored, and the log says why.
TEST_F(ArchiveTest, AnXmlFileOverTheMemoryLimitIsErroredWithItsReason) {
    std::string dense = "<testsuite name='S'>";
    for (int i = 0; i < 20000; ++i) dense += "<a/>";
    dense += "<testcase name='t' classname='C'/></testsuite>";
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("xunit.xml", dense).file("TaskLog.Task-1", "log\n").close();
    const std::int64_t saved = settings::MAX_PARSE_MEMORY;
    settings::MAX_PARSE_MEMORY = 256 << 10;
    Archive archive(zip);
    EXPECT_THROW(run(archive.parse_archive()), Error);
    settings::MAX_PARSE_MEMORY = saved;
    EXPECT_EQ(archive.results(), nullptr);
    // The reason is a warning: no fault of the file, the server's bound.
    EXPECT_TRUE(std::any_of(capture->records.begin(), capture->records.end(), [&zip](const auto& r) {
        return r.level == logging::WARNING && r.message.starts_with(zip.string() + ": ") &&
               r.message.find("xunit.xml takes more memory than the parse memory bound of 256.0 KiB (262144 "
                              "bytes): it was seen to use ") != std::string::npos &&
               r.message.find("--max-parse-memory raises the bound") !=
                   std::string::npos;
    })) << ::testing::PrintToString(capture->messages);
    // Within the limit the same archive reads.
    Archive again(zip);
    run(again.parse_archive());
    EXPECT_EQ(again._result_parser(), "XunitParser");
}

TEST_F(ArchiveTest, OptionsReachTheParser) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).close();
    Archive archive(zip);
    run(archive.parse_archive(false, Map{{"result_id", "LOG0000007"}, {"branch", "main"}}));
    EXPECT_EQ(archive.results()->result_id, "LOG0000007");
    EXPECT_EQ(archive.results()->uuid, "LOG0000007");
    EXPECT_EQ(archive.results()->branch, "main");
}

TEST_F(ArchiveTest, ExtractedDirectoryIsReadWithoutTheZipMembers) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")},
                       {"second.json", stand_in("Second", "second.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).file("x", "x").close();
    // A kept directory that already holds as many visible entries as the
    // zip has members, one of them a result the zip lacks.
    write_file(unzip / "run" / "second.json", R"({"meta": {"job": "from-dir"}, "scripts": [], "summary": {}})");
    write_file(unzip / "run" / "y", "");
    Archive archive(zip, unzip);
    run(archive.parse_archive());
    EXPECT_EQ(archive._result_parser(), "Second");
    EXPECT_EQ(archive.results()->get_overview().at("job"), Value("from-dir"));
    EXPECT_FALSE(present(unzip / "run" / "first.json"));
}

TEST_F(ArchiveTest, PresentMemberIsNotExtractedAgain) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).file("x", "x").file("y", "y").close();
    write_file(unzip / "run" / "first.json", R"({"meta": {"job": "kept"}, "scripts": [], "summary": {}})");
    Archive archive(zip, unzip);
    run(archive.parse_archive());
    EXPECT_EQ(archive.results()->get_overview().at("job"), Value("kept"));
}

// ---------------------------------------------------------------- cache and stamp

TEST_F(ArchiveTest, CacheIsWrittenOnRequestAndServesWithoutTheZip) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    const std::string doc = R"({"meta": {"exec_host": "h1", "job": "caf\u00e9 \ud83d\ude00"}, "scripts": [)"
                            R"({"meta": {}, "sections": [{"id": "1", "log_file": "t.log", "log_start": 0, "log_size": 3}]}],)"
                            R"( "summary": {"passed": 1}})";
    ZipBuilder(zip).file("first.json", doc).file("t.log", "abc").close();
    {
        Archive archive(zip, unzip);
        run(archive.parse_archive(true));
    }
    fs::path cache = unzip / "run" / settings::CACHED_RESULT_FILE;
    std::string cached = read_file(cache);
    EXPECT_TRUE(std::all_of(cached.begin(), cached.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(cached.find(R"(caf\u00e9 \ud83d\ude00)"), std::string::npos);
    EXPECT_EQ(parse_json(cached).at("meta").at("job"), Value("caf\xC3\xA9 \xF0\x9F\x98\x80"));

    fs::remove(zip);
    FILE2PARSER.clear();  // the cache needs no parser
    Archive again(zip, unzip);
    capture->clear();
    run(again.parse_archive());
    ASSERT_NE(again.results(), nullptr);
    EXPECT_EQ(again._result_parser(), "BaseResultsParser");
    EXPECT_EQ(again.results()->get_overview().at("job"), Value("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_NE(again.results()->get_section("1"), nullptr);
    EXPECT_EQ(again.results()->result_id, "");
    EXPECT_TRUE(capture->has("Load cached json results from: " + cache.string()));
    EXPECT_FALSE(capture->has("unzip to cached_directory: " + again.dir().string()));

    // Later calls keep the holder while the cache file is the same file,
    // and read a cache that was replaced since.
    BaseResultsParser* holder = again.results();
    run(again.parse_archive());
    EXPECT_EQ(again.results(), holder);
    write_file(cache, R"({"meta": {"job": "rewritten"}, "scripts": [], "summary": {}})");
    run(again.parse_archive());
    EXPECT_EQ(again.results()->get_overview().at("job"), Value("rewritten"));
}

// A results document whose scripts are far bigger than the rest, as a
// long run's are; each task log line names the document's `tag`.
std::string big_document(const std::string& tag) {
    std::string scripts;
    for (int t = 0; t < 4; ++t) {
        if (t) scripts += ", ";
        scripts += R"({"meta": {"task_id": "task)" + std::to_string(t) + R"("}, "sections": [)";
        for (int i = 0; i < 300; ++i) {
            const std::string id = std::to_string(t * 300 + i + 1);
            if (i) scripts += ", ";
            scripts += R"({"id": ")" + id + R"(", "section_id": "sec)" + id + R"(", "log_file": "t.log", )" +
                       R"("log_start": 0, "log_size": 3, "note": ")" + tag + R"( café"})";
        }
        scripts += "]}";
    }
    return R"({"meta": {"exec_host": "h1", "job": ")" + tag + R"("}, "scripts": [)" + scripts +
           R"(], "summary": {"passed": 1200}})";
}

// A big cache is checked whole by the first parse, which decodes only what
// the index's list entry needs; the rest answers, on first need, exactly as
// the cache decoded at once, even when the file was replaced meanwhile
// (the text the first parse checked is the one decoded).
TEST_F(ArchiveTest, BigCacheIsDecodedOnFirstNeed) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", big_document("one")).file("t.log", "abc").close();
    {
        Archive archive(zip, unzip);
        run(archive.parse_archive(true));
    }
    const fs::path cache = unzip / "run" / settings::CACHED_RESULT_FILE;
    const std::string cached = read_file(cache);
    parser::parsercore::testing::DirArchive plain(unzip / "run");
    BaseResultsParser eager(plain);
    eager.set_results(parse_json(cached));
    eager.parse();

    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "cache replaced before the first need" : "cache as it was");
        Archive archive(zip, unzip);
        capture->clear();
        run(archive.parse_archive());
        EXPECT_EQ(archive._result_parser(), "BaseResultsParser");
        EXPECT_TRUE(capture->has("Load cached json results from: " + cache.string()));
        std::shared_ptr<BaseResultsParser> holder = archive.shared_results();
        ASSERT_NE(holder, nullptr);
        EXPECT_FALSE(holder->fully_decoded());
        EXPECT_EQ(to_json(holder->get_overview()), to_json(eager.get_overview()));
        if (replaced) write_file(cache, big_document("two"));
        run(holder->complete());
        EXPECT_TRUE(holder->fully_decoded());
        EXPECT_EQ(to_json(holder->results()), to_json(eager.results()));
        ASSERT_EQ(holder->sections_dict().size(), 1200u);
        for (const char* id : {"1", "600", "1200"}) {
            SCOPED_TRACE(id);
            auto section = holder->get_section(id);
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(section->record_json(), eager.get_section(id)->record_json());
            EXPECT_EQ(run(section->read_logs()).at("file_content"), Value("abc"));
        }
        // The next call sees the replaced file and reads it.
        run(archive.parse_archive());
        EXPECT_EQ(archive.results() == holder.get(), !replaced);
        EXPECT_EQ(archive.results()->get_overview().at("job"), Value(replaced ? "two" : "one"));
        if (replaced) {
            EXPECT_EQ(archive.results()->get_section("5")->at("note"), Value("two caf\xC3\xA9"));
        }
        write_file(cache, cached);
    }
}

// A document whose whole text does not fit beside its run is no failure:
// it is sent from a file that holds it, never more than a slice of it in
// memory. A cache read whole or written is that file as it stands; without
// one, the server writes a file of its own from the run. Either way the
// bytes are the document's, and nothing but the run stays counted.
TEST_F(ArchiveTest, ADocumentThatDoesNotFitWholeIsSentFromAFile) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", big_document("one")).file("t.log", "abc").close();
    {
        Archive archive(zip, unzip);
        run(archive.parse_archive(true));
    }
    const fs::path cache = unzip / "run" / settings::CACHED_RESULT_FILE;
    const auto cache_size = static_cast<std::int64_t>(fs::file_size(cache));
    const std::string cache_bytes = read_file(cache);
    const PutBack restore(settings::MAX_PARSE_MEMORY);
    const std::int64_t saved = restore.was();
    struct Case {
        const char* what;
        bool from_cache;
    } cases[] = {{"its cache", true}, {"a file of the server's own", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture->clear();
        std::optional<Archive> archive;
        if (c.from_cache)
            archive.emplace(zip, unzip);
        else
            archive.emplace(zip);
        run(archive->parse_archive());
        ASSERT_NE(archive->results(), nullptr);
        // Room for the run, not for its document's text beside it.
        settings::MAX_PARSE_MEMORY = cache_size / 2 + archive->results()->held_bytes();
        const std::int64_t before = ParseMemory::shared().used();
        Document sent = run(archive->document());
        ASSERT_TRUE(sent.file);
        EXPECT_FALSE(sent.text);
        const std::string bytes = document_bytes(sent);
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), sent.size);
        if (c.from_cache) {
            EXPECT_EQ(bytes, cache_bytes);
            // Sent as it stands: not decoded for it.
            EXPECT_FALSE(archive->results()->fully_decoded());
        } else {
            EXPECT_EQ(bytes, to_json(archive->results()->results()));
            EXPECT_EQ(DocumentFiles::shared().count(), 1u);
        }
        EXPECT_EQ(ParseMemory::shared().used(), before);
        EXPECT_FALSE(std::any_of(capture->records.begin(), capture->records.end(),
                                 [](const auto& r) { return r.level >= logging::WARNING; }))
            << ::testing::PrintToString(capture->messages);
        // Asked again: the same file, nothing parsed or written.
        const std::uint64_t parses = archive->parses_started();
        Document again = run(archive->document());
        ASSERT_TRUE(again.file);
        EXPECT_EQ(again.file->path(), sent.file->path());
        EXPECT_EQ(archive->parses_started(), parses);
        sent = {};
        again = {};
        // Under a bound with room for both, the file still stands for the
        // run: it answers, with nothing made in memory.
        settings::MAX_PARSE_MEMORY = saved;
        if (!c.from_cache) {
            const Document later = run(archive->document());
            EXPECT_TRUE(later.file);
            EXPECT_EQ(parse_json(document_bytes(later)).at("meta").at("job"), Value("one"));
        }
        archive.reset();
        EXPECT_EQ(ParseMemory::shared().used(), 0);
        EXPECT_EQ(DocumentFiles::shared().count(), 0u);
    }
}

// A run that fits the bound gets its cache whatever its text's size: the
// cache is written a slice at a time beside the run (before, its text and
// an ASCII copy of it were asked for beside the run, and a big run's cache
// was never written: "its cache is not written").
TEST_F(ArchiveTest, EveryRunThatFitsTheBoundGetsItsCache) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", big_document("one")).close();
    std::int64_t run_bytes = 0;
    std::string text;
    {
        Archive archive(zip);
        run(archive.parse_archive());
        run_bytes = archive.results()->held_bytes();
        text = to_json(archive.results()->results());
    }
    const PutBack restore(settings::MAX_PARSE_MEMORY);
    settings::MAX_PARSE_MEMORY = run_bytes + static_cast<std::int64_t>(text.size()) / 2;
    Archive archive(zip, unzip);
    run(archive.parse_archive(true));
    const fs::path cache = unzip / "run" / settings::CACHED_RESULT_FILE;
    ASSERT_TRUE(fs::exists(cache)) << ::testing::PrintToString(capture->messages);
    EXPECT_TRUE(parse_json(read_file(cache)) == parse_json(text));
}

// A document file that cannot be written whole (a full disk, here the
// process's file size limit) leaves nothing behind: the ask gets the run
// to be sent as it is made, and the next ask writes the file anew, never
// reusing a part.
TEST_F(ArchiveTest, ADocumentFileThatCannotBeWrittenLeavesNothingAndTheRunIsSent) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", big_document("one")).close();
    Archive archive(zip);
    run(archive.parse_archive());
    const std::string whole = no_room_for_the_text(archive);
    struct Restore {
        rlimit size{};
        void (*signal)(int) = nullptr;
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &size);
            std::signal(SIGXFSZ, signal);
        }
    } restore;
    ::getrlimit(RLIMIT_FSIZE, &restore.size);
    // At its default, which ends the process: a write past the limit must fail, not kill.
    restore.signal = std::signal(SIGXFSZ, SIG_DFL);
    const fs::path folder = DocumentFiles::shared().new_path().parent_path();
    rlimit small = restore.size;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Document sent = run(archive.document());
    ::setrlimit(RLIMIT_FSIZE, &restore.size);
    EXPECT_FALSE(sent.file);
    ASSERT_TRUE(sent.run);
    EXPECT_TRUE(document_bytes(sent) == whole);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(DocumentFiles::shared().count(), 0u);
    EXPECT_TRUE(std::any_of(capture->messages.begin(), capture->messages.end(), [](const std::string& m) {
        return m.find("could not be written to a file") != std::string::npos;
    })) << ::testing::PrintToString(capture->messages);

    Document again = run(archive.document());
    ASSERT_TRUE(again.file);
    EXPECT_TRUE(document_bytes(again) == whole);
}

// A cut file is never sent: a cache cut short at its own name is no
// document (the run is parsed and its cache written whole again), and the
// temporary file a killed writer left is never taken for the cache, even
// whole and beside a cache in place or cut.
TEST_F(ArchiveTest, ACutFileIsNeverSent) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", big_document("one")).close();
    {
        Archive archive(zip, unzip);
        run(archive.parse_archive(true));
    }
    const fs::path cache = unzip / "run" / settings::CACHED_RESULT_FILE;
    const std::string whole = read_file(cache);
    // Killed after its last byte, before its rename: a whole document, of another run.
    const fs::path left = unzip / "run" / ("." + settings::CACHED_RESULT_FILE + ".tmp-Ab12Cd");
    const std::string stale = big_document("stale");
    struct Case {
        const char* what;
        std::function<void()> cut;
    } cases[] = {
        {"the cache cut short", [&] { write_file(cache, whole.substr(0, whole.size() / 2)); }},
        {"a killed writer's temporary file beside the cache", [&] { write_file(left, stale); }},
        {"a killed writer's temporary file beside the cache cut short",
         [&] {
             write_file(left, stale);
             write_file(cache, whole.substr(0, whole.size() / 2));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.cut();
        Archive archive(zip, unzip);
        Document sent = run(archive.document(true));
        ASSERT_TRUE(sent.file);
        const std::string bytes = document_bytes(sent);
        EXPECT_TRUE(parse_json(bytes) == parse_json(whole));
        EXPECT_TRUE(read_file(cache) == bytes);
    }
}

// Writes `from`'s bytes over `zip` in place (the same inode) and gives it
// back its modification time; returns once its change time shows the
// rewrite (it moves with the clock's next tick).
void rewrite_in_place(const fs::path& zip, const fs::path& from) {
    struct stat before{}, after{};
    ASSERT_EQ(::stat(zip.c_str(), &before), 0);
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << read_file(from);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    do {
        ASSERT_EQ(::utimensat(AT_FDCWD, zip.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(zip.c_str(), &after), 0);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A zip rewritten in place with its inode, its size and (given back) its
// modification time kept is another zip all the same: its run, listing and
// document are the new ones, in the same process and after a restart over
// a kept cache (before, the old run's stayed). A stamp written before
// change times were recorded still names its zip: its cache is served.
TEST_F(ArchiveTest, AZipRewrittenInPlaceIsSeenAsChanged) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip", other = zips / "other.zip";
    auto make = [](const fs::path& at, const std::string& job, const std::string& log) {
        ZipBuilder(at)
            .file("first.json", R"({"meta": {"job": ")" + job + R"("}, "scripts": [], "summary": {}})", false)
            .file(log, "l", false)
            .close();
    };
    auto names = [](Archive& archive) {
        std::vector<std::string> logs;
        for (const std::string& name : listed(archive))
            if (name.ends_with(".log")) logs.push_back(name);
        return logs;
    };
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept cache, restarted" : "temporary directory");
        make(zip, "old", "a.log");
        make(other, "new", "b.log");
        std::optional<Archive> archive;
        if (kept)
            archive.emplace(zip, unzip);
        else
            archive.emplace(zip);
        run(archive->parse_archive(kept));
        EXPECT_EQ(archive->results()->get_overview().at("job"), Value("old"));
        rewrite_in_place(zip, other);
        if (kept) {
            archive.reset();
            archive.emplace(zip, unzip);
        }
        run(archive->parse_archive(kept));
        EXPECT_EQ(archive->results()->get_overview().at("job"), Value("new"));
        EXPECT_EQ(names(*archive), std::vector<std::string>{"b.log"});
        EXPECT_EQ(parse_json(zolto::test::document_bytes(run(archive->document(kept)))).at("meta").at("job"), Value("new"));
        if (!kept) continue;
        archive.reset();
        const fs::path stamp = unzip / "run" / STAMP_FILE;
        Value old_stamp = parse_json(read_file(stamp));
        ASSERT_TRUE(old_stamp.as_map().contains("ctime_ns"));
        old_stamp.as_map().erase("ctime_ns");
        write_file(stamp, to_json(old_stamp));
        capture->clear();
        Archive restarted(zip, unzip);
        run(restarted.parse_archive(true));
        EXPECT_EQ(restarted._result_parser(), "BaseResultsParser");
        EXPECT_EQ(restarted.results()->get_overview().at("job"), Value("new"));
    }
}

// The owner tag of this process as the viewer's names record it:
// "<pid>-<start time>-".
std::string own_owner_tag() {
    const std::string stat = read_file("/proc/self/stat");
    std::size_t pos = stat.rfind(')') + 1;
    for (int field = 3; field < 22; ++field) pos = stat.find(' ', stat.find_first_not_of(' ', pos));
    const std::size_t start = stat.find_first_not_of(' ', pos);
    return std::to_string(::getpid()) + "-" + stat.substr(start, stat.find(' ', start) - start) + "-";
}

// A server killed while it writes a run's cache, or extracts a member of
// its zip (here a helper that stops itself inside that write, then is
// killed), leaves a temporary file: the next start over that folder
// removes it, and so does the next cache a server running meanwhile writes
// there (before, it stayed for good). A live server's temporary file stays
// (servers may share a store), and so does one that names no owner.
TEST_F(ArchiveTest, ATemporaryFileOfAKilledServerIsRemoved) {
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("results.json", read_file(fs::path(ZOLTO_TEST_DATA_DIR) / "runs/nightly/results.json")).close();
    const fs::path folder = unzip / "run";
    struct Written {
        const char* in;
        std::string prefix;
    } const writes[] = {{"cache", "." + settings::CACHED_RESULT_FILE + ".tmp-"},
                        {"extraction", std::string(PART_FILE_PREFIX)}};
    for (const Written& written : writes) {
        for (const bool restart : {true, false}) {
            SCOPED_TRACE(written.in);
            SCOPED_TRACE(restart ? "the next start" : "the next cache written by a server running meanwhile");
            const std::string& prefix = written.prefix;
            fs::remove_all(folder);
            std::optional<Archive> running;
            if (!restart) running.emplace(zip, unzip);
            // Its log is not looked at.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            const std::string helper = ARCHIVE_EXIT_HELPER, zip_arg = zip.string(), unzip_arg = unzip.string();
            char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(zip_arg.c_str()),
                            const_cast<char*>(unzip_arg.c_str()), const_cast<char*>(written.in), nullptr};
            pid_t killed = 0;
            ASSERT_EQ(::posix_spawn(&killed, helper.c_str(), &actions, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            // Killed and reaped whatever this test asserts, never left stopped.
            struct Reap {
                pid_t pid;
                int status = 0;
                void now() {
                    if (pid <= 0) return;
                    ::kill(pid, SIGKILL);
                    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    pid = 0;
                }
                ~Reap() { now(); }
            } reap{killed};
            int status = 0;
            ASSERT_EQ(::waitpid(killed, &status, WUNTRACED), killed);
            ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP) << "ended before its file was written: " << status;
            reap.now();
            ASSERT_TRUE(WIFSIGNALED(reap.status) && WTERMSIG(reap.status) == SIGKILL) << reap.status;
            std::vector<fs::path> left;
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().filename().string().starts_with(prefix)) left.push_back(entry.path());
            ASSERT_EQ(left.size(), 1u);
            const fs::path live = folder / (prefix + own_owner_tag() + "Ab12Cd");
            const fs::path untagged = folder / (prefix + "Ab12Cd");
            write_file(live, "{");
            write_file(untagged, "{");
            capture->clear();
            if (restart) {
                Archive again(zip, unzip);
            } else {
                run(running->parse_archive(true));
            }
            EXPECT_FALSE(present(left[0]));
            EXPECT_TRUE(present(live));
            EXPECT_TRUE(present(untagged));
            EXPECT_TRUE(capture->has("Removed " + left[0].string() + ", left by process " + std::to_string(killed) +
                                     ", which no longer runs"))
                << ::testing::PrintToString(capture->messages);
            if (!restart) {
                EXPECT_TRUE(present(folder / settings::CACHED_RESULT_FILE));
            }
        }
    }
}

// The server's own document files stay within their budget, the least
// recently sent removed first; the newest stays even alone over it. An
// archive whose file went writes it again when next asked.
TEST_F(ArchiveTest, DocumentFilesStayWithinTheirBudget) {
    const PutBack restore(settings::DOCUMENT_FILES_BUDGET);
    settings::DOCUMENT_FILES_BUDGET = 250;
    DocumentFiles& files = DocumentFiles::shared();
    std::vector<fs::path> made;
    auto add = [&](std::size_t bytes) {
        made.push_back(files.new_path());
        write_file(made.back(), std::string(bytes, 'x'));
        files.add(made.back(), static_cast<std::int64_t>(bytes));
    };
    add(100);
    add(100);
    files.used(made[0]);
    add(100);  // over: the least recently sent (the second) goes
    EXPECT_TRUE(fs::exists(made[0]));
    EXPECT_FALSE(fs::exists(made[1]));
    EXPECT_TRUE(fs::exists(made[2]));
    EXPECT_EQ(files.bytes(), 200);
    add(400);  // alone over the budget: it stays, the others go
    EXPECT_EQ(files.count(), 1u);
    EXPECT_TRUE(fs::exists(made[3]));
    files.remove(made[3]);
    EXPECT_FALSE(fs::exists(made[3]));
    EXPECT_EQ(files.count(), 0u);

    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", big_document("one")).close();
    Archive archive(zip);
    run(archive.parse_archive());
    const PutBack restore_bound(settings::MAX_PARSE_MEMORY);
    settings::MAX_PARSE_MEMORY = archive.results()->held_bytes() * 3 / 2;
    Document first = run(archive.document());
    ASSERT_TRUE(first.file);
    add(10);  // the archive's file is the least recently sent: it goes
    EXPECT_FALSE(fs::exists(first.file->path()));
    Document second = run(archive.document());
    ASSERT_TRUE(second.file);
    EXPECT_NE(second.file->path(), first.file->path());
    EXPECT_TRUE(document_bytes(second) == document_bytes(first));
    files.remove(made.back());
}

// The document files' folder is made anew when it went: in place when its
// parent is still there, in the temporary-files location of now when its
// parent went too (before, that failed every document file after it).
TEST_F(ArchiveTest, TheDocumentFilesFolderIsMadeAnewWhenItWent) {
    DocumentFiles& files = DocumentFiles::shared();
    const char* saved = std::getenv("TMPDIR");
    const std::string restore_to = saved ? saved : "";
    struct Restore {
        const char* saved;
        std::string value;
        ~Restore() {
            if (saved)
                ::setenv("TMPDIR", value.c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
    } restore{saved, restore_to};
    const fs::path first = scratch.path() / "tmp1", second = scratch.path() / "tmp2";
    fs::create_directories(first);
    fs::create_directories(second);
    // Moved below `first`: a link to nothing in the old folder's place is
    // no folder, and keeps it from being made again there.
    const fs::path old = files.new_path().parent_path();
    fs::remove_all(old);
    fs::create_symlink(scratch.path() / "nothing", old);
    ::setenv("TMPDIR", first.c_str(), 1);
    const fs::path moved = files.new_path().parent_path();
    fs::remove(old);
    EXPECT_EQ(moved.parent_path(), first);

    fs::remove_all(moved);  // made again in place
    EXPECT_EQ(files.new_path().parent_path(), moved);
    EXPECT_TRUE(fs::is_directory(moved));

    fs::remove_all(first);  // its parent too
    ::setenv("TMPDIR", second.c_str(), 1);
    const fs::path path = files.new_path();
    EXPECT_EQ(path.parent_path().parent_path(), second);
    write_file(path, "document");
    EXPECT_EQ(read_file(path), "document");
}

// A folder of another account in the place of one of the server's own (a
// tmp cleaner removed it, another local account made one of that name) is
// never written into: the document files and the run's files go into a new
// folder of the server's own, and the other account's folder is left as it
// is. (Before, the document files went into it: that account could read
// them, or swap one before it was noted.)
TEST_F(ArchiveTest, AFolderOfAnotherAccountInItsPlaceIsNeverWrittenInto) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", big_document("one")).file("t.log", "abc").close();
    Archive archive(zip);
    run(archive.parse_archive());
    const std::string whole = no_room_for_the_text(archive);
    const Document first = run(archive.document());
    ASSERT_TRUE(first.file);
    const fs::path files_folder = fs::path(first.file->path()).parent_path(), work = archive.dir();
    static constexpr uid_t kOther = 65534;
    for (const fs::path& taken : {files_folder, work}) {
        fs::remove_all(taken);
        ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0) << taken;
        ASSERT_EQ(::chown(taken.c_str(), kOther, kOther), 0) << taken;
    }
    // Left as its owner made it: this user's files never went there.
    auto untouched = [](const fs::path& taken) {
        SCOPED_TRACE(taken.string());
        struct stat st{};
        ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOther);
        EXPECT_TRUE(fs::is_empty(taken)) << ::testing::PrintToString(tree(taken));
    };
    const Document sent = run(archive.document());
    ASSERT_TRUE(sent.file);
    EXPECT_NE(fs::path(sent.file->path()).parent_path(), files_folder);
    EXPECT_EQ(read_file(sent.file->path()), whole);
    untouched(files_folder);
    // The run's files: extracted anew, elsewhere.
    const List listed = run(archive.listdir());
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_NE(archive.dir(), work);
    untouched(work);
    for (const fs::path& taken : {files_folder, work}) fs::remove_all(taken);
}

// A parse that fits the bound on its own completes even when, as it grows,
// the room is held by others (here a cache that lets go of its entries
// only on the loop, as the kept runs do): it is run again once the room
// it needs is its turn, where the older road failed it as "errored".
TEST_F(ArchiveTest, AParseThatFitsAloneWaitsForRoomOthersHold) {
    std::string dense = "<testsuite name='S'>";
    for (int i = 0; i < 20000; ++i) dense += "<a/>";
    dense += "<testcase name='t' classname='C'/></testsuite>";
    const fs::path alone = scratch.path() / "xunit.xml";
    write_file(alone, dense);
    std::int64_t one = 0;
    {
        ParseCharge probe("probe");
        parser::xmltools::load_file(alone, settings::MAX_XML_SIZE);
        one = ParseCharge::peak();
    }
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("xunit.xml", dense).file("TaskLog.Task-1", "log\n").close();
    const PutBack restore(settings::MAX_PARSE_MEMORY);
    settings::MAX_PARSE_MEMORY = 2 * one;
    // All the room but what the parse starts with.
    viewcore::testing::LoopCache cache;
    ASSERT_TRUE(cache.keep(2 * one - parse_memory_estimate(std::uintmax_t(dense.size()))));
    Archive archive(zip);
    run(archive.parse_archive());
    EXPECT_EQ(archive._result_parser(), "XunitParser");
    EXPECT_EQ(cache.held(), 0);
    EXPECT_FALSE(std::any_of(capture->records.begin(), capture->records.end(),
                             [](const auto& r) { return r.level >= logging::WARNING; }))
        << ::testing::PrintToString(capture->messages);
    // What stays counted is the parsed run, for as long as it is held.
    EXPECT_EQ(ParseMemory::shared().used(), archive.results()->held_bytes());
}

// Log sections over the real archive: it extracts on first read, and its
// pages are exactly those of the parser core's own road (the test stand-in
// archive reads through it too), UTF-8 repair and window bounds included.
TEST_F(ArchiveTest, LogSectionsOverTheRealArchive) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    const std::string log = "head\nb1 \xC3\nb2 \xE2\x82\xAC\ntail\n";
    const std::string doc = R"({"meta": {"exec_host": "h1"}, "scripts": [{"meta": {"task_id": "t"}, "sections": [)"
                            R"({"id": "1", "log_file": "logs/task.log", "log_start": 5, "log_size": 12},)"
                            R"({"id": "2", "log_file": "logs/task.log", "log_start": 5, "log_size": -1}]}], "summary": {}})";
    ZipBuilder(zip).file("first.json", doc).file("logs/task.log", log).close();
    Archive archive(zip);
    run(archive.parse_archive());
    ASSERT_NE(archive.results(), nullptr);
    parser::parsercore::testing::DirArchive plain(archive.dir());
    struct Case {
        const char* id;
        std::int64_t offset, limit;
    } cases[] = {{"1", 0, 0}, {"1", 3, 4}, {"1", 4, -1}, {"1", -2, 5}, {"1", 12, 1}, {"2", 0, 0}, {"2", 12, -1}, {"2", 17, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.offset) + "," + std::to_string(c.limit));
        auto section = archive.results()->get_section(c.id);
        ASSERT_NE(section, nullptr);
        Value real = run(section->read_logs(c.offset, c.limit));
        Value reference = run(plain.read_bytes(section->logfile, section->log_start, section->log_size, c.offset, c.limit));
        EXPECT_EQ(ordered(real), ordered(reference));
        EXPECT_EQ(real.at("count"), Value(c.id == std::string("1") ? 12 : 17));
    }
    auto whole = archive.results()->get_section("1");
    EXPECT_EQ(run(whole->read_logs()).at("file_content"), Value("b1 \xEF\xBF\xBD\nb2 \xE2\x82\xAC\n"));
    EXPECT_EQ(ordered(run(whole->read_log_lines(0, 1))), ordered(Map{{"count", 3}, {"file_content", "b1 \xEF\xBF\xBD\n"}}));
    EXPECT_EQ(ordered(run(whole->read_log_lines())), ordered(run(plain.read_lines(whole->logfile, {}, {}, 5, 12))));
}

// An unusable cache, broken early or only late in a big one, is found so
// by the first parse, logged, and the archive is parsed from its zip.
TEST_F(ArchiveTest, UnusableCacheIsIgnored) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).file("x", "x").file("y", "y").close();
    fs::path cache = unzip / "run" / settings::CACHED_RESULT_FILE;
    const std::string big = big_document("big");
    const size_t last_section = big.rfind(R"({"id": )");
    const std::string contents[] = {
        "{}",
        "{\"meta\": ",
        "",
        big.substr(0, big.size() - 2),
        big.substr(0, last_section) + "{\"id\" 1}" + big.substr(big.find('}', last_section) + 1),
        big.substr(0, last_section) + "\"bad \xC3\", " + big.substr(last_section),
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.substr(content.size() > 80 ? content.size() - 80 : 0));
        std::optional<std::string> error;
        try {
            parse_json(content);
        } catch (const ValueError& e) {
            error = e.what();
        }
        write_file(cache, content);
        capture->clear();
        Archive archive(zip, unzip);
        run(archive.parse_archive());
        EXPECT_EQ(archive._result_parser(), "First");
        EXPECT_EQ(archive.results()->get_overview().at("job"), Value("one"));
        std::vector<std::string> logged;
        for (const auto& l : capture->records)
            if (l.message.starts_with("Exception encountered when read json cache file: ")) logged.push_back(l.message);
        EXPECT_EQ(logged, error ? std::vector<std::string>{"Exception encountered when read json cache file: " + *error}
                                : std::vector<std::string>{});
    }
}

TEST_F(ArchiveTest, HealthFileIsLoaded) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).close();
    Archive archive(zip, unzip);
    EXPECT_EQ(archive.health(), Value(Map()));
    run(archive.parse_archive());
    EXPECT_TRUE(archive.health().is_null());
    write_file(unzip / "run" / settings::ZOLTO_HEALTH_FILE, R"({"disk": "ok"})");
    run(archive.parse_archive());
    EXPECT_EQ(archive.health(), Value(Map{{"disk", "ok"}}));
}

TEST_F(ArchiveTest, SameStemArchivesNeverShareResults) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path a = zips / "a" / "run.zip";
    fs::path b = zips / "b" / "run.zip";
    fs::create_directories(a.parent_path());
    fs::create_directories(b.parent_path());
    ZipBuilder(a).file("first.json", R"({"meta": {"job": "A"}, "scripts": [], "summary": {}})").file("log", "A").close();
    ZipBuilder(b).file("first.json", R"({"meta": {"job": "B"}, "scripts": [], "summary": {}})").file("log", "BB").close();
    auto job_of = [&](const fs::path& zip, bool store) {
        Archive archive(zip, unzip);
        run(archive.parse_archive(store));
        return std::string(archive.results()->get_overview().at("job").as_string());
    };
    EXPECT_EQ(job_of(a, true), "A");
    EXPECT_EQ(job_of(b, false), "B");
    EXPECT_EQ(job_of(a, false), "A");
    EXPECT_EQ(job_of(b, true), "B");
    EXPECT_EQ(job_of(b, false), "B");
    EXPECT_EQ(job_of(a, false), "A");

    // A zip rewritten in place is another zip too.
    ZipBuilder(a).file("first.json", R"({"meta": {"job": "A2"}, "scripts": [], "summary": {}})").close();
    EXPECT_EQ(job_of(a, true), "A2");
    EXPECT_EQ(job_of(a, false), "A2");

    // Whole extractions follow the same rule.
    Archive reader(b, unzip);
    EXPECT_EQ(run(reader.read_file("log")).at("file_content"), Value("BB"));
}

// ---------------------------------------------------------------- working directory lifetime

TEST_F(ArchiveTest, TemporaryDirectoryLifetime) {
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("f.txt", "f").close();
    fs::path kept;
    {
        Archive archive(zip);
        kept = archive.dir();
        EXPECT_TRUE(kept.filename().string().starts_with("zolto.logviewer."));
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
        run(archive.extract_archive());
        run(archive.aexit());
        EXPECT_FALSE(present(kept));
        EXPECT_TRUE(archive.dir().empty());
        EXPECT_EQ(archive.results(), nullptr);
        run(archive.aexit());
        EXPECT_THROW(run(archive.extract_archive()), TypeError);
        EXPECT_THROW(run(archive.parse_archive()), TypeError);
    }
    {
        Archive archive(zip);
        kept = archive.dir();
        run(archive.extract_archive());
    }
    EXPECT_FALSE(present(kept));
}

TEST_F(ArchiveTest, KeptDirectoryOutlivesTheArchive) {
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("f.txt", "f").close();
    {
        Archive archive(zip, unzip);
        EXPECT_EQ(archive.dir(), unzip / "run");
        run(archive.extract_archive());
        run(archive.aexit());
        EXPECT_EQ(archive.dir(), unzip / "run");
    }
    EXPECT_EQ(read_file(unzip / "run" / "f.txt"), "f");
    EXPECT_THROW(Archive(zip, scratch.path() / "no-such-dir"), FileNotFoundError);
}

// A tree far deeper than descriptors may be opened (one crafted member
// can make one) goes with its working directory all the same.
TEST_F(ArchiveTest, DeepTreeGoesWithTheWorkingDirectory) {
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("f.txt", "f").close();
    Archive archive(zip);
    const fs::path dir = archive.dir();
    run(archive.extract_archive());
    tests::support::make_deep_chain(dir, 1400, "ab", "bottom.txt", "x");
    {
        tests::support::DescriptorLimit limit(64);
        EXPECT_NO_THROW(run(archive.aexit()));
    }
    EXPECT_FALSE(present(dir));
}

TEST_F(ArchiveTest, ExitRemovesTemporaryDirectoriesLeftAlive) {
    // A program that extracts into a temporary directory, never destroys
    // the archive and exits normally; it prints the directory's path.
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("f.txt", "f").close();
    std::string command = std::string(ARCHIVE_EXIT_HELPER) + " " + zip.string();
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[4096] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(::pclose(out), 0);
    std::string path(buf, n);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    ASSERT_TRUE(path.find("zolto.logviewer.") != std::string::npos) << path;
    EXPECT_FALSE(present(path));
}

TEST_F(ArchiveTest, ScopeEntryExtractsAndParses) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).file("logs/t.log", "line\n").close();
    Archive archive(zip);
    Archive* entered = run(archive.aenter());
    EXPECT_EQ(entered, &archive);
    EXPECT_TRUE(archive._uncompressed());
    EXPECT_EQ(archive._result_parser(), "First");
    EXPECT_EQ(run(archive.read_lines((archive.dir() / "logs" / "t.log").string())).at("count"), Value(1));
    run(archive.aexit());
}

// ---------------------------------------------------------------- working directories of kept archives

TEST_F(ArchiveTest, NamesWithoutAWorkingDirectoryOfTheirOwnAreRefused) {
    fs::create_directories(unzip / "inner");
    struct Case {
        std::string name;
        bool refused;
    } cases[] = {{"...zip", true}, {"..zip", true}, {"run.zip", false}, {".zip", false}, {"a.b.zip", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = zips / c.name;
        ZipBuilder(zip).file("f.txt", "f").close();
        const fs::path base = unzip / "inner";
        if (c.refused) {
            EXPECT_THROW(Archive(zip, base), ValueError);
            continue;
        }
        Archive archive(zip, base);
        EXPECT_EQ(archive.dir().parent_path(), base);
        run(archive.extract_archive());
    }
    // Nothing was written beside or above the unzip directory.
    EXPECT_FALSE(present(unzip / "f.txt"));
    EXPECT_FALSE(present(scratch.path() / "f.txt"));
    EXPECT_FALSE(present(unzip / ".zipstamp"));
}

TEST_F(ArchiveTest, SameStemArchivesInTwoRootsWorkInTwoDirectories) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path a = zips / "a" / "run.zip";
    const fs::path b = zips / "b" / "run.zip";
    fs::create_directories(a.parent_path());
    fs::create_directories(b.parent_path());
    ZipBuilder(a).file("first.json", R"({"meta": {"job": "A"}, "scripts": [], "summary": {}})").file("a.log", "A").close();
    ZipBuilder(b).file("first.json", R"({"meta": {"job": "B"}, "scripts": [], "summary": {}})").file("b.log", "B").close();
    auto names = [](Archive& archive) {
        std::vector<std::string> out;
        for (const Value& e : run(archive.listdir())) out.emplace_back(e.at("file_name").as_string());
        return out;
    };
    fs::path dir_a, dir_b;
    {
        Archive first(a, unzip), second(b, unzip);
        dir_a = first.dir();
        dir_b = second.dir();
        EXPECT_EQ(dir_a, unzip / "run");
        EXPECT_NE(dir_b, dir_a);
        EXPECT_EQ(dir_b.parent_path(), unzip);
        EXPECT_TRUE(dir_b.filename().string().starts_with("run-")) << dir_b;
        run(first.parse_archive(true));
        run(second.parse_archive(true));
        EXPECT_EQ(first.results()->get_overview().at("job"), Value("A"));
        EXPECT_EQ(second.results()->get_overview().at("job"), Value("B"));
        EXPECT_EQ(names(first), (std::vector<std::string>{"a.log", settings::CACHED_RESULT_FILE, "first.json"}));
        EXPECT_EQ(names(second), (std::vector<std::string>{"b.log", settings::CACHED_RESULT_FILE, "first.json"}));
    }
    // A later process, b found first this time: the stamps keep each zip in its own directory.
    Archive second(b, unzip), first(a, unzip);
    EXPECT_EQ(second.dir(), dir_b);
    EXPECT_EQ(first.dir(), dir_a);
    run(second.parse_archive());
    EXPECT_EQ(second.results()->get_overview().at("job"), Value("B"));
}

TEST_F(ArchiveTest, ARewrittenZipEmptiesWhatTheOldOneLeft) {
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("old.log", "old").file("dir/x", "x").close();
    {
        Archive archive(zip, unzip);
        run(archive.extract_archive());
    }
    EXPECT_TRUE(present(unzip / "run" / "old.log"));
    ZipBuilder(zip).file("new.log", "a longer content").close();
    Archive archive(zip, unzip);
    run(archive.extract_archive());
    EXPECT_EQ(tree(unzip), (std::vector<std::string>{"run", "run/.zipstamp", "run/new.log"}));
}

TEST_F(ArchiveTest, ObjectsOfOneWorkingDirectoryShareOneExtraction) {
    const fs::path zip = zips / "run.zip";
    ZipBuilder builder(zip);
    for (int i = 0; i < 50; ++i) builder.file("m" + std::to_string(i), std::string(1000, 'x'));
    builder.close();
    Archive one(zip, unzip), two(zip, unzip);
    asio::io_context ioc;
    auto f1 = asio::co_spawn(ioc, one.extract_archive(), asio::use_future);
    auto f2 = asio::co_spawn(ioc, two.extract_archive(), asio::use_future);
    ioc.run();
    f1.get();
    f2.get();
    EXPECT_TRUE(one._uncompressed());
    EXPECT_TRUE(two._uncompressed());
    const auto extractions = std::count_if(capture->records.begin(), capture->records.end(),
                                           [](const Capture::Record& l) { return l.message == "extract all run.zip"; });
    EXPECT_EQ(extractions, 1);
}

TEST_F(ArchiveTest, CloseWaitsForAParseUnderWay) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).close();
    // A parse that loses its directory must not write into the current one.
    const fs::path cwd = fs::current_path();
    const fs::path here = scratch.path() / "cwd";
    fs::create_directories(here);
    fs::current_path(here);
    fs::path dir;
    {
        Archive archive(zip);
        dir = archive.dir();
        asio::io_context ioc;
        auto parse = asio::co_spawn(ioc, archive.parse_archive(true), asio::use_future);
        auto close = asio::co_spawn(ioc, archive.aexit(), asio::use_future);
        ioc.run();
        EXPECT_NO_THROW(parse.get());
        close.get();
        EXPECT_FALSE(present(dir));
        EXPECT_THROW(run(archive.read_file("first.json")), TypeError);
    }
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(here));
}

TEST_F(ArchiveTest, TooManyMembersAreRefusedBeforeAnyWork) {
    const std::int64_t saved = settings::MAX_ZIP_MEMBERS;
    settings::MAX_ZIP_MEMBERS = 3;
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("a", "").file("b", "").file("c", "").file("d", "").close();
    Archive archive(zip);
    EXPECT_THROW(run(archive.extract_archive()), BadZipFile);
    EXPECT_THROW(run(archive.parse_archive()), BadZipFile);
    EXPECT_TRUE(fs::is_empty(archive.dir()));
    settings::MAX_ZIP_MEMBERS = saved;
    EXPECT_NO_THROW(run(archive.extract_archive()));
}

TEST_F(ArchiveTest, ExtractionBudgetEvictsTheLeastRecentlyUsed) {
    const std::int64_t saved = settings::EXTRACTED_BUDGET;
    settings::EXTRACTED_BUDGET = 2500;
    std::vector<std::unique_ptr<Archive>> archives;
    for (std::string name : {"a", "b", "c"}) {
        const fs::path zip = zips / (name + ".zip");
        ZipBuilder(zip).file(name + ".log", std::string(1000, name[0])).close();
        archives.push_back(std::make_unique<Archive>(zip, unzip));
    }
    Archive& a = *archives[0];
    Archive& b = *archives[1];
    Archive& c = *archives[2];
    run(a.extract_archive());
    run(b.extract_archive());
    const std::string b_log = (unzip / "b" / "b.log").string();
    run(b.read_bytes(b_log));   // its descriptor is kept
    EXPECT_TRUE(viewcore::open_file_cache().contains(b_log));
    run(a.read_file("a.log"));  // a is now used more recently than b
    run(c.extract_archive());   // 3000 bytes: over the budget
    EXPECT_TRUE(a._uncompressed());
    EXPECT_FALSE(b._uncompressed());
    EXPECT_TRUE(c._uncompressed());
    EXPECT_TRUE(present(unzip / "a" / "a.log"));
    EXPECT_FALSE(present(unzip / "b" / "b.log"));
    EXPECT_FALSE(viewcore::open_file_cache().contains(b_log));
    EXPECT_TRUE(present(unzip / "b" / ".zipstamp"));
    // Used again, it is extracted again, and the least recently used goes.
    EXPECT_EQ(run(b.read_file("b.log")).at("file_content"), Value(std::string(1000, 'b')));
    EXPECT_FALSE(a._uncompressed());
    EXPECT_TRUE(c._uncompressed());
    settings::EXTRACTED_BUDGET = saved;
}

// Pages read at once on the loop, and through kept descriptors: a zip
// replaced under its name is extracted again and its new members served,
// never the old ones a kept descriptor would still show.
TEST_F(ArchiveTest, KeptDescriptorsNeverShowReplacedContent) {
    viewcore::OpenFileCache& cache = viewcore::open_file_cache();
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept directory" : "temporary directory");
        const fs::path zip = zips / (kept ? "kept.zip" : "temp.zip");
        ZipBuilder(zip).file("a.log", "first version\nline two\n").close();
        Archive archive(zip, kept ? unzip : fs::path());
        const std::string log = (archive.dir() / "a.log").string();
        // Not extracted yet: nothing to read at once.
        EXPECT_FALSE(archive.read_bytes_now(log, 0, -1, 0, 0).has_value());
        const Value first = run(archive.read_bytes(log));
        EXPECT_EQ(first.at("file_content"), Value("first version\nline two\n"));
        EXPECT_TRUE(cache.contains(log));
        // Read at once when in memory (the kernel decides; either way the same page).
        if (auto now = archive.read_bytes_now(log, 0, -1, 0, 0)) {
            EXPECT_EQ(*now, first);
        }
        if (auto now = archive.read_lines_now(log, 1, 1, 0, -1)) {
            EXPECT_EQ(now->at("file_content"), Value("line two\n"));
        }

        ZipBuilder(zip).file("a.log", "second, longer version\n").close();
        EXPECT_EQ(run(archive.read_bytes(log)).at("file_content"), Value("second, longer version\n"));
        EXPECT_EQ(run(archive.read_lines(log, 0, 1)).at("file_content"), Value("second, longer version\n"));
        if (auto now = archive.read_bytes_now(log, 0, -1, 0, 0)) {
            EXPECT_EQ(now->at("file_content"), Value("second, longer version\n"));
        }
        if (!kept) {
            run(archive.aexit());
            EXPECT_FALSE(cache.contains(log));
        }
    }
}

// ---------------------------------------------------------------- a zip replaced while it is read

// Holds worker threads, so a test can stop the pool's work at a known
// point: each hold() queues a task that waits for a release; the tasks
// queued before it run first.
class PoolGate {
public:
    ~PoolGate() {
        std::unique_lock lock(mutex_);
        permits_ += 1000;
        changed_.notify_all();
        changed_.wait(lock, [this] { return left_ == held_; });
    }
    void hold() {
        {
            std::lock_guard lock(mutex_);
            ++held_;
        }
        asio::post(worker_pool(), [this] {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return permits_ > 0; });
            --permits_;
            ++left_;
            changed_.notify_all();
        });
    }
    // Blocks until `n` holds have begun waiting (false after ten seconds).
    bool entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }
    void release(int n) {
        std::lock_guard lock(mutex_);
        permits_ += n;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0, entered_ = 0, left_ = 0, permits_ = 0;
};

// The plan's parts read the zip file it was planned from: one replaced
// under its name meanwhile is not read under the old one's member names,
// and one rewritten in place stops the extraction.
TEST_F(ArchiveTest, ExtractionReadsOnlyTheZipItWasPlannedFrom) {
    struct Case {
        std::string what;
        bool in_place;
    };
    for (const Case& c : {Case{"replaced", false}, Case{"rewritten in place", true}}) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path zip = work / "run.zip";
        const fs::path root = work / "root";
        fs::create_directories(root);
        ZipBuilder(zip).file("a.log", "old a").file("b.log", "old b").close();
        ZipReader reader(zip.string());
        ExtractPlan plan(reader, root, std::nullopt, 1 << 20, 1);
        const fs::path other = work / "other.zip";
        ZipBuilder(other).file("x.log", "new x, longer").file("y.log", "new y, longer").close();
        if (c.in_place) {
            std::ofstream(zip, std::ios::binary | std::ios::trunc) << read_file(other);
        } else {
            fs::rename(other, zip);
        }
        if (c.in_place) {
            EXPECT_THROW(plan.extract_part(0), ZipChanged);
            EXPECT_TRUE(fs::is_empty(root));
        } else {
            plan.extract_part(0);
            EXPECT_EQ(tree(root), (std::vector<std::string>{"a.log", "b.log"}));
            EXPECT_EQ(read_file(root / "a.log"), "old a");
            EXPECT_EQ(read_file(root / "b.log"), "old b");
        }
    }
}

// A zip replaced while its extraction runs, and seen so meanwhile: the
// extraction of the old zip counts for nothing; the new one is extracted
// in its place, nothing of the old one left beside it, and the kept
// directory's stamp names the new one, so a later start serves it too.
TEST_F(ArchiveTest, AZipReplacedWhileItIsExtractedIsExtractedAgain) {
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept directory" : "temporary directory");
        const fs::path zip = zips / (kept ? "kept.zip" : "temp.zip");
        ZipBuilder(zip).file("old.log", "old run").file("both.log", "old").close();
        Archive archive(zip, kept ? unzip : fs::path());
        viewcore::WorkerPool pool(2);
        PoolGate gate;
        gate.hold();
        gate.hold();
        ASSERT_TRUE(gate.entered(2));
        asio::io_context ctx;
        auto listing = asio::co_spawn(ctx, archive.listdir(), asio::use_future);
        // Runs once the listing waits for its plan, queued on the held pool.
        auto replace = [&]() -> asio::awaitable<void> {
            gate.hold();
            gate.release(1);
            // The plan is made (from the old zip) once the thread that made it holds again.
            EXPECT_TRUE(gate.entered(3));
            ZipBuilder(zip).file("new.log", "new run, longer").file("both.log", "new").close();
            archive.check_zip();
            gate.release(2);
            co_return;
        };
        auto replaced = asio::co_spawn(ctx, replace, asio::use_future);
        ctx.run();
        replaced.get();
        const std::vector<std::string> want{"both.log", "new.log"};
        std::vector<std::string> first;
        for (const Value& e : listing.get()) first.emplace_back(e.at("item_path").as_string());
        EXPECT_EQ(first, want);
        EXPECT_EQ(listed(archive), want);
        EXPECT_EQ(run(archive.read_file("both.log")).at("file_content"), Value("new"));
        EXPECT_FALSE(present(archive.dir() / "old.log"));
        if (kept) {
            Archive restarted(zip, unzip);
            EXPECT_EQ(listed(restarted), want);
            EXPECT_EQ(run(restarted.read_file("both.log")).at("file_content"), Value("new"));
        }
    }
}

// A zip replaced while it is parsed, and seen so meanwhile: the parse of
// the old zip counts for nothing; the document, and with the cache kept the
// cache and the stamp, are the new zip's, now and after a restart.
TEST_F(ArchiveTest, AZipReplacedWhileItIsParsedIsParsedAgain) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "cache kept" : "no cache");
        const fs::path zip = zips / (store ? "stored.zip" : "run.zip");
        ZipBuilder(zip).file("first.json", R"({"meta": {"job": "old"}, "scripts": [], "summary": {}})").file("old.log", "o").close();
        Archive archive(zip, unzip);
        std::atomic<int> parses = 0;
        // The loop awaits this parse meanwhile and touches nothing.
        StandInParser::after_read = [&](BaseResultsParser&) {
            if (parses++ == 0) {
                ZipBuilder(zip).file("first.json", R"({"meta": {"job": "new"}, "scripts": [], "summary": {}})").file("new.log", "n").close();
                archive.check_zip();
            }
        };
        run(archive.parse_archive(store));
        StandInParser::after_read = nullptr;
        EXPECT_EQ(parses, 2);
        ASSERT_NE(archive.results(), nullptr);
        EXPECT_EQ(archive.results()->get_overview().at("job"), Value("new"));
        const fs::path cache = archive.dir() / settings::CACHED_RESULT_FILE;
        if (!store) {
            EXPECT_FALSE(present(cache));
            EXPECT_EQ(listed(archive), (std::vector<std::string>{"first.json", "new.log"}));
            continue;
        }
        EXPECT_EQ(parse_json(read_file(cache)).at("meta").at("job"), Value("new"));
        EXPECT_EQ(listed(archive), (std::vector<std::string>{settings::CACHED_RESULT_FILE, "first.json", "new.log"}));
        Archive restarted(zip, unzip);
        run(restarted.parse_archive());
        EXPECT_EQ(restarted.results()->get_overview().at("job"), Value("new"));
    }
}

// A document asked for by two callers is made once for both: the caller
// that started it leaving (its client gone) does not end it for the one
// still waiting, and when both have left the parse under way is abandoned
// (here at once: no grace for a client to ask again).
TEST_F(ArchiveTest, ADocumentIsMadeAsLongAsACallerStillWaitsForIt) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const PutBack restore(settings::LEFT_WORK_GRACE_MS);
    settings::LEFT_WORK_GRACE_MS = 0;
    ZipBuilder(zips / "run.zip").file("first.json", kDoc).close();
    for (const bool both_leave : {false, true}) {
        SCOPED_TRACE(both_leave ? "both leave" : "the first leaves");
        Archive archive(zips / "run.zip");
        std::promise<void> reached, go;
        std::shared_future<void> going = go.get_future().share();
        std::atomic<int> parses{0};
        std::atomic<bool> abandoned{false};
        StandInParser::after_read = [&](BaseResultsParser&) {
            if (parses++ == 0) reached.set_value();
            going.wait();
            abandoned = viewcore::work_abandoned();
        };
        asio::io_context ctx;
        auto guard = asio::make_work_guard(ctx);
        asio::cancellation_signal first_leaves, second_leaves;
        std::promise<std::exception_ptr> first_end;
        std::promise<std::pair<std::exception_ptr, std::shared_ptr<const std::string>>> second_end;
        auto first_done = [&](std::exception_ptr e, Document) { first_end.set_value(e); };
        auto second_done = [&](std::exception_ptr e, Document made) { second_end.set_value({e, made.text}); };
        asio::co_spawn(ctx, archive.document(), asio::bind_cancellation_slot(first_leaves.slot(), first_done));
        asio::co_spawn(ctx, archive.document(), asio::bind_cancellation_slot(second_leaves.slot(), second_done));
        std::thread loop([&ctx] { ctx.run(); });
        reached.get_future().wait();
        asio::post(ctx, [&] {
            first_leaves.emit(asio::cancellation_type::terminal);
            if (both_leave) second_leaves.emit(asio::cancellation_type::terminal);
        });
        // A first caller that could only leave with the work would wait here for ever.
        auto first_future = first_end.get_future();
        const bool first_left = first_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // The last to leave cancels the work as it leaves.
        auto second_future = second_end.get_future();
        if (both_leave) second_future.wait_for(std::chrono::seconds(20));
        go.set_value();
        const std::exception_ptr first = first_future.get();
        EXPECT_TRUE(first_left);
        const auto [second, text] = second_future.get();
        guard.reset();
        loop.join();
        StandInParser::after_read = nullptr;
        EXPECT_TRUE(aborted(first));
        EXPECT_EQ(parses.load(), 1);
        if (both_leave) {
            EXPECT_TRUE(aborted(second));
            EXPECT_TRUE(abandoned.load());
        } else {
            ASSERT_FALSE(second) << viewcore::error_description(second);
            ASSERT_TRUE(text);
            EXPECT_EQ(parse_json(*text).at("meta").at("job"), Value("one"));
            EXPECT_FALSE(abandoned.load());
        }
    }
}

// The "job" of a document as sent.
Value job_of(const Document& sent) { return parse_json(zolto::test::document_bytes(sent)).at("meta").at("job"); }

// A document file stands for the zip its run was parsed from: a zip
// replaced (moved over) after the parse, before the file is written, leaves
// no file standing for the new zip, and the next ask sends the new run's
// document (before, the old run's file was noted against the new zip and
// sent for as long as asked).
TEST_F(ArchiveTest, ADocumentFileStandsOnlyForTheZipItsRunWasParsedFrom) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const PutBack restore(settings::MAX_PARSE_MEMORY);
    const fs::path zip = zips / "run.zip", next = zips / "next.zip";
    struct Case {
        const char* what;
        bool parsed_before;  // the list page parsed it: the ask counts its text's length first
    } cases[] = {{"replaced once the ask's parse ended", false}, {"replaced while its text's length is counted", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings::MAX_PARSE_MEMORY = restore.was();
        ZipBuilder(zip).file("first.json", big_document("one")).close();
        ZipBuilder(next).file("first.json", big_document("two")).close();
        viewcore::WorkerPool pool(2);
        PoolGate gate;
        Archive archive(zip);
        run(archive.parse_archive());
        // Room for the run, not for its document's text beside it.
        settings::MAX_PARSE_MEMORY = archive.results()->held_bytes() * 3 / 2;
        const std::function<void(BaseResultsParser*)> replace = [&](BaseResultsParser*) { fs::rename(next, zip); };
        asio::io_context ctx;
        std::future<Document> first;
        if (c.parsed_before) {
            gate.hold();
            gate.hold();
            ASSERT_TRUE(gate.entered(2));
            first = asio::co_spawn(ctx, archive.document(), asio::use_future);
            ctx.poll();  // it waits for a worker to count its text's length
            replace(nullptr);
            gate.release(2);
        } else {
            archive.let_go_of_run();
            first = asio::co_spawn(ctx, archive.document(false, &replace), asio::use_future);
        }
        ctx.restart();
        ctx.run();
        const Document sent = first.get();
        ASSERT_TRUE(sent.file);
        EXPECT_EQ(job_of(sent), Value("one"));  // asked before the zip was replaced
        EXPECT_FALSE(archive.standing_document().file);
        const Document again = run(archive.document());
        EXPECT_EQ(job_of(again), Value("two"));
    }
}

// A document file renamed into place just before the work writing it is
// cancelled (its one caller left, no grace) is noted all the same: counted
// in the document files' budget, it stands for the next ask, which parses
// and writes nothing (before, it stayed outside the budget until exit and
// was written again).
TEST_F(ArchiveTest, ADocumentFileWrittenAsItsWorkIsCancelledIsNotedAllTheSame) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const PutBack bound(settings::MAX_PARSE_MEMORY), grace(settings::LEFT_WORK_GRACE_MS);
    settings::LEFT_WORK_GRACE_MS = 0;
    ZipBuilder(zips / "run.zip").file("first.json", big_document("one")).close();
    viewcore::WorkerPool pool(2);
    PoolGate gate;
    Archive archive(zips / "run.zip");
    run(archive.parse_archive());
    settings::MAX_PARSE_MEMORY = archive.results()->held_bytes() * 3 / 2;
    DocumentFiles& files = DocumentFiles::shared();
    const fs::path folder = files.new_path().parent_path();
    ASSERT_EQ(files.count(), 0u);
    asio::io_context ctx;
    asio::cancellation_signal leaves;
    std::promise<std::exception_ptr> ended;
    auto done = [&ended](std::exception_ptr e, Document) { ended.set_value(e); };
    gate.hold();
    gate.hold();
    ASSERT_TRUE(gate.entered(2));
    asio::co_spawn(ctx, archive.document(), asio::bind_cancellation_slot(leaves.slot(), done));
    ctx.poll();  // it waits for a worker to count its text's length
    gate.hold();
    gate.release(1);
    ASSERT_TRUE(gate.entered(3));  // counted: the count waits for the loop
    ctx.poll();  // the file waits for a worker to write it
    auto written = [&folder] {
        for (const auto& entry : fs::directory_iterator(folder))
            if (!entry.path().filename().string().starts_with(".")) return entry.path();
        return fs::path();
    };
    fs::path path;
    // The caller leaves on the loop: its leaving is queued ahead of the
    // write's end, and the loop, held here until the file is in place,
    // takes it (and ends the work's grace) only after the last slice.
    auto leave = [&] {
        leaves.emit(asio::cancellation_type::terminal);
        gate.release(1);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((path = written()).empty() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    };
    asio::post(ctx, leave);
    ctx.run_one();
    ASSERT_FALSE(path.empty());
    gate.release(1);
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(aborted(ended.get_future().get()));
    EXPECT_EQ(files.count(), 1u);
    const std::uint64_t parses = archive.parses_started();
    const Document again = run(archive.document());
    ASSERT_TRUE(again.file);
    EXPECT_EQ(again.file->path(), path.string());
    EXPECT_EQ(archive.parses_started(), parses);
}

// Of two overlapping parses, the one begun later sets the results, however
// late the earlier one ends.
TEST_F(ArchiveTest, AnOlderParseNeverReplacesANewerOnesResults) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).close();
    Archive archive(zip);
    std::atomic<int> calls = 0;
    std::future<std::shared_ptr<BaseResultsParser>> newer;
    asio::io_context ctx;
    // The older parse starts the newer one on the loop once it has read its
    // document, and ends after the newer one has set its results.
    StandInParser::after_read = [&](BaseResultsParser& parser) {
        const bool older = calls++ == 0;
        parser.results().at("meta").as_map().set("job", older ? "older" : "newer");
        if (!older) return;
        newer = asio::co_spawn(ctx, archive.parse_archive(), asio::use_future);
        newer.wait();
    };
    auto older = asio::co_spawn(ctx, archive.parse_archive(), asio::use_future);
    ctx.run();
    StandInParser::after_read = nullptr;
    older.get();
    newer.get();
    EXPECT_EQ(calls, 2);
    ASSERT_NE(archive.results(), nullptr);
    EXPECT_EQ(archive.results()->get_overview().at("job"), Value("newer"));
}

// What was read from a replaced zip's files goes with them: a robot run's
// messages, and the device executions found in them.
TEST_F(ArchiveTest, RobotMessagesFollowAReplacedZip) {
    auto output = [](const std::string& messages) {
        return R"(<robot><suite><test id="t1"><kw name="k">)" + messages + "</kw></test></suite></robot>";
    };
    const std::string old_run = output(
        R"(<msg timestamp="a" level="INFO">1: h: 2024-05-01T10:00:00: %A-6-B: %[pid=1]: +++ R1: config +++</msg>)"
        R"(<msg timestamp="b" level="INFO">2: h: 2024-05-01T10:00:09: %A-6-B: %[pid=1]: done</msg>)");
    const std::string new_run = output(R"(<msg timestamp="c" level="INFO">from the new run</msg>)");
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept directory" : "temporary directory");
        const fs::path zip = zips / (kept ? "kept.zip" : "temp.zip");
        ZipBuilder(zip).file("output.xml", old_run).close();
        Archive archive(zip, kept ? unzip : fs::path());
        Value record = Map{{"id", "1"}, {"section_type", "testscript"}, {"log_file", "task.log"}};
        parser::parsercore::LogSection section(archive, record, "h", "", {"", true});
        EXPECT_EQ(run(section.read_logs(0, -1)).at("count"), Value(2));
        EXPECT_EQ(run(section.all_executions()).as_list().size(), 1u);
        ZipBuilder(zip).file("output.xml", new_run).close();
        archive.check_zip();
        auto output = run(archive.robot_output());
        EXPECT_EQ(output->text(output->messages.at(0)), Value("from the new run"));
        EXPECT_EQ(run(section.read_logs(0, -1)).at("file_content"), Value(List{List{"c", "INFO", "from the new run"}}));
        EXPECT_EQ(run(section.all_executions()), Value(List{}));
    }
}

// ---------------------------------------------------------------- members that cannot be written

// Members named as the viewer's own files of the working directory are
// left out with a warning: the cache, the stamp, the health file and the
// flags are never the zip's.
TEST_F(ArchiveTest, MembersNamedAsTheViewersOwnFilesAreLeftOut) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    const std::string fake = R"({"meta": {"job": "fake"}, "scripts": [], "summary": {}})";
    ZipBuilder(zip)
        .file("first.json", R"({"meta": {"job": "real"}, "scripts": [], "summary": {}})")
        .file(settings::CACHED_RESULT_FILE, fake)
        .file("./" + settings::ZOLTO_HEALTH_FILE, R"({"disk": "fake"})")
        .file(".zipstamp", R"({"path": "/elsewhere.zip"})")
        .file(".parsing", "")
        .file(".archives/x", "")
        .file("logs/" + settings::CACHED_RESULT_FILE, "a run's own file of that name")
        .close();
    {
        Archive archive(zip, unzip);
        run(archive.parse_archive(true));
        EXPECT_EQ(archive.results()->get_overview().at("job"), Value("real"));
        // The stamp the viewer wrote is its own too: not listed.
        EXPECT_EQ(listed(archive), (std::vector<std::string>{settings::CACHED_RESULT_FILE, "first.json", "logs",
                                                             "logs/" + settings::CACHED_RESULT_FILE}));
        run(archive.parse_archive());
        EXPECT_EQ(archive.results()->get_overview().at("job"), Value("real"));
        EXPECT_TRUE(archive.health().is_null());
        for (const std::string name : {settings::CACHED_RESULT_FILE, "./" + settings::ZOLTO_HEALTH_FILE,
                                       std::string(".zipstamp"), std::string(".parsing"), std::string(".archives/x")})
            EXPECT_TRUE(capture->has("Member '" + name + "' of " + zip.string() +
                                     " left out: its name is one of the viewer's own files"))
                << name;
    }
    // The stamp is the viewer's: a later start takes the same directory and cache.
    EXPECT_NE(read_file(unzip / "run" / ".zipstamp").find("inode"), std::string::npos);
    Archive restarted(zip, unzip);
    EXPECT_EQ(restarted.dir(), unzip / "run");
    capture->clear();
    run(restarted.parse_archive());
    EXPECT_EQ(restarted.results()->get_overview().at("job"), Value("real"));
    EXPECT_FALSE(capture->has("unzip to cached_directory: " + restarted.dir().string()));
    EXPECT_EQ(tree(unzip), (std::vector<std::string>{"run", "run/.zipstamp", "run/" + settings::CACHED_RESULT_FILE,
                                                     "run/first.json", "run/logs",
                                                     "run/logs/" + settings::CACHED_RESULT_FILE}));
}

// A member that cannot be written as it is named is left out with a
// warning and the rest served: one below a path another member has as a
// file (the file is kept, in either order), one nested past the
// platform's path limit, one with a name past the name limit.
TEST_F(ArchiveTest, MembersThatCannotBeWrittenAreLeftOutAndTheRestServed) {
    std::string deep;
    for (int i = 0; i < 3000; ++i) deep += "d/";
    deep += "deep.log";
    const std::string long_name = "logs/" + std::string(300, 'n') + ".log";
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> members;  // in archive order
        std::string left_out, reason;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"file first", {{"linkdir", "a file"}, {"linkdir/x", "x"}, {"ok.log", "ok"}}, "linkdir/x",
         "'linkdir' is a file of the archive, not a folder", {"linkdir", "ok.log"}},
        {"file last", {{"linkdir/x", "x"}, {"linkdir/y/z", "z"}, {"ok.log", "ok"}, {"linkdir", "a file"}}, "linkdir/y/z",
         "'linkdir' is a file of the archive, not a folder", {"linkdir", "ok.log"}},
        {"too deep", {{deep, "deep"}, {"ok.log", "ok"}}, deep.substr(0, 200) + "...",
         "its path is longer than the platform's limit of " + std::to_string(PATH_MAX) + " bytes", {"ok.log"}},
        {"name too long", {{long_name, "long"}, {"logs/ok.log", "ok"}}, long_name.substr(0, 200) + "...",
         "a name in its path is longer than " + std::to_string(NAME_MAX) + " bytes", {"logs", "logs/ok.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        const fs::path zip = work / "run.zip";
        ZipBuilder builder(zip);
        for (const auto& [name, content] : c.members) builder.file(name, content);
        builder.close();
        capture->clear();
        Archive archive(zip);
        EXPECT_EQ(listed(archive), c.listed);
        EXPECT_TRUE(capture->has("Member '" + c.left_out + "' of " + zip.string() + " left out: " + c.reason));
        const std::string kept = c.listed.back();
        EXPECT_EQ(run(archive.read_file(kept)).at("file_content"), Value(kept.ends_with("ok.log") ? "ok" : "a file"));
    }
}

// Members whose cleaned paths are equal stand for one file: the last of
// them, as a sequential extraction leaves it, whether the path is parsed
// from a member extracted alone, served after the whole extraction, or
// read again by a later start in the same directory, in either order.
TEST_F(ArchiveTest, MembersOfOnePathAreReadAsOneOnEveryRoad) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    auto doc = [](const std::string& job) {
        return R"({"meta": {"job": ")" + job + R"("}, "scripts": [], "summary": {}})";
    };
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> members;  // name, job
        std::string want;
    };
    const Case cases[] = {
        {"plain then dotted", {{"first.json", "a"}, {"./first.json", "b"}}, "b"},
        {"dotted then plain", {{"./first.json", "a"}, {"first.json", "b"}}, "b"},
        {"plain then rooted", {{"first.json", "a"}, {"/first.json", "b"}}, "b"},
        {"dotted alone", {{"./first.json", "a"}}, "a"},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool kept : {true, false}) {
            for (const bool file_first : {false, true}) {
                SCOPED_TRACE(c.what + (kept ? ", kept" : ", temporary") + (file_first ? ", file first" : ", parse first"));
                const fs::path zip = zips / ("run" + std::to_string(++n) + ".zip");
                ZipBuilder builder(zip);
                for (const auto& [name, job] : c.members) builder.file(name, doc(job));
                builder.file("other", "x").close();
                auto job_of = [](Archive& a) {
                    run(a.parse_archive());
                    return std::string(a.results()->get_overview().at("job").as_string());
                };
                auto served = [](Archive& a) {
                    const Value page = run(a.read_bytes((a.dir() / "first.json").string()));
                    return std::string(parse_json(page.at("file_content").as_string()).at("meta").at("job").as_string());
                };
                const fs::path where = kept ? unzip : fs::path();
                Archive archive(zip, where);
                if (file_first) {
                    EXPECT_EQ(served(archive), c.want);
                    EXPECT_EQ(job_of(archive), c.want);
                } else {
                    EXPECT_EQ(job_of(archive), c.want);
                    EXPECT_EQ(served(archive), c.want);
                }
                Archive restarted(zip, where);
                EXPECT_EQ(job_of(restarted), c.want);
                EXPECT_EQ(served(restarted), c.want);
            }
        }
    }
}

// A task log named twice reads as its last copy on every road, whole or as
// lines, as the listing sizes it; a task log is text whatever its task's
// name, while other names keep their guessed type.
TEST_F(ArchiveTest, TaskLogsOfOnePathAreReadAsOneOnEveryRoad) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const std::string first = "first task log\n", second = "second task log, longer\n";
    int n = 0;
    for (const bool kept : {true, false}) {
        for (const bool parse_first : {false, true}) {
            SCOPED_TRACE(std::string(kept ? "kept" : "temporary") + (parse_first ? ", parse first" : ", file first"));
            const fs::path zip = zips / ("run" + std::to_string(++n) + ".zip");
            ZipBuilder(zip)
                .file("TaskLog.a", first, false)
                .file("notes.txt", "first notes\n", false)
                .file("first.json", kDoc)
                .file("TaskLog.z", second, false)
                .file("notes.tx2", "second notes\n", false)
                .close();
            tests::support::rename_members(zip, "TaskLog.z", "TaskLog.a");
            tests::support::rename_members(zip, "notes.tx2", "notes.txt");

            Archive archive(zip, kept ? unzip : fs::path());
            if (parse_first) run(archive.parse_archive(kept));
            const Value whole = run(archive.read_file("TaskLog.a"));
            EXPECT_EQ(whole.at("file_content"), Value(second));
            EXPECT_EQ(whole.at("content_type"), Value("text/plain"));
            EXPECT_EQ(run(archive.read_file("TaskLog.a", true)).at("file_content"), Value(List{second}));
            EXPECT_EQ(run(archive.read_file("notes.txt")).at("file_content"), Value("second notes\n"));
            const std::string log = (archive.dir() / "TaskLog.a").string();
            EXPECT_EQ(run(archive.read_bytes(log)).at("file_content"), Value(second));
            const Value lines = run(archive.read_lines(log, 0, 10));
            EXPECT_EQ(lines.at("count"), Value(1));
            EXPECT_EQ(lines.at("file_content"), Value(second));
            for (const Value& e : run(archive.listdir()))
                if (e.at("item_path") == Value("TaskLog.a")) {
                    EXPECT_EQ(e.at("file_size"), Value(static_cast<std::int64_t>(second.size())));
                }
        }
    }
    // What follows "TaskLog." names a task, not a type; other names keep theirs.
    const fs::path zip = zips / "names.zip";
    ZipBuilder(zip).file("TaskLog.json", "j\n").file("TaskLog.sh", "s\n").file("logs/TaskLog.Task-1", "t\n")
        .file("notes.json", "{}").close();
    Archive archive(zip);
    for (const std::string name : {"TaskLog.json", "TaskLog.sh", "logs/TaskLog.Task-1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(archive.read_file(name)).at("content_type"), Value("text/plain"));
    }
    EXPECT_EQ(run(archive.read_file("notes.json")).at("file_content"), Value("Could not read file."));
}

// The viewer's own files in a working directory (the stamp, the flags, the
// temporary files of a write or an extraction, as a stopped server leaves
// them) are neither listed nor served, in either mode; the cache and the
// health file are the run's.
TEST_F(ArchiveTest, OwnFilesAreNeitherListedNorServed) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const std::vector<std::string> own = {
        ".zipstamp", ".parsing", ".archives", "..zipstamp.tmp-Ab12Cd", "." + settings::CACHED_RESULT_FILE + ".tmp-Xy34Zw",
        ".zolto-part-12-3", "logs/.zolto-part-12-4",
    };
    int n = 0;
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "kept" : "temporary");
        const fs::path zip = zips / ("run" + std::to_string(++n) + ".zip");
        ZipBuilder(zip).file("first.json", kDoc).file("logs/t.log", "line\n").close();
        Archive archive(zip, kept ? unzip : fs::path());
        run(archive.parse_archive(true));
        const fs::path dir = archive.dir();
        write_file(dir / settings::ZOLTO_HEALTH_FILE, "{}");
        for (const std::string& name : own)
            if (!present(dir / name)) write_file(dir / name, "own\n");
        EXPECT_EQ(listed(archive), (std::vector<std::string>{settings::CACHED_RESULT_FILE, "first.json", "logs",
                                                             "logs/t.log", settings::ZOLTO_HEALTH_FILE}));
        for (const std::string& name : own) {
            SCOPED_TRACE(name);
            EXPECT_THROW(run(archive.read_file(name)), FileNotFoundError);
            EXPECT_THROW(run(archive.read_file("logs/../" + name)), FileNotFoundError);
            EXPECT_THROW(run(archive.read_bytes((dir / name).string())), FileNotFoundError);
            EXPECT_THROW(run(archive.read_lines((dir / name).string(), 0, 10)), FileNotFoundError);
            EXPECT_THROW(run(archive.listdir(name)), FileNotFoundError);
        }
        EXPECT_NE(run(archive.read_bytes((dir / settings::CACHED_RESULT_FILE).string())).at("file_content"), Value(""));
        EXPECT_EQ(run(archive.read_bytes((dir / settings::ZOLTO_HEALTH_FILE).string())).at("file_content"), Value("{}"));
    }
}

// A link planted in a kept working tree is never followed: to every reader
// it is a file or folder that is not there, with openat2 and with the walk
// used where the kernel lacks it, and no listing names it.
TEST_F(ArchiveTest, PlantedLinksAreFilesThatAreNotThere) {
    const fs::path outside = scratch.path() / "outside";
    write_file(outside / "secret.txt", "secret\n");
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("logs/t.log", "line\n").close();
    Archive archive(zip, unzip);
    run(archive.extract_archive());
    const fs::path dir = archive.dir();
    fs::create_symlink(outside / "secret.txt", dir / "planted.txt");
    fs::create_directory_symlink(outside, dir / "planted");
    fs::create_directory_symlink(outside, dir / "logs" / "planted");
    fs::create_symlink(scratch.path() / "nowhere", dir / "logs" / "dangling.log");
    EXPECT_EQ(listed(archive), (std::vector<std::string>{"logs", "logs/t.log"}));
    for (const bool openat2 : {true, false}) {
        viewcore::detail::have_openat2 = openat2;
        for (const std::string name : {"planted.txt", "planted/secret.txt", "logs/planted/secret.txt"}) {
            SCOPED_TRACE(name + (openat2 ? " (openat2)" : " (walk)"));
            EXPECT_THROW(run(archive.read_file(name)), FileNotFoundError);
            EXPECT_THROW(run(archive.read_bytes((dir / name).string())), FileNotFoundError);
            EXPECT_THROW(run(archive.read_lines((dir / name).string(), 0, 10)), FileNotFoundError);
        }
        for (const std::string folder : {"planted", "logs/planted"}) {
            SCOPED_TRACE(folder + (openat2 ? " (openat2)" : " (walk)"));
            EXPECT_THROW(run(archive.listdir(folder)), FileNotFoundError);
        }
    }
    viewcore::detail::have_openat2 = true;
}

// ---------------------------------------------------------------- working trees that went or were replaced

// A working tree removed (a tmp cleaner) or renamed from outside is made
// again and the run extracted again at the next access, under the same
// path, so results parsed before still find their files.
TEST_F(ArchiveTest, AWorkingTreeThatWentIsMadeAgainAndExtractedAgain) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    struct Case {
        std::string what;
        bool kept;
        std::function<void(const fs::path&)> lose;
    };
    const Case cases[] = {
        {"temporary removed", false, [](const fs::path& d) { fs::remove_all(d); }},
        {"kept removed", true, [](const fs::path& d) { fs::remove_all(d); }},
        {"kept renamed", true, [](const fs::path& d) { fs::rename(d, d.string() + ".old"); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool parse_first : {true, false}) {
            SCOPED_TRACE(c.what + (parse_first ? ", parse first" : ", file first"));
            const fs::path zip = zips / ("run" + std::to_string(++n) + ".zip");
            ZipBuilder(zip).file("first.json", kDoc).file("logs/t.log", "line\n").close();
            Archive archive(zip, c.kept ? unzip : fs::path());
            run(archive.parse_archive(c.kept));
            const fs::path dir = archive.dir();
            const std::string log = (dir / "logs" / "t.log").string();
            EXPECT_EQ(run(archive.read_lines(log)).at("count"), Value(1));
            c.lose(dir);
            capture->clear();
            if (parse_first) {
                EXPECT_NO_THROW(run(archive.parse_archive()));
                ASSERT_NE(archive.results(), nullptr);
                EXPECT_EQ(archive.results()->get_overview().at("job"), Value("one"));
            }
            EXPECT_EQ(run(archive.read_lines(log)).at("count"), Value(1));
            EXPECT_EQ(listed(archive), (std::vector<std::string>{"first.json", "logs", "logs/t.log"}));
            EXPECT_EQ(archive.dir(), dir);
            EXPECT_TRUE(capture->has("The working directory " + dir.string() + " of " + zip.string() +
                                     " is gone or was replaced: making it again and extracting again"));
            run(archive.parse_archive());
            EXPECT_EQ(archive.results()->get_overview().at("job"), Value("one"));
        }
    }
}

// A failure in the working tree names the run's folder, never a file of
// the viewer's own (the flags).
TEST_F(ArchiveTest, FailuresNameNoBookkeepingFile) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path zip = zips / "run.zip";
    ZipBuilder(zip).file("first.json", kDoc).close();
    Archive archive(zip, unzip);
    fs::create_directory(unzip / "run" / ".parsing");
    fs::create_directory(unzip / "run" / ".archives");
    for (const auto& attempt : std::vector<std::function<void()>>{[&] { run(archive.parse_archive()); },
                                                                   [&] { run(archive.extract_archive()); }}) {
        try {
            attempt();
            ADD_FAILURE() << "no failure";
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()).find(".parsing"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(".archives"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find((unzip / "run").string()), std::string::npos) << e.what();
        }
    }
}

// No link inside a kept working tree is followed: a run's folder replaced
// by a link, a link one level down, or one in a results file's place;
// nothing outside is served, listed, emptied or written, and the run is
// served from a tree of its own again.
TEST_F(ArchiveTest, LinksInAKeptWorkingTreeAreNeverFollowed) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path outside = scratch.path() / "outside";
    write_file(outside / "secret.txt", "secret\n");
    write_file(outside / "first.json", R"({"meta": {"job": "outside"}, "scripts": [], "summary": {}})");
    write_file(outside / "t.log", "outside one\noutside two\n");
    const std::vector<std::string> outside_tree = tree(outside);
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> replace;
        bool restart;  // a new archive object, as at the next start
    };
    const Case cases[] = {
        {"run folder", [&](const fs::path& d) { fs::remove_all(d); fs::create_directory_symlink(outside, d); }, false},
        {"run folder at restart", [&](const fs::path& d) { fs::remove_all(d); fs::create_directory_symlink(outside, d); }, true},
        {"one level down", [&](const fs::path& d) { fs::remove_all(d / "logs"); fs::create_directory_symlink(outside, d / "logs"); }, false},
        {"one level down at restart", [&](const fs::path& d) { fs::remove_all(d / "logs"); fs::create_directory_symlink(outside, d / "logs"); }, true},
        {"results file at restart", [&](const fs::path& d) { fs::remove(d / "first.json"); fs::create_symlink(outside / "first.json", d / "first.json"); }, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path zip = zips / ("run" + std::to_string(++n) + ".zip");
        ZipBuilder(zip).file("first.json", kDoc).file("logs/t.log", "line\n").close();
        auto first = std::make_unique<Archive>(zip, unzip);
        const fs::path dir = first->dir();
        run(first->extract_archive());
        c.replace(dir);
        if (c.restart) first = std::make_unique<Archive>(zip, unzip);
        Archive& archive = *first;
        const std::string log = (dir / "logs" / "t.log").string();
        EXPECT_THROW(run(archive.read_lines((dir / "secret.txt").string())), FileError);
        EXPECT_THROW(run(archive.read_lines((dir / "logs" / "secret.txt").string())), FileError);
        const std::vector<std::string> entries = listed(archive);
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "secret.txt"), 0);
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "logs/secret.txt"), 0);
        run(archive.parse_archive());
        EXPECT_EQ(archive.results()->get_overview().at("job"), Value("one"));
        // The zip changes: the old content goes and the new one is extracted, all inside.
        ZipBuilder(zip).file("first.json", kDoc).file("logs/t.log", "new\nlines\n").close();
        EXPECT_EQ(run(archive.read_lines(log)).at("count"), Value(2));
        EXPECT_EQ(tree(outside), outside_tree);
        EXPECT_EQ(read_file(outside / "secret.txt"), "secret\n");
        EXPECT_EQ(read_file(outside / "t.log"), "outside one\noutside two\n");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
    }
}

// At start-up an entry that is no directory where a run's folder belongs
// (a link, a plain file) is set aside with a warning, and the run served.
TEST_F(ArchiveTest, AnEntryInTheRunFoldersPlaceIsSetAsideAtStart) {
    RegistryGuard reg({{"first.json", stand_in("First", "first.json")}});
    const fs::path outside = scratch.path() / "outside";
    write_file(outside / "keep.txt", "keep");
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> put;
    };
    const Case cases[] = {
        {"plain file", [](const fs::path& d) { write_file(d, "a file where the directory goes"); }},
        {"link to a folder", [&](const fs::path& d) { fs::create_directory_symlink(outside, d); }},
        {"dangling link", [&](const fs::path& d) { fs::create_symlink(scratch.path() / "nowhere", d); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = "run" + std::to_string(++n);
        const fs::path zip = zips / (stem + ".zip");
        ZipBuilder(zip).file("first.json", kDoc).file("logs/t.log", "line\n").close();
        c.put(unzip / stem);
        const auto before = fs::symlink_status(unzip / stem).type();
        capture->clear();
        std::unique_ptr<Archive> archive;
        ASSERT_NO_THROW(archive = std::make_unique<Archive>(zip, unzip));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(unzip / stem)));
        const fs::path aside = unzip / (stem + ".set-aside-1");
        EXPECT_EQ(fs::symlink_status(aside).type(), before);
        EXPECT_TRUE(capture->has((unzip / stem).string() + " is no working directory the viewer made: set aside as " +
                                 aside.string()));
        run(archive->parse_archive());
        EXPECT_EQ(archive->results()->get_overview().at("job"), Value("one"));
        EXPECT_EQ(run(archive->read_lines((unzip / stem / "logs" / "t.log").string())).at("count"), Value(1));
        EXPECT_EQ(tree(outside), std::vector<std::string>{"keep.txt"});
    }
}

TEST(StaleWorkingDirectoriesTest, OnlyThoseOfProcessesThatNoLongerRunAreRemoved) {
    TempDir scratch;
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_tmpdir = saved ? saved : "";
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    // A pid that no longer runs: a child that has exited and been reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string dead = "zolto.logviewer." + std::to_string(child) + "-12345-abcdef";
    write_file(scratch.path() / dead / "run.log", "left behind");
    const std::string untagged = "zolto.logviewer.abcdef";
    write_file(scratch.path() / untagged / "x", "");
    const std::string other = "other.1-1-x";
    write_file(scratch.path() / other / "x", "");
    fs::path mine;
    {
        Archive live(scratch.path() / "run.zip");
        mine = live.dir();
        EXPECT_EQ(remove_stale_working_dirs(), 1u);
        EXPECT_TRUE(present(mine));  // this process's own
    }
    EXPECT_FALSE(present(scratch.path() / dead));
    EXPECT_TRUE(present(scratch.path() / untagged));  // no owner recorded: left alone
    EXPECT_TRUE(present(scratch.path() / other));
    if (saved) ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

// Stats through held folders answer as stats by path: within a round for
// files changed under a held folder, from the next round on for the held
// folder itself renamed, replaced or removed.
TEST(FolderHandlesTest, AnswersAsAStatByPath) {
    TempDir tmp("folder-handles");
    const fs::path held = tmp.path() / "held";
    const fs::path file = held / "team" / "week" / "run.zip";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "first";
    auto by_path = [](const fs::path& p) -> std::optional<FileIdentity> {
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        return identity_of(st);
    };
    FolderHandles folders;
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        folders.next_round();
        EXPECT_EQ(folders.identity(file.string()), by_path(file));
        EXPECT_EQ(folders.identity(file.string() + ".missing"), std::nullopt);
    };
    check("first use");
    const auto first = folders.identity(file.string());
    ASSERT_TRUE(first);

    std::ofstream(file, std::ios::app) << " grown";
    EXPECT_EQ(folders.identity(file.string()), by_path(file)) << "same round";
    EXPECT_NE(folders.identity(file.string()), first);

    fs::rename(held, tmp.path() / "old");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "another";
    check("held folder replaced");

    fs::remove_all(held);
    check("held folder removed");
    EXPECT_EQ(folders.identity(file.string()), std::nullopt);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "back";
    check("held folder made again");

    // Paths without a folder that far up, or relative ones, are stat'ed as given.
    const std::string relative = fs::relative(file, fs::current_path()).string();
    EXPECT_EQ(folders.identity(relative), by_path(file));
    EXPECT_EQ(folders.identity("/"), by_path("/"));
}

}  // namespace
}  // namespace zolto::log::commands::archive
