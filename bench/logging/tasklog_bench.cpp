// Records per second into a task-log file: our TaskLogHandler against spdlog
// (flush after every record, and buffered) with an equivalent line layout.
// Prints one line per case: "case threads lines records_per_second".
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zolto/log/varno/varno.hpp"

namespace lg = facility::logging;
namespace fs = std::filesystem;

namespace {

template <typename F>
double timeThreads(int threads, int per_thread, F&& fn) {
    auto start = std::chrono::steady_clock::now();
    if (threads == 1) {
        // On the main thread, as a single-threaded test script logs.
        for (int i = 0; i < per_thread; ++i) fn(i);
        return per_thread / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) fn(i);
        });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return threads * per_thread / secs;
}

const char* message(int lines) { return lines == 1 ? "Starting section setup" : "Result:\n  passed\n  done"; }

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? argv[1] : fs::temp_directory_path();
    const int total = argc > 2 ? std::atoi(argv[2]) : 400000;

    // Single-threaded cases first, while the process has never started a thread.
    for (int threads : {1, 8}) {
        for (int lines : {1, 3}) {
            int per = total / threads;
            {
                auto path = dir / "ours.log";
                fs::remove(path);
                auto h = std::make_shared<zolto::log::varno::TaskLogHandler>(path.string());
                auto& l = lg::getLogger("zolto.bench");
                l.setLevel(lg::INFO);
                l.addHandler(h);
                double rps = timeThreads(threads, per, [&](int) { l.info(message(lines)); });
                l.removeHandler(h);
                h->close();
                std::printf("ours %d %d %.0f\n", threads, lines, rps);
            }
            for (bool flush_each : {true, false}) {
                auto path = dir / "spd.log";
                fs::remove(path);
                auto logger = spdlog::basic_logger_mt("bench", path.string());
                char pattern[512];
                char host[256];
                gethostname(host, sizeof host);
                std::snprintf(pattern, sizeof pattern,
                              "0: %s: %%Y-%%m-%%dT%%H:%%M:%%S: %%%%BENCH-6-INFO: %%%%[pid=%%P][pname=MainProcess]: %%v", host);
                logger->set_pattern(pattern);
                if (flush_each) logger->flush_on(spdlog::level::info);
                double rps = timeThreads(threads, per, [&](int) { logger->info(message(lines)); });
                logger->flush();
                spdlog::drop("bench");
                std::printf("%s %d %d %.0f\n", flush_each ? "spdlog-flush" : "spdlog-buffered", threads, lines, rps);
            }
        }
    }
    return 0;
}
