// Full parse of a large results file: decode, build the results document,
// index its sections, as the run archive does it.
//
// usage: resultsreader_bench DIR REPEATS
// DIR holds results.json or results.yaml. Prints "ours-json SECONDS" or
// "ours-yaml SECONDS" (best of REPEATS).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/parse_timing.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/common/async.hpp"
#include "zolto/log/commands/parser/resultsreader/resultsreader.hpp"

using namespace zolto::log::commands;
using parser::parsercore::testing::DirArchive;
using parser::resultsreader::YamlResultParser;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR REPEATS\n", argv[0]);
        return 2;
    }
    std::filesystem::path dir = argv[1];
    int repeats = std::atoi(argv[2]);
    const char* kind = std::filesystem::exists(dir / "results.json") ? "json" : "yaml";
    DirArchive archive(dir, (dir / "run.zip").string());
    std::printf("ours-%s %.3f\n", kind, zolto::bench::best_parse_seconds<YamlResultParser>(archive, repeats));
    return 0;
}
