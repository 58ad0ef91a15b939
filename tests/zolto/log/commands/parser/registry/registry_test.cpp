#include "zolto/log/commands/parser/registry/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"

namespace zolto::log::commands::parser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parsercore::testing::TempDir;
using parsercore::testing::WatchedArchive;

// Each registered results file with a sample of it (none for the
// logs-only parser, which reads no file).
struct Sample {
    std::string name;
    std::string fixture;
};
const Sample kSamples[] = {
    {"results.json", "resultsreader/fixtures/results.json"},
    {"ResultsDetails.xml", "reportxml/fixtures/ResultsDetails.xml"},
    {"xunit.xml", "xunitreader/fixtures/pytest-xunit2.xml"},
    {"output.xml", "robotreader/fixtures/single/output.xml"},
    {"CleanResultsDetails.yaml", "scruboreader/fixtures/CleanResultsDetails.yaml"},
    {RAW_LOG_NAME, ""},
};

const ParserClass& parser_for(const std::string& name) {
    for (const auto& [file, cls] : FILE2PARSER)
        if (file == name) return cls;
    throw std::logic_error("not registered: " + name);
}

class ParseOffTheLoop : public ::testing::Test {
protected:
    // The sample in a run directory of its own, under its registered name.
    fs::path run_dir(const Sample& s) {
        const fs::path dir = tmp.path() / s.name;
        fs::create_directories(dir);
        if (!s.fixture.empty()) fs::copy_file(fs::path(PARSER_TESTS) / s.fixture, dir / s.name);
        return dir;
    }
    TempDir tmp;
};

// Every parser reads its file, builds its records and indexes its sections
// on the worker pool: the loop thread never so much as asks the archive for
// its directory or file while it awaits the parse.
TEST_F(ParseOffTheLoop, EveryParserBuildsItsRecordsOnTheWorkers) {
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.name);
        WatchedArchive archive(run_dir(s));
        auto parser = parser_for(s.name).make(archive, {});
        parsercore::BaseResultsParser* parsed = viewcore::run_until_complete(parser->async_parse());
        EXPECT_EQ(parsed, parser.get());
        EXPECT_TRUE(parser->parsed());
        if (s.name != RAW_LOG_NAME) EXPECT_FALSE(parser->sections_dict().empty());
        const auto threads = archive.threads();
        EXPECT_FALSE(threads.empty());
        EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    }
}

// A parse running when the program's worker pool shuts down is abandoned
// at its next check rather than run to its end: the shutdown does not wait
// for it, and its awaiter gets Abandoned instead of a parser.
TEST_F(ParseOffTheLoop, AParseUnderWayWhenTheWorkersStopIsAbandoned) {
    for (const Sample& s : kSamples) {
        if (s.name == RAW_LOG_NAME) continue;  // no file, no records: nothing long to stop
        SCOPED_TRACE(s.name);
        WatchedArchive archive(run_dir(s));
        auto parser = parser_for(s.name).make(archive, {});
        viewcore::WorkerPool workers(2);
        asio::io_context loop;
        auto busy = asio::make_work_guard(loop);
        std::thread runner([&] { loop.run(); });
        archive.loop = runner.get_id();
        archive.hold_until_abandoned = true;
        auto outcome = asio::co_spawn(loop, parser->async_parse(), asio::use_future);
        archive.started.get_future().wait();
        workers.shutdown();
        EXPECT_THROW(outcome.get(), viewcore::Abandoned);
        EXPECT_FALSE(parser->parsed());
        busy.reset();
        runner.join();
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser
