// Start-up that fails ends the program with a non-zero status, and it never
// announced serving: `live` over a run-info directory whose "reporter.sock"
// is no reporter it may use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;

// A child process listening on `path` as another user (nobody): a peer the
// viewer must refuse. Only root can start it.
struct ForeignListener {
    pid_t pid = -1;
    explicit ForeignListener(const fs::path& path) {
        const std::string p = path.string();
        pid = ::fork();
        if (pid != 0) return;
        // The child: only system calls from here on.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, p.c_str(), std::min(p.size(), sizeof addr.sun_path - 1));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        // The listening socket takes the credentials of its listen().
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 16) != 0) ::_exit(1);
        for (;;) ::pause();
    }
    ~ForeignListener() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(ProgramStartUp, FailureExitsNonZeroWithoutAnnouncingServing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& sock)> make;
        bool needs_root = false;
    };
    std::vector<std::unique_ptr<ForeignListener>> listeners;
    const Case cases[] = {
        {"missing", [](const fs::path&) {}},
        {"plain file", [](const fs::path& sock) { tests::support::write_file(sock, "not a socket"); }},
        {"folder", [](const fs::path& sock) { fs::create_directory(sock); }},
        {"FIFO", [](const fs::path& sock) { ASSERT_EQ(::mkfifo(sock.c_str(), 0600), 0); }},
        {"dangling link", [](const fs::path& sock) { fs::create_symlink(sock.parent_path() / "gone.sock", sock); }},
        {"another user's reporter",
         [&listeners](const fs::path& sock) {
             listeners.push_back(std::make_unique<ForeignListener>(sock));
             for (int i = 0; i < 200 && !fs::exists(sock); ++i) ::usleep(5000);
         },
         true},
    };
    // All started first: each spends its reporter connect tries.
    std::vector<std::unique_ptr<ServedProgram>> programs;
    for (const Case& c : cases) {
        auto program = std::make_unique<ServedProgram>();
        if (c.needs_root && ::geteuid() != 0) {
            programs.push_back(nullptr);
            continue;
        }
        const fs::path runinfo = program->root / "runinfo" / "run1";
        fs::create_directories(runinfo);
        c.make(runinfo / "reporter.sock");
        program->spawn({"live", "--runinfo", runinfo.string(), "--port", "0"}, ServedProgram::Errors::merged);
        programs.push_back(std::move(program));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (!programs[i]) continue;  // not root: no other user to serve the socket
        ServedProgram& program = *programs[i];
        const int status = program.wait_exit(std::chrono::seconds(60));
        ASSERT_NE(status, -1);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ": " << program.output;
        EXPECT_NE(WEXITSTATUS(status), 0) << program.output;
        EXPECT_NE(program.output.find("Start-up failed"), std::string::npos) << program.output;
        EXPECT_EQ(program.output.find("Serving"), std::string::npos) << program.output;
        EXPECT_EQ(program.output.find("Live view of"), std::string::npos) << program.output;
    }
}

