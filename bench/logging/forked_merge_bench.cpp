// Forked task logs: how fast a child's task log is merged into its parent's
// file at the child's exit, against `cat child >> parent` on the same files in
// the same run, and how long a started child takes to write its first line.
//
//   forked_merge_bench [directory] [MiB] [rounds] [forks]
//
// The directory (default: the temporary directory) should be on the disk the
// task logs live on. Each round copies one prepared child log afresh for
// each contender, so both read a file of the same size from the page cache.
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
#include <string>
#include <vector>

#include "facility/process/fork.hpp"
#include "zolto/log/varno/varno.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace fp = facility::process;
namespace varno = zolto::log::varno;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void writeParent(const std::string& path) {
    std::ofstream(path, std::ios::binary) << "0: host: 2026-01-01T00:00:00: %BENCH-6-INFO: %[pid=1][pname=MainProcess]: "
                                             "parent line\n";
}

void runCat(const std::string& child, const std::string& parent) {
    std::string script = "cat '" + child + "' >> '" + parent + "'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cat failed\n");
        std::exit(1);
    }
}

// Start of a child to the end of its first log call, as the child's clock
// (the system-wide monotonic clock) reads it.
std::vector<double> forkLatencies(const std::string& dir, bool consolidate, int forks) {
    auto handler = std::make_shared<varno::TaskLogHandler>(dir + "/latency.log");
    auto& logger = facility::logging::getLogger("bench.forked");
    logger.setLevel(facility::logging::INFO);
    logger.addHandler(handler);
    handler->enableForked(consolidate);
    std::vector<double> out;
    for (int i = 0; i < forks; ++i) {
        int fds[2];
        if (pipe(fds) != 0) std::exit(1);
        auto t0 = Clock::now();
        int pid = fp::start_child([&] {
            logger.info("first child line");
            auto t1 = Clock::now();
            double d = seconds(t0, t1);
            if (write(fds[1], &d, sizeof d) != sizeof d) std::_Exit(2);
        });
        close(fds[1]);
        double d = 0;
        if (read(fds[0], &d, sizeof d) != sizeof d) std::fprintf(stderr, "child %d sent nothing\n", pid);
        close(fds[0]);
        fp::wait_child(pid, std::chrono::seconds(60));
        out.push_back(d);
    }
    handler->disableForked();
    logger.removeHandler(handler);
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("latency.log")) fs::remove(e.path());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    size_t mib = argc > 2 ? std::stoul(argv[2]) : 256;
    int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
    int forks = argc > 4 ? std::stoi(argv[4]) : 200;
    std::string tmpl = (base / "forked_merge_bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;

    // A child log of task-log lines.
    std::string source = dir + "/source.log";
    {
        std::string line = "123456: benchhost: 2026-01-01T00:00:00: %BENCH-6-INFO: %[pid=4242][pname=Process-1]: ";
        line += std::string(120 - line.size() - 1, 'x') + "\n";
        std::string block;
        while (block.size() < (1 << 20)) block += line;
        block.resize(1 << 20);
        std::ofstream out(source, std::ios::binary);
        for (size_t i = 0; i < mib; ++i) out << block;
    }
    double mb = static_cast<double>(fs::file_size(source)) / 1e6;

    std::vector<double> merge, cat;
    for (int r = 0; r < rounds; ++r) {
        std::string child = dir + "/TaskLog.job:pid-1", parent = dir + "/TaskLog.job";
        fs::copy_file(source, child, fs::copy_options::overwrite_existing);
        writeParent(parent);
        {
            varno::TaskLogHandler handler(child);
            auto t0 = Clock::now();
            handler.forked_finalizer(parent);
            merge.push_back(seconds(t0, Clock::now()));
        }
        fs::remove(parent);

        fs::copy_file(source, child, fs::copy_options::overwrite_existing);
        writeParent(parent);
        auto t0 = Clock::now();
        runCat(child, parent);
        cat.push_back(seconds(t0, Clock::now()));
        fs::remove(parent);
        fs::remove(child);
    }
    const double best_merge = *std::min_element(merge.begin(), merge.end());
    const double best_cat = *std::min_element(cat.begin(), cat.end());
    std::printf("merge of a %.0f MB child log (median and best of %d rounds)\n", mb, rounds);
    std::printf("  forked_finalizer   %8.1f MB/s  (%.3f s; best %.3f s)\n", mb / median(merge), median(merge), best_merge);
    std::printf("  cat child >> parent %7.1f MB/s  (%.3f s; best %.3f s)\n", mb / median(cat), median(cat), best_cat);
    std::printf("  merge time / cat time: %.2f (best: %.2f)\n", median(merge) / median(cat), best_merge / best_cat);

    for (bool consolidate : {false, true}) {
        auto lat = forkLatencies(dir, consolidate, forks);
        std::printf("fork to first child line, %s, %d forks: median %.0f us, p95 %.0f us\n",
                    consolidate ? "consolidated" : "unconsolidated", forks, median(lat) * 1e6,
                    percentile(lat, 0.95) * 1e6);
    }
    fs::remove_all(dir);
    return 0;
}
