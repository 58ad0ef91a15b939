// The best wall time of REPEATS whole parses (decode, build the document,
// index its sections) of one results parser over a working directory, as
// the run archive runs it. Shared by the results parsers' benchmarks.
#pragma once

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "zolto/log/commands/common/async.hpp"
#include "zolto/log/commands/parser/parsercore/archive.hpp"

namespace zolto::bench {

template <class Parser>
double best_parse_seconds(log::commands::parser::parsercore::RunArchive& archive, int repeats) {
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        Parser parser(archive);
        log::commands::run_until_complete(parser.async_parse());
        // Taken before the parser (and its document) is freed.
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
        if (parser.sections_dict().empty()) throw std::runtime_error("no records indexed");
    }
    return best;
}

}  // namespace zolto::bench
