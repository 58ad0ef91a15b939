// Whole parse of a large xunit file as the run archive does it: load and
// check the XML on the worker pool, build the test model and the results
// document, index its sections.
//
// usage: xunitreader_bench DIR REPEATS
// DIR holds xunit.xml. Prints "ours SECONDS CPU_SECONDS PEAK_MB total pass
// fail error skip" (best wall and processor times of REPEATS; peak resident
// set of the process).
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>

#include "bench/parse_bench.hpp"
#include "zolto/log/commands/parser/xunitreader/xunitreader.hpp"

using zolto::log::commands::viewcore::Value;
using zolto::log::commands::parser::xunitreader::XunitParser;

int main(int argc, char** argv) {
    const auto run = zolto::bench::parse_run_args(argc, argv);
    long long counts[5] = {};
    const auto best = zolto::bench::best_parse_times<XunitParser>(run, [&](XunitParser& parser) {
        const Value& summary = parser.results().at("summary");
        const char* keys[] = {"total_tasks", "pass", "fail", "error", "skip"};
        for (int k = 0; k < 5; ++k) counts[k] = summary.at(keys[k]).as_int();
        if (!parser.sections_dict().empty()) return true;
        std::fprintf(stderr, "no records indexed\n");
        return false;
    });
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("ours %.3f %.3f %.0f %lld %lld %lld %lld %lld\n", best.wall, best.cpu, usage.ru_maxrss / 1024.0,
                counts[0], counts[1], counts[2], counts[3], counts[4]);
    return 0;
}
