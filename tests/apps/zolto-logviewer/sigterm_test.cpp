// The program end to end: started over the sample archives, asked for a
// page (so working directories hold extracted files), then stopped by a
// signal: it exits 0 and leaves none of its temporary directories behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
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
using tests::support::read_file;
using tests::support::ZipBuilder;

std::vector<std::string> temp_dirs(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("zolto.logviewer.")) out.push_back(e.path().filename());
    return out;
}

// Whether a parse is under way in a working directory below `tmp` (its flag file is there).
bool parse_under_way(const fs::path& tmp) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == ".parsing") return true;
    return false;
}

class ProgramTest : public ::testing::TestWithParam<int> {
protected:
    unsigned short start() { return program.start(std::string(ZOLTO_TEST_DATA_DIR) + "/archives"); }

    ServedProgram program;
    fs::path& root = program.root;
    pid_t& pid = program.pid;
    int& archive_count = program.archive_count;
};

TEST_P(ProgramTest, StopsOnSignalExitingZeroWithoutTemporaryDirectories) {
    const unsigned short port = start();
    ASSERT_NE(port, 0);
    EXPECT_GE(archive_count, 3);
    HttpResult page = http_request(port, "/results?limit=3");
    EXPECT_EQ(page.status, 200u) << page.body;
    HttpResult files = http_request(port, "/results/LOG0000001/files");
    EXPECT_EQ(files.status, 200u) << files.body;
    EXPECT_GE(temp_dirs(root / "tmp").size(), 3u);

    ASSERT_EQ(::kill(pid, GetParam()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(temp_dirs(root / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramTest, ::testing::Values(SIGTERM, SIGINT));

// A signal while a big extraction is under way on the workers (and more of
// it queued): the program stops it, drains the workers before its loop
// goes, exits 0 promptly and removes the half-filled working directory.
TEST(ProgramStop, SignalDuringExtractionExitsZeroWithoutTemporaryDirectories) {
    ServedProgram program;
    const fs::path archives = program.root / "archives";
    fs::create_directories(archives);
    {
        ZipBuilder zip(archives / "big.zip");
        for (const auto& e : fs::directory_iterator(fs::path(ZOLTO_TEST_DATA_DIR) / "runs" / "nightly"))
            zip.file(e.path().filename().string(), read_file(e.path()));
        std::string chunk(512 * 1024, ' ');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (i * 7919 + i / 13) % 26);
        for (int i = 0; i < 400; ++i) zip.file("bulk/part" + std::to_string(i) + ".log", chunk, false);
        zip.close();
    }
    const unsigned short port = program.start(archives.string());
    ASSERT_NE(port, 0);
    // The whole tree is extracted for the listing; the answer may never come.
    std::thread client([port] {
        try {
            http_request(port, "/results/LOG0000001/files");
        } catch (const std::exception&) {
        }
    });
    // Under way once its first bulk members are out, however long that takes.
    auto extracting = [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(program.root / "tmp", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("part")) return true;
        return false;
    };
    for (int i = 0; i < 2000 && !extracting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((reaped = ::waitpid(program.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.join();
    ASSERT_EQ(reaped, program.pid) << "still running 20 s after the signal";
    program.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(temp_dirs(program.root / "tmp"), std::vector<std::string>{});
}

// A signal while a run whose suite carries many attributes and as many
// prefixed children is parsed: the parse runs off the loop and binds names
// in time linear in the file, so the program still stops promptly (it once
// spent minutes on such a file, deaf to the signal). A lowered scale: about
// half a minute of the old work.
TEST(ProgramStop, SignalWhileAManyAttributeSuiteIsParsedExitsPromptly) {
    ServedProgram program;
    const fs::path archives = program.root / "archives";
    fs::create_directories(archives);
    {
        constexpr int n = 60000;
        std::string xml = "<testsuite";
        for (int i = 0; i < n; ++i) xml += " a" + std::to_string(i) + "='v'";
        xml += " xmlns:p='urn:p'>";
        for (int i = 0; i < n; ++i) xml += "<p:testcase/>";
        xml += "</testsuite>";
        ZipBuilder(archives / "wide.zip").file("xunit.xml", xml).close();
    }
    const unsigned short port = program.start(archives.string());
    ASSERT_NE(port, 0);
    std::atomic<bool> answered = false;
    std::thread client([port, &answered] {
        try {
            http_request(port, "/results?offset=0&limit=1");
        } catch (const std::exception&) {
        }
        answered = true;
    });
    // Signalled once the parse is under way (or already over).
    for (int i = 0; i < 1000 && !answered && !parse_under_way(program.root / "tmp"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    const int status = program.wait_exit(std::chrono::seconds(20));
    client.join();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A signal while a client waits for a big run's document that is being
// parsed: the waiting client gets its close (no answer) and the program
// exits 0, its working directory removed. The parse is abandoned in the
// middle: before, the client waited until the parse had ended or the
// program had gone, and the stop waited for the whole parse.
TEST(ProgramStop, SignalDuringABigParseClosesTheWaitingClientAndExits) {
    ServedProgram program;
    const fs::path archives = program.root / "archives";
    fs::create_directories(archives);
    {
        // The nightly run, its results.json grown to about 40 MB with copies of its first task.
        const fs::path nightly = fs::path(ZOLTO_TEST_DATA_DIR) / "runs" / "nightly";
        using namespace zolto::log::commands::viewcore;
        Value doc = parse_json(read_file(nightly / "results.json"));
        List& tasks = doc.as_map().find("report")->as_map().find("tasks")->as_list();
        const Value first = tasks.front();
        while (tasks.size() < 12000) tasks.push_back(first);
        ZipBuilder zip(archives / "big.zip");
        for (const auto& e : fs::directory_iterator(nightly))
            if (e.path().filename() != "results.json") zip.file(e.path().filename().string(), read_file(e.path()));
        zip.file("results.json", to_json(doc));
        zip.close();
    }
    const unsigned short port = program.start(archives.string());
    ASSERT_NE(port, 0);
    std::string outcome = "none";
    std::atomic<bool> ended = false;
    std::thread client([port, &outcome, &ended] {
        try {
            outcome = "answered " + std::to_string(http_request(port, "/results/LOG0000001").status);
        } catch (const boost::system::system_error& e) {
            outcome = e.code() == http::error::end_of_stream ? "closed" : "failed: " + e.code().message();
        }
        ended = true;
    });
    for (int i = 0; i < 12000 && !ended && !parse_under_way(program.root / "tmp"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    const int status = program.wait_exit(std::chrono::seconds(60));
    client.join();
    EXPECT_EQ(outcome, "closed");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(temp_dirs(program.root / "tmp"), std::vector<std::string>{});
}

TEST(ProgramHelp, ExplainsEveryOption) {
    const std::string cmd = std::string(ZOLTO_LOGVIEWER) + " serve --help";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    for (const char* option : {"--archive-dir", "--unzip-dir", "--result-store", "--allowed-host", "--host", "--port"})
        EXPECT_NE(text.find(option), std::string::npos) << option << " in " << text;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolto::test
