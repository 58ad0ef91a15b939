// zolto-fake-job: a stand-in running job for the live view's demo, tests
// and benchmark. It serves "reporter.sock" in a run-info directory, appends
// task-log lines while it sends section records (each section's start and
// stop, then the suite's end), writes a small results document, and drops
// the run's archive zip into <runinfo>/../../archive, where the live view's
// run end looks for it.
//
//   zolto-fake-job --runinfo DIR [--sections 3] [--interval-ms 200]
//                  [--subscribers 1] [--wait-ms 30000] [--start-delay-ms 0]
//                  [--linger-ms 2000]
//
// It waits (at most --wait-ms) for --subscribers subscriptions, then
// --start-delay-ms (time for viewers to connect), before the first record.
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/reporter/reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using zolto::log::commands::viewcore::List;
using zolto::log::commands::viewcore::Map;
using zolto::log::commands::viewcore::Value;
using namespace std::chrono_literals;

// Command-line settings; main's options fill these fields, and the defaults here are the ones
// shown in its help.
struct Options {
    std::string runinfo;
    int sections = 3;
    int interval_ms = 200;
    std::size_t subscribers = 1;
    int wait_ms = 30000;
    int linger_ms = 2000;
    int start_delay_ms = 0;
};

// Task-log file name: written into the run-info directory, named in every record's log_file and in
// RESULTS.
constexpr const char* TASKLOG = "TaskLog.Task-1";

// Appends text and returns the file's size afterwards. With empty text it only reports the current
// size, which run_job uses as a byte offset.
std::int64_t append(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
    out.flush();
    return static_cast<std::int64_t>(fs::file_size(file));
}

// Wall-clock milliseconds, so a viewer can measure a record's way to it.
double now_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// A size below zero marks a start record, which then carries no log_size or stop_time. The stop
// time's last digit is id % 10, so section 12 gets :02. sent_at is stamped last, when the record
// is built.
Value section_record(const std::string& event, int id, std::int64_t start, std::int64_t size, const char* result) {
    Map m{{"event", event}, {"id", static_cast<std::int64_t>(id)}, {"name", "section " + std::to_string(id)},
          {"log_file", TASKLOG}, {"log_start", start}, {"result", result}};
    if (size >= 0) {
        m.set("log_size", size);
        m.set("stop_time", "2024-05-01 10:00:0" + std::to_string(id % 10));
    }
    m.set("sent_at", now_ms());
    return Value(std::move(m));
}

// Results document written at the end of the run: one task, whose logfile matches TASKLOG.
const char* RESULTS = R"({"version": 3, "report": {"name": "fake", "suite_name": "Fake job", "id": "fake-run",
 "submitter": "fake", "user": "fake", "runtime": 1.0, "starttime": "2024-05-01 10:00:00",
 "stoptime": "2024-05-01 10:00:01", "host": "localhost", "result": {"value": "passed"}, "jobfile_hash": "0",
 "job_type": "", "totaltasks": 1, "xref": {}, "summary": {"passed": 1, "failed": 0, "total": 1},
 "pluginsummary": {}, "tasks": [{"id": "Task-1", "name": "fake_task", "type": "Task", "testscript_hash": "0",
 "script_type": "testscript", "starttime": "2024-05-01 10:00:00", "stoptime": "2024-05-01 10:00:01",
 "runtime": 1.0, "logfile": "TaskLog.Task-1", "result": {"value": "passed"}, "xref": {},
 "summary": {"passed": 1, "failed": 0, "total": 1}, "sections": []}]}}
)";

