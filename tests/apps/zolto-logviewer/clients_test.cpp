// The program's clients that leave in the middle of an answer: however a
// client goes, the server lives on for the others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/zip.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;

// A run's cached document is sent from its file, which the kernel copies
// to the socket; a client that leaves while it is copied must cost only
// its own answer. The program starts with SIGPIPE at its default, as from
// a shell.
TEST(ProgramClients, AClientLeavingADocumentSentFromAFileNeverEndsTheServer) {
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    ServedProgram program;
    const fs::path archives = program.root / "archives";
    const fs::path unzip = program.root / "unzip";
    fs::create_directories(archives);
    fs::create_directories(unzip);
    tests::support::ZipBuilder(archives / "big.zip").file("xunit.xml", xunit_of(30000)).close();
    const unsigned short port = program.start(archives.string(), {"--unzip-dir", unzip.string(), "--result-store"});
    ASSERT_NE(port, 0);
    // The first ask writes the run's cache; the later ones send that file.
    const HttpResult first = http_request(port, "/results/LOG0000001");
    ASSERT_EQ(first.status, 200u);
    ASSERT_GT(first.body.size(), 4u << 20);
    const std::string request = "GET /results/LOG0000001 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (const WayToLeave& way : ways_to_leave()) {
        SCOPED_TRACE(way.what);
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_TRUE(alive(program.pid));
            const int fd = connect_to(port, 32 * 1024);
            ASSERT_GE(fd, 0);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            way.leave(fd);
        }
    }
    ASSERT_TRUE(alive(program.pid));
    const HttpResult after = http_request(port, "/results/LOG0000001");
    EXPECT_EQ(after.status, 200u);
    EXPECT_EQ(after.body.size(), first.body.size());
}

}  // namespace
}  // namespace zolto::test
