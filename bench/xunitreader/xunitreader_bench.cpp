// Whole parse of a large xunit file as the run archive does it: load and
// check the XML on the worker pool, build the test model and the results
// document, index its sections.
//
// usage: xunitreader_bench DIR REPEATS
// DIR holds xunit.xml. Prints "ours SECONDS PEAK_MB total pass fail error
// skip" (best of REPEATS; peak resident set of the process).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/common/async.hpp"
#include "zolto/log/commands/parser/xunitreader/xunitreader.hpp"

using namespace zolto::log::commands;
using parser::parsercore::testing::DirArchive;
using parser::xunitreader::XunitParser;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR REPEATS\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir = argv[1];
    int repeats = std::atoi(argv[2]);
    DirArchive archive(dir, (dir / "run.zip").string());
    double best = 1e9;
    std::int64_t counts[5] = {};
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        XunitParser parser(archive);
        run_until_complete(parser.async_parse());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
        const Value& summary = parser.results().at("summary");
        const char* keys[] = {"total_tasks", "pass", "fail", "error", "skip"};
        for (int k = 0; k < 5; ++k) counts[k] = summary.at(keys[k]).as_int();
        if (parser.sections_dict().empty()) {
            std::fprintf(stderr, "no records indexed\n");
            return 1;
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("ours %.3f %.0f %lld %lld %lld %lld %lld\n", best, usage.ru_maxrss / 1024.0,
                static_cast<long long>(counts[0]), static_cast<long long>(counts[1]),
                static_cast<long long>(counts[2]), static_cast<long long>(counts[3]),
                static_cast<long long>(counts[4]));
    return 0;
}