// The run-info directory's files (not the socket) into `zip_path`.
void write_archive(const fs::path& runinfo, const fs::path& zip_path) {
    fs::create_directories(zip_path.parent_path());
    // The zip is built under a .part name; ZIP_TRUNCATE replaces any leftover from an earlier run.
    const fs::path partial = zip_path.string() + ".part";
    int err = 0;
    zip_t* z = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("cannot create " + partial.string());
    for (const auto& entry : fs::directory_iterator(runinfo)) {
        // Skips the socket and any subdirectory.
        if (!entry.is_regular_file()) continue;
        // libzip reads the file only at zip_close, so each file must stay in place until then.
        zip_source_t* src = zip_source_file(z, entry.path().c_str(), 0, -1);
        if (!src || zip_file_add(z, entry.path().filename().c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            // Once added, src belongs to the archive; it is freed here only when adding failed.
            if (src) zip_source_free(src);
            zip_discard(z);
            throw std::runtime_error("cannot add " + entry.path().string());
        }
    }
    if (zip_close(z) != 0) throw std::runtime_error("cannot write " + partial.string());
    // Renamed whole, so the live view's search never takes a half-written zip.
    fs::rename(partial, zip_path);
}

asio::awaitable<void> run_job(const Options& o, zolto::reporter::ReportServer& reporter) {
    const fs::path dir = fs::absolute(o.runinfo);
    const fs::path tasklog = dir / TASKLOG;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 20 ms until enough subscribers are present or wait_ms has passed; at the
    // deadline the job starts anyway.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.wait_ms);
    while (reporter.subscriber_count() < o.subscribers && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    timer.expires_after(std::chrono::milliseconds(o.start_delay_ms));
    co_await timer.async_wait(asio::use_awaitable);
    const auto pause = std::chrono::milliseconds(o.interval_ms);
    for (int id = 1; id <= o.sections; ++id) {
        const std::int64_t start = append(tasklog, "");
        reporter.publish(section_record("start_section", id, start, -1, "running"));
        for (int line = 1; line <= 3; ++line) {
            append(tasklog, "section " + std::to_string(id) + " line " + std::to_string(line) + "\n");
            if (pause.count() == 0) continue;  // as fast as the reporter takes them
            // The three lines share interval_ms, so 200 ms gives pauses of about 66 ms each.
            timer.expires_after(pause / 3);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const std::int64_t end = append(tasklog, "");
        reporter.publish(section_record("stop_section", id, start, end - start, "passed"));
    }
    // results.json is written before the END event and the archive, so the archive contains it.
    std::ofstream(dir / "results.json") << RESULTS;
    reporter.publish(Value(Map{{"event", zolto::reporter::END_EVENT}, {"id", "testsuite"}, {"sent_at", now_ms()}}));
    // For a run-info directory /x/runs/r1 the zip goes to /x/archive/r1.zip.
    write_archive(dir, dir.parent_path().parent_path() / "archive" / (dir.filename().string() + ".zip"));
    std::cout << "archive written" << std::endl;
    // The reporter keeps serving for linger_ms after the end before the coroutine returns.
    timer.expires_after(std::chrono::milliseconds(o.linger_ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"A stand-in running job: serves reporter.sock in a run-info directory and feeds section records."};
    Options o;
    app.add_option("--runinfo", o.runinfo, "The run-info directory (created)")->required();
    app.add_option("--sections", o.sections, "Sections to run")->capture_default_str();
    app.add_option("--interval-ms", o.interval_ms, "Length of each section")->capture_default_str();
    app.add_option("--subscribers", o.subscribers, "Subscriptions to wait for before the first record")->capture_default_str();
    app.add_option("--wait-ms", o.wait_ms, "Longest wait for them")->capture_default_str();
    app.add_option("--start-delay-ms", o.start_delay_ms, "Wait after the subscriptions, before the first record")
        ->capture_default_str();
    app.add_option("--linger-ms", o.linger_ms, "Time the reporter stays up after the end")->capture_default_str();
    // CLI11_PARSE returns from main on --help or on a bad option.
    CLI11_PARSE(app, argc, argv);
    try {
        const fs::path dir = fs::absolute(o.runinfo);
        fs::create_directories(dir);
        // Creates the task log empty if it is missing, so the file exists before the first record
        // names it.
        std::ofstream(dir / TASKLOG, std::ios::app);
        // A single-thread hint: the job coroutine and the reporter share this one loop.
        asio::io_context ctx(1);
        List suite;
        for (int id = 1; id <= o.sections; ++id)
            suite.push_back(Value(Map{{"id", std::to_string(id)}, {"name", "section " + std::to_string(id)}}));
        // The reporter gets the section list up front, with the ids as strings.
        zolto::reporter::ReportServer reporter(ctx.get_executor(), (dir / "reporter.sock").string(),
                                               Value(Map{{"sections", Value(std::move(suite))}}));
        std::cout << "reporter listening at " << (dir / "reporter.sock").string() << std::endl;
        std::exception_ptr failure;
        // The completion handler records any failure and stops the loop, so run returns even if
        // the reporter still has work. The failure is rethrown afterwards and ends in exit status
        // 1.
        asio::co_spawn(ctx, run_job(o, reporter), [&](std::exception_ptr e) {
            failure = e;
            ctx.stop();
        });
        ctx.run();
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::cerr << "zolto-fake-job: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
