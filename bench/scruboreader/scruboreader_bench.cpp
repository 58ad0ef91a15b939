// Full parse of a large device-clean results file: decode, build the
// results document, index its sections, as the run archive does it.
//
// usage: scruboreader_bench gen DIR MEGABYTES   writes DIR/CleanResultsDetails.yaml
//        scruboreader_bench parse DIR REPEATS   prints "ours-scrubo SECONDS" (best)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/parse_bench.hpp"
#include "bench/scruboreader/gen_clean.hpp"
#include "zolto/log/commands/parser/scruboreader/scruboreader.hpp"

using namespace zolto::log::commands;

using namespace zolto::log::commands::viewcore;
using parser::scruboreader::ScruboParser;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s gen DIR MEGABYTES | parse DIR REPEATS\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path dir = argv[2];
    if (mode == "gen") {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / std::string(parser::scruboreader::RESULTS_FILE), std::ios::binary)
            << zolto::bench::clean_results_yaml(std::atof(argv[3]));
        return 0;
    }
    const zolto::bench::ParseRun run{dir, std::atoi(argv[3])};
    const double best = zolto::bench::best_parse_seconds<ScruboParser>(run, [](ScruboParser& parser) {
        if (!parser.sections_dict().empty()) return true;
        std::fprintf(stderr, "no records indexed\n");
        return false;
    });
    std::printf("ours-scrubo %.3f\n", best);
    return 0;
}
