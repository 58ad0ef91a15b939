// Result-details archives served by the program: a run whose report parses
// is listed and its sections and log pages are served; archives whose
// report is in the wrong namespace, malformed, not UTF-8 or of two document
// elements are listed "errored" without disturbing the rest of the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/zolto/log/commands/archiveindex/index_env.hpp"
#include "tests/server/http_client.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::test {
namespace {

using log::commands::viewcore::parse_json;
using log::commands::viewcore::Value;

// The namespace the report's document element must carry; the wrong-namespace archive swaps in
// another and so is listed errored.
const std::string kNs = "http://www.veska.com/ResultsDetails";

// Builds a ResultsDetails.xml with one suite called `name` and one script holding one test case
// and one step. `name` goes in unescaped, so "<b>" leaves an unclosed element. `tail` lands after
// the closing root, so "<again/>" gives a second document element.
std::string report(const std::string& ns, const std::string& name, const std::string& tail = "") {
    return "<?xml version='1.0'?>\n<ResultsDetails xmlns='" + ns + "'><testsuite><initinfo><name>" + name +
           "</name><jobid>job-7000001</jobid><host>exec01</host></initinfo>"
           "<runtime>0:00:30</runtime><summary><pass>1</pass><skip>0</skip></summary>"
           "<jobexecution><testscript><initinfo><taskid>Task-1</taskid><script><name>demo.py</name></script>"
           "<logfile>TaskLog.Task-1</logfile></initinfo>"
           "<testcase><initinfo><name>test_one</name><logfile begin='6' size='14'>TaskLog.Task-1</logfile><xref/>"
           "<step><id>1</id><name>first</name><runtime>0:00:00.25</runtime><logfile>TaskLog.Task-1</logfile><xref/>"
           "</step></initinfo><result>PASSED</result></testcase>"
           "<summary><pass>1</pass><skip>0</skip></summary></testscript></jobexecution></testsuite></ResultsDetails>" +
           tail;
}

TEST(ReportArchivesServed, ListedParsedAndPagedWhileBadReportsAreErrored) {
    ServedProgram run;
    const fs::path dir = run.root / "archives";
    fs::create_directories(dir);
    // The test case's logfile has begin 6 and size 14: skipping "first\n" (6 bytes) leaves the 14
    // bytes "test_one lines" as its slice.
    const std::string log = "first\ntest_one lines\nlast\n";
    write_zip(dir / "good.zip", {{"ResultsDetails.xml", report(kNs, "nightly")}, {"TaskLog.Task-1", log}});
    write_zip(dir / "wrong-namespace.zip", {{"ResultsDetails.xml", report("urn:wrong", "x")}});
    write_zip(dir / "malformed.zip", {{"ResultsDetails.xml", report(kNs, "<b>")}});
    // A lone 0xE9 byte followed by '<' is not valid UTF-8.
    write_zip(dir / "not-utf8.zip", {{"ResultsDetails.xml", report(kNs, "caf\xE9")}});
    write_zip(dir / "two-roots.zip", {{"ResultsDetails.xml", report(kNs, "x", "<again/>")}});

    const unsigned short port = run.start(dir.string());
    ASSERT_NE(port, 0);
    // All five zips count as archives, the errored ones included.
    EXPECT_EQ(run.archive_count, 5);

    HttpResult page = http_request(port, "/results?limit=10");
    ASSERT_EQ(page.status, 200u) << page.body;
    const Value listed = parse_json(page.body);
    std::map<std::string, std::string> status_by_file;
    std::string good_id;
    // Keys each listed entry by its zip's file name, so the check below does not depend on the
    // listing order. The good run's id is kept for the later routes.
    for (const Value& e : listed.at("results").as_list()) {
        const std::string file = fs::path(e.at("archive_location").as_string()).filename();
        status_by_file[file] = e.at("status").as_string();
        if (file == "good.zip") {
            good_id = e.at("result_id").as_string();
            EXPECT_EQ(e.at("job"), Value("nightly"));
            // The report's runtime 0:00:30 comes out as 30.0 seconds.
            EXPECT_EQ(e.at("run_time"), Value(30.0));
            EXPECT_EQ(e.at("result_format"), Value("veska"));
        }
    }
    // The whole map is compared, so a missing or extra archive fails the test.
    EXPECT_EQ(status_by_file, (std::map<std::string, std::string>{{"good.zip", "completed"},
                                                                  {"malformed.zip", "errored"},
                                                                  {"not-utf8.zip", "errored"},
                                                                  {"two-roots.zip", "errored"},
                                                                  {"wrong-namespace.zip", "errored"}}));
    ASSERT_FALSE(good_id.empty());

    HttpResult doc = http_request(port, "/results/" + good_id);
    ASSERT_EQ(doc.status, 200u) << doc.body;
    // The first script's sections: index 1 is the test case, after the script's own section.
    const Value sections = parse_json(doc.body).at("scripts").as_list().at(0).at("sections");
    ASSERT_EQ(sections.as_list().size(), 2u);
    const Value& testcase = sections.as_list()[1];
    EXPECT_EQ(testcase.at("section_name"), Value("test_one"));
    // The step's runtime 0:00:00.25 comes out as 0.25 seconds.
    EXPECT_EQ(testcase.at("steps").as_list().at(0).at("run_time"), Value(0.25));

    // The section route takes the id the document gave the test case, not its name.
    HttpResult logs = http_request(port, "/results/" + good_id + "/sections/" + std::string(testcase.at("id").as_string()));
    ASSERT_EQ(logs.status, 200u) << logs.body;
    // Only the test case's byte slice of TaskLog.Task-1 is served, not the whole log.
    EXPECT_EQ(parse_json(logs.body).at("logs").at("file_content"), Value("test_one lines"));
}

}  // namespace
}  // namespace zolto::test
