// The README's logging example as a complete program: logs one INFO record
// to the task log and the screen, starts a child whose task log is merged
// back between its fork markers, then shows the task log.
// Usage: readme_logging [LOGDIR]   (default: /tmp/zolto-readme/logs)
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>

#include "facility/process/fork.hpp"
#include "zolto/log/varno/varno.hpp"

int main(int argc, char** argv) {
    namespace lg = facility::logging;
    namespace fp = facility::process;
    if (argc > 1 && std::string_view(argv[1]).starts_with('-')) {
        std::cout << "Usage: readme_logging [LOGDIR]   (default: /tmp/zolto-readme/logs)\n";
        return std::string_view(argv[1]) == "--help" ? 0 : 2;
    }
    const std::filesystem::path logdir = argc > 1 ? argv[1] : "/tmp/zolto-readme/logs";
    auto& handlers = zolto::log::varno::managed_handlers();  // made when the library loads
    try {
        std::filesystem::create_directories(logdir);  // the task log's directory must exist
        handlers.tasklog->changeFile((logdir / "TaskLog.job").string());
    } catch (const std::system_error& e) {  // filesystem_error is one too
        std::cerr << "readme_logging: " << e.what() << "\n";
        return 1;
    }
    auto& log = lg::getLogger("zolto.quenta.testscript.mod");
    log.setLevel(lg::INFO);  // the root logger passes WARNING and above only
    log.addHandler(handlers.tasklog);
    log.addHandler(handlers.screen);
    log.info("Starting section %s", "setup");

    // Forked children's markers and notes come from the logger zolto.log.varno.
    auto& forks = lg::getLogger("zolto.log.varno");
    forks.setLevel(lg::INFO);
    forks.addHandler(handlers.tasklog);
    forks.addHandler(handlers.screen);
    {
        auto merged = handlers.tasklog->consolidate_next_forked_logfile();
        int child = fp::start_child([&] { log.info("Hello from the child"); });
        fp::wait_child(child, std::chrono::seconds(60));
    }

    handlers.tasklog->close();
    std::ifstream in(logdir / "TaskLog.job");
    for (std::string line; std::getline(in, line);) std::cout << "task log: " << line << "\n";
    return 0;
}
