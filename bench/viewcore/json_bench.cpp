// JSON decoding and writing of the viewing half's Value against Boost.JSON
// on the same file (bench/viewcore/run.sh drives it).
//
// usage: json_bench FILE REPEATS [ours|boost]
// Prints, each the best of REPEATS (rounds alternate, so a neighbour's load
// falls on all of them):
//   ours-decode SECONDS    parse_json into Value
//   boost-decode SECONDS   boost::json::parse into its own DOM
//   ours-encode SECONDS    to_json of the decoded Value
//   boost-encode SECONDS   boost::json::serialize of the DOM
// A third argument runs one side only (for a profiler).
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "zolto/log/commands/viewcore/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double timed(Fn&& fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE REPEATS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const int repeats = std::atoi(argv[2]);
    const std::string only = argc > 3 ? argv[3] : "";
    using zolto::log::commands::viewcore::Value;
    double ours = 1e9, boost = 1e9, ours_out = 1e9, boost_out = 1e9;
    size_t sink = 0;
    for (int i = 0; i < repeats; ++i) {
        if (only != "boost") {
            Value v;
            ours = std::min(ours, timed([&] { v = zolto::log::commands::viewcore::parse_json(text); }));
            ours_out = std::min(ours_out, timed([&] { sink += zolto::log::commands::viewcore::to_json(v).size(); }));
        }
        if (only != "ours") {
            boost::json::value v;
            boost = std::min(boost, timed([&] { v = boost::json::parse(text); }));
            boost_out = std::min(boost_out, timed([&] { sink += boost::json::serialize(v).size(); }));
        }
    }
    if (sink == 0) return 1;
    if (only == "ours") std::printf("ours-decode %.4f\nours-encode %.4f\n", ours, ours_out);
    if (only == "boost") std::printf("boost-decode %.4f\nboost-encode %.4f\n", boost, boost_out);
    if (!only.empty()) return 0;
    std::printf("ours-decode %.4f\nboost-decode %.4f\nours-encode %.4f\nboost-encode %.4f\n", ours, boost, ours_out,
                boost_out);
    return 0;
}
