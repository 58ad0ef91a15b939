// A run archive as a finished run leaves it: the framework's results.json,
// the task log written by the real task-log handler and other run files,
// parsed through the registry and read section by section.
#include <gtest/gtest.h>

#include "facility/logging/logging.hpp"
#include "facility/process/process.hpp"
#include <algorithm>

#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "tests/zolto/log/commands/archive/document_bytes.hpp"
#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/varno/varno.hpp"

namespace zolto::log::commands::archive {

using namespace viewcore;
namespace {

namespace fs = std::filesystem;
namespace logging = facility::logging;
using tests::support::TempDir;
using tests::support::ZipBuilder;

using tests::support::run;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The task log, as the logging half writes it during a run.
        fs::path log_path = scratch / "TaskLog.T1";
        facility::process::set_identity_overrides({[] { return 4242; }, [] { return std::string("testhost"); }});
        auto handler = std::make_shared<zolto::log::varno::TaskLogHandler>(log_path.string());
        logging::Logger& logger = logging::getLogger("zolto.tests.archive");
        logger.setLevel(logging::DEBUG);
        logger.setPropagate(false);
        logger.addHandler(handler);
        auto size = [&] { return static_cast<std::int64_t>(fs::file_size(log_path)); };
        logger.info(logging::Msg("task starts"));
        tc_start = size();
        logger.info(logging::Msg("+++ R1: executing command 'show version' +++"));
        std::ofstream(log_path, std::ios::app) << "Version 24.1\nUptime 3 days\n";
        logger.info(logging::Msg("+++ R1: config +++"));
        std::ofstream(log_path, std::ios::app) << "hostname R1\n";
        logger.info(logging::Msg("testcase done"));
        tc_size = size() - tc_start;
        logger.info(logging::Msg("task ends"));
        logger.removeHandler(handler);
        handler->close();
        facility::process::set_identity_overrides({});
        log_size = size();

        Map tc{{"type", "TestCase"}, {"name", "tc_show"}, {"starttime", "2024-05-01 10:00:00"},
               {"stoptime", "2024-05-01 10:00:01"}, {"runtime", 1},
               {"logs", Map{{"file", "TaskLog.T1"}, {"begin", tc_start}, {"size", tc_size}}}};
        Map task{{"id", "T1"}, {"name", "T1"}, {"type", "Task"}, {"starttime", "2024-05-01 10:00:00"},
                 {"stoptime", "2024-05-01 10:00:01"}, {"runtime", 1}, {"logfile", "TaskLog.T1"},
                 {"summary", Map{{"passed", 1}}}, {"sections", List{Value(tc)}}};
        Map report{{"name", "job"}, {"id", "run-7654321"}, {"submitter", "bob"}, {"host", "testhost"},
                   {"runtime", 1.5}, {"starttime", "2024-05-01 10:00:00"}, {"stoptime", "2024-05-01 10:00:01"},
                   {"summary", Map{{"passed", 1}}}, {"tasks", List{Value(task)}}};
        ZipBuilder(zip)
            .file("results.json", to_json(Value(Map{{"version", 3}, {"report", Value(report)}})))
            .file("TaskLog.T1", tests::support::read_file(log_path))
            .file("env.txt", "PATH=/usr/bin\n")
            .file("logs/Provision.log", "provisioned\n")
            .close();
    }

    // What a viewer sees of the parsed archive.
    void check(BaseResultsParser& parser) {
        Value overview = parser.get_overview();
        EXPECT_EQ(overview.at("exec_host"), Value("testhost"));
        EXPECT_EQ(overview.at("archive_location"), Value(zip.string()));

        auto task = parser.get_section("1");
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(run(task->read_logs()).at("count"), Value(log_size));

        auto tc = parser.get_section("2");
        ASSERT_NE(tc, nullptr);
        Value page = run(tc->read_logs());
        EXPECT_EQ(page.at("count"), Value(tc_size));
        const std::string text(page.at("file_content").as_string());
        EXPECT_NE(text.find("executing command 'show version'"), std::string::npos);
        EXPECT_EQ(text.find("task starts"), std::string::npos);

        auto executions = run(tc->child_execute());
        ASSERT_EQ(executions.size(), 2u);
        EXPECT_EQ(executions[0].device, "R1");
        EXPECT_EQ(executions[0].title, "show version");
        EXPECT_EQ(executions[1].execute_type, "config");
        Value lines = run(executions[1].read_logs());
        EXPECT_NE(lines.at("file_content").as_string().find("hostname R1"), std::string::npos);
    }

    TempDir scratch;
    fs::path zip = scratch / "run-7654321.zip";
    std::int64_t tc_start = 0, tc_size = 0, log_size = 0;
};

TEST_F(EndToEnd, ParsedThroughTheRegistryThenReadOnDemand) {
    Archive archive(zip);
    run(archive.parse_archive(false, Map{{"result_id", "LOG0000001"}}));
    EXPECT_EQ(archive._result_parser(), "YamlResultParser");
    // Parsing took the results file alone; the first log page extracts the rest.
    EXPECT_FALSE(archive._uncompressed());
    ASSERT_NE(archive.results(), nullptr);
    EXPECT_EQ(archive.results()->result_id, "LOG0000001");
    check(*archive.results());
    EXPECT_TRUE(archive._uncompressed());

    List files = run(archive.listdir());
    std::vector<std::string> paths;
    for (const Value& e : files) paths.emplace_back(e.at("item_path").as_string());
    EXPECT_EQ(paths, (std::vector<std::string>{"env.txt", "logs", "logs/Provision.log", "results.json", "TaskLog.T1"}));
    EXPECT_EQ(run(archive.read_file("env.txt")).at("file_content"), Value("PATH=/usr/bin\n"));
    EXPECT_EQ(run(archive.read_file("results.json")).at("file_content"), Value("Could not read file."));
}

