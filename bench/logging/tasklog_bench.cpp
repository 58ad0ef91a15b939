// Records per second into a task-log file: our TaskLogHandler against spdlog
// (flush after every record, and buffered) with an equivalent line layout,
// and against the floor: a plain loop making, per record, only the system
// calls a record requires (the host-name lookup, the live-thread count once
// threads exist, and the one write(2) of the formatted line).
// Prints one line per case: "case threads lines records_per_second".
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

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
            {
                auto path = dir / "floor.log";
                fs::remove(path);
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                int task_dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                const std::string text = message(lines);
                double rps = timeThreads(threads, per, [&](int i) {
                    char host[HOST_NAME_MAX + 1];
                    ::gethostname(host, sizeof host);
                    long alive = 1;
                    if (threads > 1) {
                        struct stat st;
                        if (::fstat(task_dir, &st) == 0) alive = static_cast<long>(st.st_nlink) - 2;
                    }
                    // The same lines as ours, one per part, in one write.
                    char line[1024];
                    size_t n = 0, start = 0;
                    for (size_t end; start <= text.size(); start = end + 1) {
                        end = text.find('\n', start);
                        if (end == std::string::npos) end = text.size();
                        n += static_cast<size_t>(std::snprintf(
                            line + n, sizeof line - n,
                            "%d: %s: 2024-05-01T10:00:00: %%BENCH-6-INFO: %%[pid=%d][pname=MainProcess]%s: %.*s\n", i,
                            host, static_cast<int>(::getpid()), alive > 1 ? "[tid=1][tname=Thread-1]" : "",
                            static_cast<int>(end - start), text.data() + start));
                    }
                    if (::write(fd, line, n) < 0) std::perror("write");
                });
                ::close(task_dir);
                ::close(fd);
                std::printf("floor %d %d %.0f\n", threads, lines, rps);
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
