// The program under a tight parse memory bound, where its allocator counts
// every parse: clients on one run's section pages while the kept runs are
// let go of all the time, and a run's cache that must not refuse a run
// that opens without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/apps/zolto-logviewer/program.hpp"
#include "tests/server/http_client.hpp"
#include "tests/support/zip.hpp"

namespace zolto::test {
namespace {

namespace fs = std::filesystem;

// Two overlapping parses of one run, the kept run let go of between them:
// every section answer is whole, and the server stays up.
TEST(ProgramParseBound, ClientsOnSectionPagesOfOneRunAreServedUnderATightBound) {
    ServedProgram program;
    const fs::path archives = program.root / "archives";
    fs::create_directories(archives);
    tests::support::ZipBuilder(archives / "big.zip").file("xunit.xml", xunit_of(30000)).close();
    const unsigned short port = program.start(archives.string(), {"--max-parse-memory", "64M"});
    ASSERT_NE(port, 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
        clients.emplace_back([&] {
            for (int k = 0; k < 15 && failed < 5; ++k) {
                try {
                    const HttpResult r = http_request(port, "/results/LOG0000001/sections/1");
                    if (r.status != 200) ++failed;
                } catch (const std::exception&) {
                    ++failed;  // the server went away
                }
            }
        });
    for (auto& client : clients) client.join();
    ASSERT_TRUE(alive(program.pid)) << program.output;
    EXPECT_EQ(failed.load(), 0);
}

// Whether the program under `bound` (and `extra`) opens the run whole.
bool opens(const fs::path& archives, std::int64_t bound, const std::vector<std::string>& extra = {}) {
    ServedProgram program;
    std::vector<std::string> args{"--max-parse-memory", std::to_string(bound)};
    args.insert(args.end(), extra.begin(), extra.end());
    const unsigned short port = program.start(archives.string(), args);
    if (port == 0) return false;
    const HttpResult r = http_request(port, "/results/LOG0000001");
    return r.status == 200 && r.body.find("\"errored\"") == std::string::npos;
}

// Under the least bound that opens a run without a cache, the run opens
// with --result-store too: its cache is made after the parse, and one the
// bound has no room for is left out, not the run.
TEST(ProgramParseBound, ARunThatOpensWithoutTheCacheOpensWithIt) {
    tests::support::TempDir dir{"bound-cache"};
    const fs::path archives = dir.path() / "archives";
    fs::create_directories(archives);
    tests::support::ZipBuilder(archives / "run.zip").file("xunit.xml", xunit_of(6000)).close();
    std::int64_t low = 1 << 20, high = std::int64_t{1} << 30;
    ASSERT_TRUE(opens(archives, high));
    while (high - low > high / 50) {
        const std::int64_t mid = low + (high - low) / 2;
        (opens(archives, mid) ? high : low) = mid;
    }
    const std::int64_t bound = high + high / 25;
    const fs::path unzip = dir.path() / "unzip";
    fs::create_directories(unzip);
    EXPECT_TRUE(opens(archives, bound, {"--unzip-dir", unzip.string(), "--result-store"})) << bound;
}

}  // namespace
}  // namespace zolto::test
