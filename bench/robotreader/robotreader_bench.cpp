// Whole parse of a large robot output.xml as the run archive does it: read
// and check the file, build the results document, index its sections.
//
// usage: robotreader_bench DIR REPEATS
// DIR holds output.xml. Prints "ours SECONDS" (best of REPEATS) and
// "ours-rss BYTES", the process's peak resident memory over the first
// parse (later ones reuse memory the allocator kept, unevenly).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/common/async.hpp"
#include "zolto/log/commands/parser/robotreader/robotreader.hpp"

using namespace zolto::log::commands;
using parser::parsercore::testing::DirArchive;
using parser::robotreader::RobotParser;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR REPEATS\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir = argv[1];
    int repeats = std::atoi(argv[2]);
    DirArchive archive(dir, (dir / "run.zip").string());
    double best = 1e9;
    long peak = 0;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        RobotParser parser(archive);
        run_until_complete(parser.async_parse());
        // Taken before the parser (and its document) is freed.
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
        if (i == 0) {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            peak = usage.ru_maxrss * 1024L;
        }
        if (parser.sections_dict().empty()) {
            std::fprintf(stderr, "no records indexed\n");
            return 1;
        }
    }
    std::printf("ours %.3f\nours-rss %ld\n", best, peak);
    return 0;
}
