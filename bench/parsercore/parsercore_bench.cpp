// Device-execution scan and last-page line reads against the command-line
// tools on the same files in the same run:
//   scan of a 100 MB section log      vs  grep -cP <command banner pattern>
//   read_lines of a 1 GB log's last page vs wc -l
// and robot message pages of one test case from a ~20 MB output.xml: the
// first page of an archive (which reads the file) against later pages and
// other sections (which share that one read).
// Generates its data under $BENCH_DIR (default: the temp directory) and
// removes it at the end. Each side of a comparison runs $BENCH_RUNS
// (default 5) times, the tools each in a process of its own; prints the
// ratios of the best times (x_grep, x_wc) and of the medians (x_grep_median,
// x_wc_median) as counters.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zolto::log::commands;
using namespace zolto::log::commands::viewcore;
using namespace zolto::log::commands::parser::parsercore;

const char* kBannerPattern =
    R"(\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command \'(?P<title>[\s\S]+?)\' \+\+\+$)";

// The best and the median of a side's runs.
struct Times {
    double best = 0;
    double median = 0;
};

Times times_of(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    const std::size_t n = runs.size();
    return {runs.front(), n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2};
}

struct Data {
    fs::path dir;
    std::string scan_log;  // ~100 MB section log
    std::int64_t scan_bytes = 0;
    std::string big_log;  // ~1 GB log
    std::int64_t big_lines = 0;
    int runs = 5;
    Times grep;
    Times wc;
    std::int64_t grep_count = 0;
    fs::path robot_dir;  // holds output.xml
};
Data data;

std::string record(std::int64_t seq, const std::string& msg) {
    return std::to_string(seq) + ": benchhost: 2024-05-01T10:" + (seq % 60 < 10 ? "0" : "") +
           std::to_string(seq % 60) + ":00: %SCRIPT-6-INFO: %[pid=4242][pname=MainProcess]: " + msg + "\n";
}

// Records with a banner every 25 lines (commands, configs, pings), each
// followed by raw device lines.
void make_scan_log(const std::string& path, std::int64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::int64_t written = 0, seq = 0, banner = 0;
    std::string chunk;
    while (written < bytes) {
        chunk.clear();
        for (int i = 0; i < 20; ++i) chunk += record(seq++, "step " + std::to_string(i) + " of the test is running fine");
        switch (banner++ % 3) {
        case 0: chunk += record(seq++, "+++ R1: executing command 'show version' +++"); break;
        case 1: chunk += record(seq++, "+++ R2 (console): config +++"); break;
        default: chunk += record(seq++, "+++ R3: ping +++"); chunk += "Target IP address: 10.1.1.1\n";
        }
        for (int i = 0; i < 4; ++i) chunk += "R1#  interface GigabitEthernet0/" + std::to_string(i) + " is up, line protocol is up\n";
        out << chunk;
        written += static_cast<std::int64_t>(chunk.size());
    }
}

std::int64_t make_big_log(const std::string& path, std::int64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string block;
    std::int64_t lines_per_block = 0;
    for (int i = 0; i < 10000; ++i, ++lines_per_block) block += record(i, "a line of the big log, number " + std::to_string(i));
    std::int64_t written = 0, lines = 0;
    while (written < bytes) {
        out << block;
        written += static_cast<std::int64_t>(block.size());
        lines += lines_per_block;
    }
    return lines;
}

// Runs a command (no shell) `runs` times with its output on /dev/null or
// `out`, and returns the wall times' best and median.
Times time_command(std::vector<std::string> argv, int runs, std::string* out = nullptr) {
    std::vector<double> all;
    for (int r = 0; r < runs; ++r) {
        fs::path capture = data.dir / "capture.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid;
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn " + argv[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        posix_spawn_file_actions_destroy(&fa);
        all.push_back(s);
        if (out) {
            std::ifstream in(capture);
            std::getline(in, *out);
        }
    }
    return times_of(std::move(all));
}

void BM_ExecutionScan(benchmark::State& state) {
    testing::DirArchive archive(data.dir);
    BaseResultsParser parser(archive);
    Map rec{{"section_id", "s"}, {"log_file", "scan.log"}, {"id", "1"}};
    parser.set_results(Map{{"meta", Map{{"result_format", "yaml"}, {"exec_host", "benchhost"}}},
                           {"scripts", List{Map{{"meta", Map{{"task_id", "t"}}}, {"sections", List{rec}}}}},
                           {"summary", Map{}}});
    archive.set_results(&parser);
    auto section = parser.get_section("1");
    std::vector<double> all;
    size_t found = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Executions e = run_until_complete(section->child_execute());
        all.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        found = e.size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * data.scan_bytes);
    state.counters["executions"] = static_cast<double>(found);
    const Times ours = times_of(std::move(all));
    state.counters["MB_per_s"] = static_cast<double>(data.scan_bytes) / 1e6 / ours.best;
    state.counters["grep_s"] = data.grep.best;
    state.counters["x_grep"] = ours.best / data.grep.best;
    state.counters["x_grep_median"] = ours.median / data.grep.median;
}

