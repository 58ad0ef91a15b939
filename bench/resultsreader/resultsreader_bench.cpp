// Full parse of a large results file: decode, build the results document,
// index its sections, as the run archive does it.
//
// usage: resultsreader_bench DIR REPEATS
// DIR holds results.json or results.yaml. Prints "ours-json SECONDS" or
// "ours-yaml SECONDS" (best of REPEATS).
#include <cstdio>
#include <filesystem>

#include "bench/parse_bench.hpp"
#include "zolto/log/commands/parser/resultsreader/resultsreader.hpp"

using zolto::log::commands::parser::resultsreader::YamlResultParser;

int main(int argc, char** argv) {
    const auto run = zolto::bench::parse_run_args(argc, argv);
    const char* kind = std::filesystem::exists(run.dir / "results.json") ? "json" : "yaml";
    double best = zolto::bench::best_parse_seconds<YamlResultParser>(run, [](YamlResultParser& parser) {
        if (!parser.sections_dict().empty()) return true;
        std::fprintf(stderr, "no records indexed\n");
        return false;
    });
    std::printf("ours-%s %.3f\n", kind, best);
    return 0;
}
