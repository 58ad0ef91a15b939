// Full parse of a large result-details report (load and check on the
// worker pool, build the results document, index its sections, as the run
// archive does it), or a bare pugixml load of the same file for reference.
//
// usage: reportxml_bench ours|load|pugixml DIR REPEATS
// "load" is the checked load of the toolkit alone. Prints the mode, the
// best time of REPEATS and the process's peak resident memory in MB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>
#include <string>

#include "bench/parse_bench.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/parser/reportxml/reportxml.hpp"

using namespace zolto::log::commands;

using namespace zolto::log::commands::viewcore;
using parser::reportxml::VeskaXMLResultParser;

namespace {

double peak_mb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ours|load|pugixml DIR REPEATS\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path dir = argv[2];
    const int repeats = std::atoi(argv[3]);
    double best = 1e9;
    if (mode == "ours")
        best = zolto::bench::best_parse_seconds<VeskaXMLResultParser>({dir, repeats}, [](VeskaXMLResultParser& p) {
            if (!p.sections_dict().empty()) return true;
            std::fprintf(stderr, "no records indexed\n");
            return false;
        });
    for (int i = 0; mode != "ours" && i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        bool read = false;
        if (mode == "load") {
            // The checked load of the toolkit alone, without building records.
            read = parser::xmltools::load_file(dir / "ResultsDetails.xml") != nullptr;
        } else {
            pugi::xml_document doc;
            read = static_cast<bool>(doc.load_file((dir / "ResultsDetails.xml").c_str()));
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s < best) best = s;
        if (!read) {
            std::fprintf(stderr, "nothing read\n");
            return 1;
        }
    }
    std::printf("%s %.3f %.0f\n", mode.c_str(), best, peak_mb());
    return 0;
}