// The failure that ends the program reaches standard error too, naming the
// address, port, option or path concerned, and no library source location
// shows anywhere.
TEST(ProgramStartUp, FailureIsOnStandardErrorNamingWhatFailed) {
    // A port in use: one this test listens on.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    ServedProgram live_program;
    const fs::path runinfo = live_program.root / "runinfo";
    fs::create_directories(runinfo);
    // Directories given that the program cannot use: root reads and writes
    // any, so the cases run as nobody, who may reach them but not use them.
    fs::permissions(live_program.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    const std::string unreadable = (live_program.root / "unreadable").string();
    const std::string unwritable = (live_program.root / "unwritable").string();
    const std::string missing = (live_program.root / "missing").string();
    fs::create_directory(unreadable);
    fs::create_directory(unwritable);
    fs::permissions(unreadable, fs::perms::none);
    fs::permissions(unwritable, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const int usage = 105;  // CLI11's status for a value refused
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> named;  // in standard error
        int status = 0;                  // 0: any but 0
        bool as_nobody = false;
    } cases[] = {
        {"port in use", {"serve", "--port", port}, {"127.0.0.1:" + port, "Address already in use"}},
        {"no IP address", {"serve", "--host", "999.1.1.1", "--port", "0"}, {"--host", "999.1.1.1"}},
        {"no reporter", {"live", "--runinfo", runinfo.string(), "--port", "0"}, {(runinfo / "reporter.sock").string()}},
        {"no parse memory", {"serve", "--max-parse-memory", "0", "--port", "0"}, {"--max-parse-memory", "at least one byte"}},
        {"negative parse memory", {"serve", "--max-parse-memory", "-1G", "--port", "0"}, {"--max-parse-memory", "at least one byte"}},
        {"parse memory rounded down to nothing", {"serve", "--max-parse-memory", "0.0001K", "--port", "0"},
         {"--max-parse-memory", "at least one byte"}, usage},
        {"parse memory that is no size", {"serve", "--max-parse-memory", "1.5X", "--port", "0"},
         {"--max-parse-memory", "such as 1.5G"}, usage},
        {"parse memory past the range", {"serve", "--max-parse-memory", "8E", "--port", "0"},
         {"--max-parse-memory", "below 8E"}, usage},
        {"unknown log level", {"serve", "--log-level", "loud", "--port", "0"},
         {"--log-level", "debug, info, warning, error"}, usage},
        {"unknown log level, live", {"live", "--runinfo", runinfo.string(), "--log-level", "verbose", "--port", "0"},
         {"--log-level", "debug, info, warning, error"}, usage},
        {"missing archive directory", {"serve", "--archive-dir", missing, "--port", "0"}, {"--archive-dir", missing}, usage},
        {"unreadable archive directory", {"serve", "--archive-dir", unreadable, "--port", "0"},
         {"--archive-dir", unreadable + " cannot be read (Permission denied)"}, usage, true},
        {"unwritable unzip directory", {"serve", "--unzip-dir", unwritable, "--port", "0"},
         {"--unzip-dir", unwritable + " cannot be written (Permission denied)"}, usage, true},
        {"unwritable unzip directory, live", {"live", "--runinfo", runinfo.string(), "--unzip-dir", unwritable, "--port", "0"},
         {"--unzip-dir", unwritable + " cannot be written (Permission denied)"}, usage, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedProgram program;
        program.spawn(c.args, ServedProgram::Errors::apart, c.as_nobody);
        const int status = program.wait_exit(std::chrono::seconds(60));
        // One that went on serving fails its row alone.
        EXPECT_TRUE(status != -1 && WIFEXITED(status)) << program.output << program.errors;
        if (status == -1 || !WIFEXITED(status)) continue;
        EXPECT_NE(WEXITSTATUS(status), 0);
        if (c.status != 0) {
            EXPECT_EQ(WEXITSTATUS(status), c.status);
        }
        EXPECT_EQ(program.output.find("Serving"), std::string::npos) << program.output;
        for (const std::string& part : c.named) EXPECT_NE(program.errors.find(part), std::string::npos) << program.errors;
        for (const char* location : {"system:", ".hpp", "in function"}) {
            EXPECT_EQ(program.errors.find(location), std::string::npos) << program.errors;
            EXPECT_EQ(program.output.find(location), std::string::npos) << program.output;
        }
    }
    ::close(taken);
    fs::permissions(unreadable, fs::perms::owner_all);
    fs::permissions(unwritable, fs::perms::owner_all);
}

// The parse memory bound takes decimal sizes, in powers of 1024 rounded
// down to the byte: a parse over it is refused, naming the bound (readable
// and in bytes) and the option that raises it.
TEST(ProgramStartUp, ParseMemoryTakesDecimalSizesRoundedDown) {
    struct Case {
        const char* given;
        const char* bound;  // as the refusal names it
    } cases[] = {{"1.5K", "1.5 KiB (1536 bytes)"},
                 {"1.3k", "1.3 KiB (1331 bytes)"},
                 {"0.75KiB", "768 bytes"},
                 {"2.5 kb", "2.5 KiB (2560 bytes)"},
                 {"1000", "1000 bytes"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        ServedProgram program;
        const fs::path archives = program.root / "archives";
        tests::support::ZipBuilder(archives / "run.zip").file("results.json", std::string(8000, ' ') + "{}").close();
        const unsigned short port = program.start(archives.string(), {"--max-parse-memory", c.given});
        ASSERT_NE(port, 0);
        const HttpResult page = http_request(port, "/results");
        EXPECT_NE(page.body.find("\"errored\""), std::string::npos) << page.body;
        ::kill(program.pid, SIGTERM);
        program.wait_exit(std::chrono::seconds(30));
        EXPECT_NE(program.output.find("over the parse memory bound of " + std::string(c.bound) +
                                      "; the server's --max-parse-memory raises the bound"),
                  std::string::npos)
            << program.output;
    }
    // The help names the value SIZE and gives an example.
    ServedProgram help;
    help.spawn({"serve", "--help"});
    help.wait_exit(std::chrono::seconds(30));
    EXPECT_NE(help.output.find("--max-parse-memory SIZE "), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("such as 1.5G"), std::string::npos) << help.output;
}

// The start-up line counts the archives served, in words that fit the count.
TEST(ProgramStartUp, ServingLineCountsArchives) {
    for (int count : {0, 1, 2}) {
        SCOPED_TRACE(count);
        ServedProgram program;
        const fs::path archives = program.root / "archives";
        fs::create_directories(archives);
        for (int i = 0; i < count; ++i)
            tests::support::ZipBuilder(archives / ("run" + std::to_string(i) + ".zip")).file("results.json", "{}").close();
        ASSERT_NE(program.start(archives.string()), 0);
        EXPECT_EQ(program.archive_count, count);
        const std::string line = "Serving " + std::to_string(count) + (count == 1 ? " archive on " : " archives on ");
        EXPECT_NE(program.output.find(line), std::string::npos) << program.output;
    }
}

}  // namespace
}  // namespace zolto::test
