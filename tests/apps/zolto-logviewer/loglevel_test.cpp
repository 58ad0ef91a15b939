// The program's --log-level: at debug each run listed "errored" is logged
// with why (the zip that cannot be read, or every parser tried and its
// failure); at the default level none of that shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;
using tests::support::ZipBuilder;

// An output.xml as Robot Framework 7 writes it (schema 5: start and
// elapsed in place of starttime and endtime).
const char* const kRobot7Output = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<robot generator="Robot 7.0 (Python 3.11.2 on linux)" generated="2024-01-31T08:16:03.120000" rpa="false" schemaversion="5">
<suite id="s1" name="Login"><test id="s1-t1" name="A"><status status="PASS" start="2024-01-31T08:15:02.251000" elapsed="0.1"/></test>
<status status="PASS" start="2024-01-31T08:15:02.251000" elapsed="0.2"/></suite>
<statistics/><errors/></robot>
)xml";

struct ErroredRun {
    const char* name;  // of the zip
    std::function<void(const fs::path& zip)> make;
    std::string why;  // in the line that lists it errored
};

const std::vector<ErroredRun>& errored_runs() {
    static const std::vector<ErroredRun> runs = {
        {"bad.zip", [](const fs::path& zip) { tests::support::write_file(zip, "a text file, no zip"); },
         "Not a zip archive"},
        {"truncated.zip",
         [](const fs::path& zip) {
             {
                 ZipBuilder whole(zip);
                 whole.file("results.json", std::string(4000, ' ') + "{}");
                 whole.close();
             }
             fs::resize_file(zip, fs::file_size(zip) / 2);
         },
         "Not a zip archive"},
        {"unknown.zip", [](const fs::path& zip) { ZipBuilder(zip).file("results.xml", "<results/>").close(); },
         "it holds none of the files the parsers read (results.json, "},
        {"json.zip", [](const fs::path& zip) { ZipBuilder(zip).file("results.json", "{\"job\": ").close(); },
         "results.json: invalid JSON"},
        {"xunit.zip", [](const fs::path& zip) { ZipBuilder(zip).file("xunit.xml", "<testsuite><testcase").close(); },
         "xunit.xml: unclosed token"},
        {"robot7.zip", [](const fs::path& zip) { ZipBuilder(zip).file("output.xml", kRobot7Output).close(); },
         "output.xml: robot output schema version 5 is not read (only versions up to 4)"},
    };
    return runs;
}

struct Listed {
    std::string output;  // the program's whole output
    fs::path archives;   // where the runs were
};

// Lists every run once, stops the program and gives its whole output.
Listed list_runs(const std::vector<std::string>& extra) {
    ServedProgram program;
    Listed listed{"", program.root / "archives"};
    for (const ErroredRun& run : errored_runs()) run.make(listed.archives / run.name);
    const unsigned short port = program.start(listed.archives.string(), extra);
    EXPECT_NE(port, 0);
    if (port != 0) {
        const HttpResult page = http_request(port, "/results?limit=50");
        EXPECT_EQ(page.status, 200u) << page.body;
        for (const ErroredRun& run : errored_runs())
            EXPECT_NE(page.body.find((listed.archives / run.name).string() + "\", \"status\": \"errored\"}"),
                      std::string::npos)
                << run.name << ": " << page.body;
        ::kill(program.pid, SIGTERM);
        const int status = program.wait_exit(std::chrono::seconds(30));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    listed.output = program.output;
    return listed;
}

// What follows "(zip) listed as errored: " in its line of the output.
std::string errored_reason(const std::string& output, const fs::path& zip) {
    const std::string mark = "(" + zip.string() + ") listed as errored: ";
    const auto at = output.find(mark);
    if (at == std::string::npos) return "<no line>";
    const auto from = at + mark.size();
    return output.substr(from, output.find('\n', from) - from);
}

TEST(ProgramLogLevel, DebugSaysWhyEachErroredRunFailed) {
    const Listed listed = list_runs({"--log-level", "debug"});
    for (const ErroredRun& run : errored_runs()) {
        SCOPED_TRACE(run.name);
        const std::string reason = errored_reason(listed.output, listed.archives / run.name);
        EXPECT_NE(reason.find(run.why), std::string::npos) << reason << "\n" << listed.output;
    }
    // Each parser's own failure, as the archive logs it.
    for (const char* file : {"results.json", "xunit.xml", "output.xml"})
        EXPECT_NE(listed.output.find(std::string("Exception encountered when parsing file: ") + file), std::string::npos)
            << listed.output;
}

TEST(ProgramLogLevel, DefaultLevelKeepsTheReasonsOut) {
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--log-level", "info"}}) {
        SCOPED_TRACE(extra.empty() ? "default" : "info");
        const std::string output = list_runs(extra).output;
        EXPECT_NE(output.find("Serving 6 archives"), std::string::npos) << output;
        EXPECT_EQ(output.find("listed as errored"), std::string::npos) << output;
        EXPECT_EQ(output.find("Exception encountered"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace zolto::test
