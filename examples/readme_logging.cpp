// The README's logging example as a complete program: logs one INFO record
// to the task log and the screen, then shows the task-log line it wrote.
// Usage: readme_logging [LOGDIR]   (default: /tmp/zolto-readme/logs)
#include <filesystem>
#include <fstream>
#include <iostream>

#include "zolto/log/varno/varno.hpp"

int main(int argc, char** argv) {
    namespace lg = facility::logging;
    const std::filesystem::path logdir = argc > 1 ? argv[1] : "/tmp/zolto-readme/logs";
    std::filesystem::create_directories(logdir);  // the task log's directory must exist

    auto& handlers = zolto::log::varno::managed_handlers();  // made when the library loads
    handlers.tasklog->changeFile((logdir / "TaskLog.job").string());
    auto& log = lg::getLogger("zolto.quenta.testscript.mod");
    log.setLevel(lg::INFO);  // the root logger passes WARNING and above only
    log.addHandler(handlers.tasklog);
    log.addHandler(handlers.screen);
    log.info("Starting section %s", "setup");

    handlers.tasklog->close();
    std::ifstream in(logdir / "TaskLog.job");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    std::cout << "task log: " << last << "\n";
    return 0;
}
