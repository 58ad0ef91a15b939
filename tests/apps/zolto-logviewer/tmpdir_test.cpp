// The program's temporary-files folder (its TMPDIR) removed, or full,
// while it serves: a run's document is answered all the same (written as
// it is made) or refused for now with 503 and the reason, never 500 nor a
// 404 for a run that is there; once the folder is back the run is served
// as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/zip.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;
namespace viewcore = log::commands::viewcore;

// The nightly sample run, one plugin's description padded to 12 MB: under
// a bound just above what its parse needs, its document does not fit in
// memory beside it and the server writes it to a file of its own.
std::string padded_results() {
    viewcore::Value doc = viewcore::parse_json(
        tests::support::read_file(fs::path(ZOLTO_TEST_DATA_DIR) / "runs" / "nightly" / "results.json"));
    doc["report"]["plugins"]["pre"].as_list().front()["description"] = std::string(12 * 1024 * 1024, 'p');
    return viewcore::to_json(doc);
}

// The server's document files under the temporary-files folder.
std::size_t document_files(const fs::path& tmp) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("document-")) ++n;
    return n;
}

// The least parse memory bound, in steps of 2 MiB, under which the run
// opens and its document is written to a file; empty when there is none.
std::string bound_for_a_document_file(const std::string& results) {
    for (int mib = 32; mib <= 128; mib += 2) {
        ServedProgram program;
        fs::create_directories(program.root / "archives");
        tests::support::ZipBuilder(program.root / "archives" / "run.zip").file("results.json", results).close();
        const std::string bound = std::to_string(mib) + "M";
        const unsigned short port = program.start((program.root / "archives").string(), {"--max-parse-memory", bound});
        if (port == 0) return {};
        const HttpResult r = http_request(port, "/results/LOG0000001");
        if (r.status != 200) return {};
        if (r.body.find("\"errored\"") != std::string::npos) continue;  // the parse needs more
        // Past it the document is made in memory.
        return document_files(program.root / "tmp") == 1 ? bound : std::string();
    }
    return {};
}

TEST(ProgramTemporaryFolder, ARemovedFolderGetsTheRunAsItIsMadeOrA503) {
    const std::string results = padded_results();
    const std::string bound = bound_for_a_document_file(results);
    ASSERT_FALSE(bound.empty()) << "no bound writes the document to a file";
    struct Case {
        const char* what;
        bool kept;                     // --unzip-dir
        bool asked_before;             // the document sent once (from its file) before the folder goes
        bool let_go;                   // then another run opened, for which the server let go of this one
        unsigned answered;             // while the folder is gone
    } cases[] = {
        // The run's files are kept elsewhere: only its document file needs the folder.
        {"kept working directory, document asked before", true, true, false, 200},
        {"kept working directory, first ask", true, false, false, 200},
        {"kept working directory, its run let go of", true, true, true, 200},
        // No working directory can be made: nowhere to read the run from.
        {"temporary working directory, first ask", false, false, false, 503},
        {"temporary working directory, its run let go of", false, true, true, 503},
        // The run is still held: sent as it is made.
        {"temporary working directory, document asked before", false, true, false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServedProgram program;
        const fs::path archives = program.root / "archives", tmp = program.root / "tmp";
        fs::create_directories(archives);
        tests::support::ZipBuilder(archives / "run.zip").file("results.json", results).close();
        if (c.let_go) {
            // The newer run: LOG0000002.
            fs::last_write_time(archives / "run.zip", fs::last_write_time(archives / "run.zip") - std::chrono::hours(1));
            tests::support::ZipBuilder(archives / "other.zip").file("results.json", results).close();
        }
        std::vector<std::string> extra{"--max-parse-memory", bound};
        if (c.kept) {
            fs::create_directories(program.root / "unzip");
            extra.insert(extra.end(), {"--unzip-dir", (program.root / "unzip").string()});
        }
        const unsigned short port = program.start(archives.string(), extra);
        ASSERT_NE(port, 0);
        std::string whole;
        if (c.asked_before) {
            const HttpResult first = http_request(port, "/results/LOG0000001");
            ASSERT_EQ(first.status, 200u) << first.body.substr(0, 300);
            ASSERT_EQ(document_files(tmp), 1u) << "the document was not written to a file";
            whole = first.body;
            if (c.let_go) {
                ASSERT_EQ(http_request(port, "/results/LOG0000002").status, 200u);
            }
        }
        fs::remove_all(tmp);
        const HttpResult gone = http_request(port, "/results/LOG0000001");
        EXPECT_EQ(gone.status, c.answered) << gone.body.substr(0, 300);
        if (gone.status == 200) {
            EXPECT_EQ(gone.body.find("\"errored\""), std::string::npos);
            if (whole.empty()) whole = gone.body;
            EXPECT_TRUE(gone.body == whole);
        }
        if (gone.status == 503) {
            const viewcore::Value detail = viewcore::parse_json(gone.body).at("detail");
            EXPECT_NE(std::string(detail.as_string()).find("No such file or directory"), std::string::npos)
                << gone.body;
            EXPECT_EQ(gone.body.find(program.root.string()), std::string::npos) << gone.body;
        }
        // Back: the run and its document file as before.
        fs::create_directories(tmp);
        const HttpResult back = http_request(port, "/results/LOG0000001");
        EXPECT_EQ(back.status, 200u) << back.body.substr(0, 300);
        if (!whole.empty()) {
            EXPECT_TRUE(back.body == whole);
        }
        EXPECT_GE(document_files(tmp), 1u);
        ::kill(program.pid, SIGTERM);
        const int status = program.wait_exit(std::chrono::seconds(30));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(program.output.find("-ERROR:"), std::string::npos) << program.output;
        if (gone.status == 200) {
            EXPECT_NE(program.output.find("it is sent as it is made"), std::string::npos) << program.output;
        }
    }
}

// A temporary-files folder too small for the run's files: 503 with the
// reason (before, 500), and a warning rather than an error in the log.
TEST(ProgramTemporaryFolder, AFullFolderGetsA503) {
    ServedProgram program;
    const fs::path archives = program.root / "archives", tmp = program.root / "tmp";
    fs::create_directories(archives);
    tests::support::ZipBuilder(archives / "run.zip").file("results.json", padded_results()).close();
    if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "a small file system of its own cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{tmp};
    const unsigned short port = program.start(archives.string());
    ASSERT_NE(port, 0);
    const HttpResult full = http_request(port, "/results/LOG0000001");
    EXPECT_EQ(full.status, 503u) << full.body;
    EXPECT_EQ(viewcore::parse_json(full.body).at("detail"), viewcore::Value("No space left on device: 'results.json'"))
        << full.body;
    ::kill(program.pid, SIGTERM);
    const int status = program.wait_exit(std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(program.output.find("-ERROR:"), std::string::npos) << program.output;
    EXPECT_NE(program.output.find("/results/LOG0000001 failed: No space left on device"), std::string::npos)
        << program.output;
}

}  // namespace
}  // namespace zolto::test
