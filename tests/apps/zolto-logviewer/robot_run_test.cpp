// A robot run end to end: an archive holding a Robot Framework output.xml
// is listed as completed, and its test and keyword sections show their
// messages through the section route.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;
namespace cmd = zolto::log::commands;

// Reads a file from the robot reader's fixture directory. A missing file is recorded as a failure
// before the read is attempted.
std::string fixture(const std::string& name) {
    const std::string path = std::string(ROBOTREADER_FIXTURES) + "/" + name;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << name;
    return tests::support::read_file(path);
}

TEST(RobotRun, SectionsShowTheirMessages) {
    ServedProgram program;
    const fs::path archives = program.root / "archives";
    fs::create_directories(archives);
    tests::support::ZipBuilder(archives / "robot.zip").file("output.xml", fixture("directory/output.xml")).close();
    const unsigned short port = program.start(archives.string());
    ASSERT_NE(port, 0);

    HttpResult page = http_request(port, "/results?offset=0&limit=10");
    ASSERT_EQ(page.status, 200u) << page.body;
    // The archive directory holds only robot.zip, so the first listed entry is its run.
    cmd::viewcore::Value entry = cmd::viewcore::parse_json(page.body).at("results").as_list().at(0);
    EXPECT_EQ(entry.at("status"), cmd::viewcore::Value("completed")) << page.body;
    EXPECT_EQ(entry.at("result_format"), cmd::viewcore::Value("robot")) << page.body;

    // A section id and the message texts expected from it, in order.
    struct Case {
        const char* section;
        std::vector<std::string> texts;
    } cases[] = {
        {"3", {"Login page open"}},                                // keyword of a nested suite's test
        {"5", {"Banner was 'Welcome' instead of 'Locked'"}},       // failing keyword
        {"7", {"User alice created"}},                             // test, two suites down
        {"10", {"Removal is disabled"}},                           // keyword of a skipped test
    };
    // Each section is asked for under the id LOG0000001, taken to be the id of the only run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        // A limit of 100 is wide enough to get every message of a section in one page.
        HttpResult r = http_request(port, std::string("/results/LOG0000001/sections/") + c.section + "?offset=0&limit=100");
        ASSERT_EQ(r.status, 200u) << r.body;
        cmd::viewcore::Value body = cmd::viewcore::parse_json(r.body);
        std::vector<std::string> texts;
        // Each message is a list whose third element is its text.
        for (const cmd::viewcore::Value& m : body.at("logs").at("file_content").as_list())
            texts.emplace_back(m.as_list().at(2).as_string());
        EXPECT_EQ(texts, c.texts) << r.body;
        // The reported count must match the number of messages, so a page that lost or padded
        // entries fails here too.
        EXPECT_EQ(body.at("logs").at("count"), cmd::viewcore::Value(static_cast<long>(c.texts.size())));
    }
}

}  // namespace
}  // namespace zolto::test