TEST_F(EndToEnd, CachedDocumentReadsTheSameSections) {
    fs::path unzip = scratch / "u";
    fs::create_directory(unzip);
    {
        Archive archive(zip, unzip);
        Archive* entered = run(archive.aenter());
        run(entered->parse_archive(true));
    }
    EXPECT_TRUE(fs::exists(unzip / "run-7654321" / settings::CACHED_RESULT_FILE));
    Archive cached(zip, unzip);
    run(cached.parse_archive());
    EXPECT_EQ(cached._result_parser(), "BaseResultsParser");
    check(*cached.results());

    // The document read back is the one that was stored: decoded and
    // written again, it gives the cache file's very bytes, and a cold parse
    // agrees with it.
    const std::string stored = tests::support::read_file(unzip / "run-7654321" / settings::CACHED_RESULT_FILE);
    EXPECT_EQ(to_json(viewcore::parse_json(stored)), stored);
    Archive cold(zip);
    run(cold.parse_archive());
    EXPECT_EQ(to_json(cold.results()->results()), to_json(cached.results()->results()));
    EXPECT_EQ(to_json(cold.results()->get_overview()), to_json(cached.results()->get_overview()));
}


// A run of each results format the registry reads, parsed and cached: the
// cache's bytes are the document's text as the parse that wrote it gives it
// (a non-ASCII character escaped, the cache being ASCII), so the cache sent
// as it stands answers as that run does.
TEST(CacheIsTheDocument, ForEveryFormat) {
    const fs::path data(ZOLTO_TEST_DATA_DIR);
    const fs::path parsers = data / ".." / "zolto" / "log" / "commands" / "parser";
    auto read = [](const fs::path& p) { return tests::support::read_file(p); };
    std::string accented = read(parsers / "resultsreader" / "fixtures" / "results.json");
    const std::size_t at = accented.find("cafe01");
    ASSERT_NE(at, std::string::npos);
    accented.replace(at, 6, "caf\xC3\xA9 \xF0\x9F\x9A\x80");
    // Past a slice of the writer, characters of 2, 3 and 4 bytes: whatever
    // the offset, slices end inside some of them.
    auto spread = [&accented, at](std::size_t offset) {
        std::string text(offset, 'x');
        for (int i = 0; i < 150000; ++i) text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x80";
        return std::string(accented).replace(at, 0, text);
    };
    struct Case {
        const char* name;
        std::string content;  // empty: the sample archive `name`
    } cases[] = {
        {"results.json", spread(0)},
        {"results.json", spread(1)},
        {"results.json", spread(2)},
        {"nightly.zip", ""},
        {"smoke.zip", ""},
        {"logs-only.zip", ""},
        {"results.json", accented},
        {"ResultsDetails.xml", read(parsers / "reportxml" / "fixtures" / "ResultsDetails.xml")},
        {"xunit.xml", read(parsers / "xunitreader" / "fixtures" / "pytest-xunit2.xml")},
        {"output.xml", read(parsers / "robotreader" / "fixtures" / "single" / "output.xml")},
        {"CleanResultsDetails.yaml", read(parsers / "scruboreader" / "fixtures" / "CleanResultsDetails.yaml")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const fs::path zip = scratch.path() / "run.zip";
        if (c.content.empty())
            fs::copy_file(data / "archives" / c.name, zip);
        else
            ZipBuilder(zip).file(c.name, c.content).close();
        const fs::path unzip = scratch.path() / "u";
        fs::create_directories(unzip);
        // The document of the parse that wrote the cache (some formats
        // give each parse new identifiers).
        std::string fresh;
        {
            Archive archive(zip, unzip);
            std::shared_ptr<BaseResultsParser> parsed = run(archive.parse_archive(true));
            ASSERT_NE(parsed, nullptr);
            if (!parsed->fully_decoded()) run(parsed->complete());
            fresh = to_json(std::as_const(*parsed).results());
        }
        const std::string cache = tests::support::read_file(unzip / "run" / settings::CACHED_RESULT_FILE);
        EXPECT_TRUE(std::all_of(cache.begin(), cache.end(), [](char b) { return (b & 0x80) == 0; }));
        if (std::all_of(fresh.begin(), fresh.end(), [](char b) { return (b & 0x80) == 0; }))
            EXPECT_TRUE(cache == fresh) << cache.size() << " against " << fresh.size() << " bytes";
        else
            EXPECT_TRUE(parse_json(cache) == parse_json(fresh));
        // A server started anew over the kept directory sends the cache.
        Archive again(zip, unzip);
        Document sent = run(again.document(true));
        ASSERT_TRUE(sent.file);
        EXPECT_TRUE(test::document_bytes(sent) == cache);
    }
}

}  // namespace
}  // namespace zolto::log::commands::archive
