// The program end to end: started over the sample archives, asked for a
// page (so working directories hold extracted files), then stopped by a
// signal: it exits 0 and leaves none of its temporary directories behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/server/http_client.hpp"

extern char** environ;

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
    void SetUp() override {
        char templ[] = "/tmp/logviewer-program.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root = templ;
        fs::create_directories(root / "tmp");
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) ::close(out_fd);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Starts the program with TMPDIR pointing at root/tmp; returns its port.
    unsigned short start() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string program = ZOLTO_LOGVIEWER;
        const std::string archives = std::string(ZOLTO_EXAMPLES_DIR) + "/archives";
        std::vector<std::string> args = {program, "serve", "--archive-dir", archives, "--port", "0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("TMPDIR=")) env_text.emplace_back(*e);
        env_text.push_back("TMPDIR=" + (root / "tmp").string());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_fd = fds[0];

        // Reads the output until the address line shows.
        const std::regex address(R"(Serving (\d+) archives on http://127\.0\.0\.1:(\d+)/results)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::read(out_fd, buf, sizeof buf);
            if (n <= 0) break;
            output.append(buf, static_cast<size_t>(n));
            std::smatch m;
            if (std::regex_search(output, m, address)) {
                archive_count = std::stoi(m[1]);
                return static_cast<unsigned short>(std::stoi(m[2]));
            }
        }
        ADD_FAILURE() << "no address line in: " << output;
        return 0;
    }

    fs::path root;
    pid_t pid = -1;
    int out_fd = -1;
    std::string output;
    int archive_count = 0;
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