void BM_ReadLinesLastPage(benchmark::State& state) {
    std::vector<double> all;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        Value page = read_lines_page(data.big_log, data.big_lines - 50, 50);
        all.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (page.at("count").as_int() != data.big_lines) state.SkipWithError("wrong count");
    }
    const Times ours = times_of(std::move(all));
    state.counters["wc_s"] = data.wc.best;
    state.counters["x_wc"] = ours.best / data.wc.best;
    state.counters["x_wc_median"] = ours.median / data.wc.median;
}

// 2000 tests of 4 keywords with 20 messages each.
void make_robot_output(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "<robot><suite id=\"s1\" name=\"S\">";
    for (int t = 0; t < 2000; ++t) {
        out << "<test id=\"s1-t" << t << "\" name=\"T" << t << "\">";
        for (int k = 0; k < 4; ++k) {
            out << "<kw name=\"K" << k << "\">";
            for (int m = 0; m < 20; ++m)
                out << "<msg timestamp=\"20240501 10:00:00.000\" level=\"INFO\">" << record(m, "robot message text")
                    << "</msg>";
            out << "</kw>";
        }
        out << "</test>";
    }
    out << "</suite></robot>";
}

// A robot run's testcase section page: `fresh` makes a new archive per
// page (so every page reads output.xml), else one archive serves all.
void BM_RobotPage(benchmark::State& state, bool fresh) {
    auto page_of = [](testing::DirArchive& archive) {
        Value rec = Map{{"section_type", "testcase"}, {"section_id", "s1-t1500"}, {"id", "1"}, {"log_file", ""}};
        LogSection section(archive, rec, "benchhost", "", LogSection::Origin{"", true});
        return run_until_complete(section.read_logs(0, 50));
    };
    testing::DirArchive shared(data.robot_dir);
    if (!fresh) page_of(shared);  // the one read, outside the timing
    for (auto _ : state) {
        std::optional<testing::DirArchive> own;
        if (fresh) own.emplace(data.robot_dir);
        Value page = page_of(fresh ? *own : shared);
        if (page.at("count").as_int() != 80) state.SkipWithError("wrong count");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* base = std::getenv("BENCH_DIR");
    data.dir = fs::path(base ? base : fs::temp_directory_path().string()) /
               ("parsercore-bench-" + std::to_string(::getpid()));
    fs::create_directories(data.dir);
    data.scan_log = (data.dir / "scan.log").string();
    data.big_log = (data.dir / "big.log").string();
    std::int64_t big = std::getenv("BENCH_BIG_MB") ? std::atoll(std::getenv("BENCH_BIG_MB")) : 1024;
    make_scan_log(data.scan_log, 100LL << 20);
    data.scan_bytes = static_cast<std::int64_t>(fs::file_size(data.scan_log));
    data.big_lines = make_big_log(data.big_log, big << 20);
    data.robot_dir = data.dir / "robot";
    fs::create_directories(data.robot_dir);
    make_robot_output(data.robot_dir / "output.xml");

    if (const char* runs = std::getenv("BENCH_RUNS")) data.runs = std::max(1, std::atoi(runs));
    std::string out;
    data.grep = time_command({"grep", "-cP", kBannerPattern, data.scan_log}, data.runs, &out);
    std::printf("grep -cP banner: %s matches in %.3f s best, %.3f s median of %d (%.0f MB/s)\n", out.c_str(),
                data.grep.best, data.grep.median, data.runs, static_cast<double>(data.scan_bytes) / 1e6 / data.grep.best);
    data.wc = time_command({"wc", "-l", data.big_log}, data.runs, &out);
    std::printf("wc -l: %s in %.3f s best, %.3f s median of %d\n", out.c_str(), data.wc.best, data.wc.median, data.runs);

    // The scan runs on the worker pool: real time is the measure.
    benchmark::RegisterBenchmark("ExecutionScan/100MB", BM_ExecutionScan)
        ->Iterations(data.runs)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReadLinesLastPage/1GB", BM_ReadLinesLastPage)
        ->Iterations(data.runs)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RobotPage/read_each_time", BM_RobotPage, true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RobotPage/shared_read", BM_RobotPage, false)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!std::getenv("BENCH_KEEP")) fs::remove_all(data.dir);
    return 0;
}
