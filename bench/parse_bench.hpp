// The timing loop of the parser benchmarks: whole parses of the results
// file in a directory, as the run archive runs them (a fresh parser over
// the directory, awaited to the end on a loop of its own), best of N.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <time.h>
#include <utility>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"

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

// Processor time of the whole process (every thread), in seconds.
inline double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct ParseTimes {
    double wall = 1e9;
    double cpu = 1e9;
};

// The best wall and processor times of `run.repeats` parses, taken before
// each parser (and its document) is freed. On a shared machine the
// processor time is the steadier figure. `check` sees each parsed parser
// and returns false to stop with exit status 1.
template <class Parser, class Check>
ParseTimes best_parse_times(const ParseRun& run, Check check) {
    log::commands::parser::parsercore::testing::DirArchive archive(run.dir, (run.dir / "run.zip").string());
    ParseTimes best;
    for (int i = 0; i < run.repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        Parser parser(archive);
        log::commands::viewcore::run_until_complete(parser.async_parse());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = process_cpu_seconds() - cpu_start;
        if (s < best.wall) best.wall = s;
        if (cpu < best.cpu) best.cpu = cpu;
        if (!check(parser)) std::exit(1);
    }
    return best;
}

template <class Parser, class Check>
double best_parse_seconds(const ParseRun& run, Check check) {
    return best_parse_times<Parser>(run, std::move(check)).wall;
}

}  // namespace zolto::bench
