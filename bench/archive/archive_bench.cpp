// Benchmarks of the run archive (bench/archive/run.sh drives them):
//   gen <zip> <megabytes> <members>   a run archive of text-like logs
//   zip-results <results.json> <zip>  a run archive around a results document
//   extract <zip> <unzip-dir>         one whole extraction through Archive
//   measure <program> [args...]       wall time and peak memory of a child
//   parse <zip> <work-dir> <repeats>  cold parse_archive against cached ones
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"

namespace fs = std::filesystem;
using namespace zolto::log::commands;
using namespace zolto::log::commands::viewcore;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void add_member(zip_t* z, const std::string& name, const std::string& content) {
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
        std::cerr << zip_strerror(z) << "\n";
        std::exit(1);
    }
}

// Task-log-like text: timestamps, tags, counters and some random words, so
// it deflates about as well as real logs do.
std::string log_text(std::mt19937_64& rng, size_t bytes) {
    static const char* words[] = {"interface", "up",     "down",  "neighbour", "route", "config", "show",
                                  "version",   "ping",   "OK",    "FAILED",    "R1",    "R2",     "bgp",
                                  "ospf",      "vlan",   "trunk", "counter",   "error", "passed"};
    std::string out;
    out.reserve(bytes + 200);
    std::uint64_t seq = 0;
    while (out.size() < bytes) {
        std::uint64_t r = rng();
        out += "2024-05-01T10:";
        out += std::to_string(10 + r % 50) + ":" + std::to_string(10 + (r >> 8) % 50) + ".";
        out += std::to_string(100000 + (r >> 16) % 900000);
        out += ": %ZOLTO-6-INFO: %[pid=" + std::to_string(1000 + (r >> 24) % 9000) + "]: ";
        out += std::to_string(++seq) + ":";
        for (int w = 0; w < 8; ++w) {
            out += ' ';
            out += words[(r >> (w * 5)) % std::size(words)];
        }
        out += " value=" + std::to_string(rng() % 1000000) + "\n";
    }
    out.resize(bytes);
    return out;
}

int gen(const fs::path& path, double megabytes, size_t members) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return 1;
    std::mt19937_64 rng(42);
    // A few big task logs hold most of the bytes; the rest are small files.
    const size_t big = std::max<size_t>(1, members / 100);
    const double total = megabytes * 1e6;
    const size_t small_size = static_cast<size_t>(total * 0.2 / static_cast<double>(members - big));
    const size_t big_size = static_cast<size_t>(total * 0.8 / static_cast<double>(big));
    for (size_t i = 0; i < members; ++i) {
        bool is_big = i % 100 == 0 && i / 100 < big;
        std::string name = "task_" + std::to_string(i / 100) + "/" + (is_big ? "TaskLog.log" : "file_" + std::to_string(i) + ".txt");
        add_member(z, name, log_text(rng, is_big ? big_size : small_size));
    }
    if (zip_close(z) != 0) return 1;
    return 0;
}

int zip_results(const fs::path& results, const fs::path& path) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return 1;
    std::ifstream in(results, std::ios::binary);
    add_member(z, "results.json", std::string(std::istreambuf_iterator<char>(in), {}));
    std::mt19937_64 rng(7);
    add_member(z, "TaskLog.log", log_text(rng, 2 << 20));
    return zip_close(z) == 0 ? 0 : 1;
}

int extract(const fs::path& zip, const fs::path& unzip_dir) {
    archive::Archive a(zip, unzip_dir);
    run_until_complete(a.extract_archive());
    return 0;
}

// Runs the program as a child and prints "<wall seconds> <peak KiB>".
int measure(char** argv) {
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv);
        std::perror("execv");
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double wall = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf("%.3f %ld\n", wall, usage.ru_maxrss);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Prints the median seconds of parse_archive: "cold" (a new archive object,
// no cache: the results file is extracted and read by its parser),
// "cached-first" (a new archive object over a working directory holding the
// cache) and "cached-again" (the next call on that object, as the index
// makes one per page it serves); and "cached-full": what the first use of
// the whole document (its section index) then costs, as a section page
// pays it after a cached first parse.
int parse(const fs::path& zip, const fs::path& work, int repeats) {
    std::vector<double> cold, first, again, full;
    for (int i = 0; i < repeats; ++i) {
        fs::path dir = work / ("cold" + std::to_string(i));
        fs::create_directories(dir);
        archive::Archive a(zip, dir);
        auto t = Clock::now();
        run_until_complete(a.parse_archive());
        cold.push_back(seconds_since(t));
        if (!a.results()) return 1;
    }
    fs::path stored = work / "stored";
    fs::create_directories(stored);
    {
        archive::Archive a(zip, stored);
        run_until_complete(a.parse_archive(true));
    }
    for (int i = 0; i < repeats; ++i) {
        archive::Archive a(zip, stored);
        auto t = Clock::now();
        run_until_complete(a.parse_archive());
        first.push_back(seconds_since(t));
        t = Clock::now();
        run_until_complete(a.parse_archive());
        again.push_back(seconds_since(t));
        if (a._result_parser() != "BaseResultsParser") return 1;
        auto parser = a.shared_results();
        t = Clock::now();
        run_until_complete(parser->complete());
        if (parser->sections_dict().empty()) return 1;
        full.push_back(seconds_since(t));
    }
    std::printf("cold %.6f\ncached-first %.6f\ncached-again %.6f\ncached-full %.6f\n", median(cold), median(first),
                median(again), median(full));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen" && argc == 5) return gen(argv[2], std::atof(argv[3]), std::strtoul(argv[4], nullptr, 10));
    if (cmd == "zip-results" && argc == 4) return zip_results(argv[2], argv[3]);
    if (cmd == "extract" && argc == 4) return extract(argv[2], argv[3]);
    if (cmd == "measure" && argc > 2) return measure(argv + 2);
    if (cmd == "parse" && argc == 5) return parse(argv[2], argv[3], std::atoi(argv[4]));
    std::cerr << "usage: see the comment at the top of archive_bench.cpp\n";
    return 2;
}
