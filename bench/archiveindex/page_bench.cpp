// A first page of mixed run archives, cold, through the archive index
// (whose page parses its archives concurrently) against the same archives
// parsed one after another.
//
// usage: page_bench WORK N REPEATS SOURCE...
// Each SOURCE is a directory of run files (one per results format); archive
// i holds the files of SOURCE i mod the number of sources. Prints
// "page SECONDS" and "sequential SECONDS" (best of REPEATS, alternated;
// every round uses new archive objects, so no parse finds a cache or an
// extracted member).
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zolto/configuration/configuration.hpp"
#include "zolto/log/commands/archiveindex/archiveindex.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace fs = std::filesystem;
using namespace zolto::log::commands;
using namespace zolto::log::commands::viewcore;
using Clock = std::chrono::steady_clock;

namespace {

void write_zip(const fs::path& zip_path, const fs::path& source) {
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open " + zip_path.string());
    for (const auto& e : fs::directory_iterator(source)) {
        if (!e.is_regular_file()) continue;
        zip_source_t* src = zip_source_file(z, e.path().c_str(), 0, -1);
        if (!src || zip_file_add(z, e.path().filename().c_str(), src, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error(zip_strerror(z));
    }
    if (zip_close(z) != 0) throw std::runtime_error(zip_strerror(z));
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The page as the index serves it: every archive's parse at once.
double page(std::int64_t n) {
    archiveindex::ArchiveManager m;
    auto start = Clock::now();
    Value answer = run_until_complete(m.get_archives(Value(), 0, n));
    double s = seconds_since(start);
    for (const Value& entry : answer.at("results").as_list())
        if (entry.at("status") != Value("completed")) throw std::runtime_error("errored: " + text_form(entry));
    return s;
}

// The same parses and overviews, one archive after the other.
double sequential() {
    archiveindex::ArchiveManager m;
    auto all = [&m]() -> boost::asio::awaitable<void> {
        for (auto it = m.archive_index.rbegin(); it != m.archive_index.rend(); ++it) {
            co_await it->second->parse_archive();
            it->second->results()->get_overview();
        }
    };
    auto start = Clock::now();
    run_until_complete(all());
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s WORK N REPEATS SOURCE...\n", argv[0]);
        return 2;
    }
    const fs::path work = argv[1];
    const int n = std::atoi(argv[2]);
    const int repeats = std::atoi(argv[3]);
    std::vector<fs::path> sources(argv + 4, argv + argc);
    const fs::path archives = work / "archives";
    fs::create_directories(archives);
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "run%03d.zip", i);
        write_zip(archives / name, sources[static_cast<size_t>(i) % sources.size()]);
    }
    // Only the benchmark's own directory is searched.
    settings::VENV_PATH = work / "no-venv";
    settings::USER_ARCHIVES_DIRECTORY = work / "no-home";
    zolto::configuration::configuration.set("kevtor", "runinfo.archive", archives.string());

    double best_page = 1e9, best_seq = 1e9;
    for (int r = 0; r < repeats; ++r) {
        best_page = std::min(best_page, page(n));
        best_seq = std::min(best_seq, sequential());
    }
    std::printf("page %.3f\nsequential %.3f\n", best_page, best_seq);
    return 0;
}
