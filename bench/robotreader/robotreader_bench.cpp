// Whole parse of a large robot output.xml as the run archive does it: read
// and check the file, build the results document, index its sections.
//
// usage: robotreader_bench DIR REPEATS
// DIR holds output.xml. Prints "ours SECONDS" (best of REPEATS) and
// "ours-rss BYTES", the process's peak resident memory over the first
// parse (later ones reuse memory the allocator kept, unevenly).
#include <sys/resource.h>

#include <cstdio>

#include "bench/parse_bench.hpp"
#include "zolto/log/commands/parser/robotreader/robotreader.hpp"

using zolto::log::commands::parser::robotreader::RobotParser;

int main(int argc, char** argv) {
    const auto run = zolto::bench::parse_run_args(argc, argv);
    long first_peak = 0;
    double best = zolto::bench::best_parse_seconds<RobotParser>(run, [&first_peak](RobotParser& parser) {
        if (first_peak == 0) {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            first_peak = usage.ru_maxrss * 1024L;
        }
        if (!parser.sections_dict().empty()) return true;
        std::fprintf(stderr, "no records indexed\n");
        return false;
    });
    std::printf("ours %.3f\nours-rss %ld\n", best, first_peak);
    return 0;
}
