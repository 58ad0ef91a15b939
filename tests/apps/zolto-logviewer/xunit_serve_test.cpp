// The program over an archive whose results file is pytest's xunit report:
// the results list shows it "completed" with the counts pytest printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;
using log::commands::viewcore::Value;

// Reads the file's bytes unchanged (binary mode, so no line-ending translation) into one string,
// which is then packed into the archive.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ProgramXunit, ListsPytestArchiveCompletedWithPytestsCounts) {
    ServedProgram program;
    const fs::path archives = program.root / "archives";
    fs::create_directories(archives);
    // The archive holds only the pytest report, under the name xunit.xml; the listing below is
    // expected to mark it with result_format "xunit".
    tests::support::ZipBuilder zip(archives / "pytest-run.zip");
    zip.file("xunit.xml", read(fs::path(XUNIT_FIXTURES) / "pytest-xunit2.xml"));
    zip.close();

    const unsigned short port = program.start(archives.string());
    ASSERT_NE(port, 0);
    HttpResult page = http_request(port, "/results");
    ASSERT_EQ(page.status, 200u) << page.body;
    Value body = log::commands::viewcore::parse_json(page.body);
    // A count of one means the single archive gave exactly one entry, so results[0] below is this
    // run.
    ASSERT_EQ(body.at("count"), Value(1)) << page.body;
    const Value& entry = body.at("results").as_list().at(0);
    EXPECT_EQ(entry.at("status"), Value("completed")) << page.body;
    EXPECT_EQ(entry.at("result_format"), Value("xunit"));
    // pytest: "1 failed, 3 passed, 1 skipped, 1 error".
    const Value& summary = entry.at("summary");
    // The total is the sum of the four counts checked next: 3 passed + 1 failed + 1 skipped + 1
    // error = 6.
    EXPECT_EQ(summary.at("total_tasks"), Value(6));
    EXPECT_EQ(summary.at("pass"), Value(3));
    EXPECT_EQ(summary.at("fail"), Value(1));
    EXPECT_EQ(summary.at("skip"), Value(1));
    EXPECT_EQ(summary.at("error"), Value(1));
}

}  // namespace
}  // namespace zolto::test
