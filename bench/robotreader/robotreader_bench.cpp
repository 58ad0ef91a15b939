// Whole parse of a large robot output.xml as the run archive does it: read
// and check the file, build the results document, index its sections.
//
// usage: robotreader_bench DIR REPEATS
// DIR holds output.xml. Prints "ours SECONDS" (best of REPEATS) and
// "ours-rss BYTES", the process's peak resident memory over the first
// parse.
#include <cstdio>

#include "bench/parse_bench.hpp"
#include "zolto/log/commands/parser/robotreader/robotreader.hpp"

int main(int argc, char** argv) {
    auto [dir, repeats] = zolto::bench::parse_args(argc, argv);
    auto run = zolto::bench::time_parses<zolto::log::commands::parser::robotreader::RobotParser>(dir, repeats);
    std::printf("ours %.3f\nours-rss %ld\n", run.best_seconds, run.first_peak_bytes);
    return 0;
}
