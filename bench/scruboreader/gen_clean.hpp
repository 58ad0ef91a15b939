// A generated device-clean results file of about `megabytes` MB: tasks of
// ten devices, each device with steps, in the tool's layout (block maps,
// flow-style log windows, plain date-times and base-60 run times).
#pragma once

#include <cstdio>
#include <string>

namespace zolto::bench {

// Builds the whole document in memory and returns it; the size is checked only before each task,
// so the result overshoots `megabytes` by up to one task (ten devices of 40 steps each).
inline std::string clean_results_yaml(double megabytes) {
    const size_t target = static_cast<size_t>(megabytes * 1e6);
    std::string out;
    out.reserve(target + 4096);
    char buf[512];
    // Appends one flow-style log window; size_lines is size/80, so a 250-byte step window gives 3
    // lines and a 10000-byte device window gives 125.
    auto window = [&](const char* indent, long begin, long size, long line) {
        std::snprintf(buf, sizeof buf,
                      "%slogfile: {name: TaskLog.Task-1, begin: %ld, size: %ld, begin_lines: %ld, size_lines: %ld}\n",
                      indent, begin, size, line, size / 80);
        out += buf;
    };
    // minute % 60 keeps the clock valid, so task 75 gets 10:15:00 to 10:15:30.500000.
    auto times = [&](const char* indent, int minute) {
        std::snprintf(buf, sizeof buf,
                      "%sstarttime: 2024-05-01 10:%02d:00\n%sstoptime: 2024-05-01 10:%02d:30.500000\n"
                      "%sruntime: 1:00:30\n",
                      indent, minute % 60, indent, minute % 60, indent);
        out += buf;
    };
    out +=
        "initinfo:\n  resultid: 2024050112\n  submitter: alice\n  user: alice\n"
        "  cli: clean --testbed lab7.yaml --image /images/os-17.3.bin\n  testbed_name: lab7\n  host: cleanhost01\n"
        "starttime: 2024-05-01 10:00:00\nstoptime: 2024-05-01 11:05:30\nruntime: 1:05:30\n"
        "summary: {pass: 0, fail: 0, total: 0}\ntasks:\n";
    // Byte position in the task log; only steps advance it, so each task and device window starts
    // where its first step does.
    long offset = 0;
    for (int task = 1; out.size() < target; ++task) {
        std::snprintf(buf, sizeof buf, "  Task-%d:\n", task);
        out += buf;
        times("    ", task);
        out += "    result: passed\n";
        window("    ", offset, 100000, offset / 80);
        out += "    summary: {pass: 10, fail: 0, total: 10}\n    devices:\n";
        for (int device = 1; device <= 10; ++device) {
            std::snprintf(buf, sizeof buf, "      device-%d-%d:\n", task, device);
            out += buf;
            times("        ", device);
            out += "        result: passed\n";
            // 10000 bytes is exactly the 40 step windows of 250 below, and the task's 100000 spans
            // its ten devices.
            window("        ", offset, 10000, offset / 80);
            out += "        steps:\n";
            for (int step = 1; step <= 40; ++step) {
                std::snprintf(buf, sizeof buf, "          %d:\n            name: step %d of device-%d-%d\n", step,
                              step, task, device);
                out += buf;
                times("            ", step);
                // Every seventh step fails: steps 7, 14, 21, 28 and 35 of each device.
                out += step % 7 ? "            result: passed\n" : "            result: failed\n";
                window("            ", offset, 250, offset / 80);
                offset += 250;
            }
        }
    }
    return out;
}

}  // namespace zolto::bench
