// Shared body of the whole-parse benchmarks: parses the results file in a
// directory REPEATS times as the run archive does it (decode, build the
// results document, index its sections) and keeps the best time.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/common/async.hpp"

namespace zolto::bench {

struct ParseRun {
    double best_seconds = 1e9;
    // Peak resident memory after the first parse (later ones reuse memory
    // the allocator kept, unevenly).
    long first_peak_bytes = 0;
};

// Exits with status 1 when a parse indexes no record.
template <class Parser>
ParseRun time_parses(const std::filesystem::path& dir, int repeats) {
    using namespace zolto::log::commands;
    parser::parsercore::testing::DirArchive archive(dir, (dir / "run.zip").string());
    ParseRun run;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        Parser parser(archive);
        run_until_complete(parser.async_parse());
        // Taken before the parser (and its document) is freed.
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < run.best_seconds) run.best_seconds = s;
        if (i == 0) {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            run.first_peak_bytes = usage.ru_maxrss * 1024L;
        }
        if (parser.sections_dict().empty()) {
            std::fprintf(stderr, "no records indexed\n");
            std::exit(1);
        }
    }
    return run;
}

// DIR and REPEATS from the command line; exits with a usage line without.
inline std::pair<std::filesystem::path, int> parse_args(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR REPEATS\n", argv[0]);
        std::exit(2);
    }
    return {argv[1], std::atoi(argv[2])};
}

}  // namespace zolto::bench
