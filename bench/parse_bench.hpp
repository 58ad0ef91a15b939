// The timing loop of the parser benchmarks: whole parses of the results
// file in a directory, as the run archive runs them (a fresh parser over
// the directory, awaited to the end on a loop of its own), best of N.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/common/async.hpp"

namespace zolto::bench {

struct ParseRun {
    std::filesystem::path dir;
    int repeats = 1;
};

// DIR and REPEATS from the command line; exits 2 with a usage line when
// they are missing.
inline ParseRun parse_run_args(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR REPEATS\n", argv[0]);
        std::exit(2);
    }
    return {argv[1], std::atoi(argv[2])};
}

// The best wall time of `run.repeats` parses, taken before each parser
// (and its document) is freed. `check` sees each parsed parser and returns
// false to stop with exit status 1.
template <class Parser, class Check>
double best_parse_seconds(const ParseRun& run, Check check) {
    log::commands::parser::parsercore::testing::DirArchive archive(run.dir, (run.dir / "run.zip").string());
    double best = 1e9;
    for (int i = 0; i < run.repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        Parser parser(archive);
        log::commands::run_until_complete(parser.async_parse());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
        if (!check(parser)) std::exit(1);
    }
    return best;
}

}  // namespace zolto::bench
