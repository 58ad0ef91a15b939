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

int main(int argc, char** argv) {
    auto [dir, repeats] = zolto::bench::parse_args(argc, argv);
    const char* kind = std::filesystem::exists(dir / "results.json") ? "json" : "yaml";
    auto run = zolto::bench::time_parses<zolto::log::commands::parser::resultsreader::YamlResultParser>(dir, repeats);
    std::printf("ours-%s %.3f\n", kind, run.best_seconds);
    return 0;
}
