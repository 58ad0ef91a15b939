// The program end to end: started over the sample archives, asked for a
// page (so working directories hold extracted files), then stopped by a
// signal: it exits 0 and leaves none of its temporary directories behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/server/http_client.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> temp_dirs(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("zolto.logviewer.")) out.push_back(e.path().filename());
    return out;
}

class ProgramTest : public ::testing::TestWithParam<int> {
protected:
    unsigned short start() { return program.start(std::string(ZOLTO_EXAMPLES_DIR) + "/archives"); }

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

TEST(ProgramHelp, ExplainsEveryOption) {
    const std::string cmd = std::string(ZOLTO_LOGVIEWER) + " serve --help";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    for (const char* option : {"--archive-dir", "--unzip-dir", "--result-store", "--host", "--port"})
        EXPECT_NE(text.find(option), std::string::npos) << option << " in " << text;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
}

}  // namespace
}  // namespace zolto::test
