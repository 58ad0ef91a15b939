// Logs a multi-line INFO, a WARNING and an exception through the managed
// screen and task-log handlers, then shows the task log it wrote.
// Usage: varno_demo [LOGFILE]   (default: TaskLog.demo)
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "zolto/log/varno/varno.hpp"

int main(int argc, char** argv) {
    namespace lg = facility::logging;
    using zolto::log::varno::managed_handlers;
    // More than one argument, or one starting with a dash, prints the usage: --help and -h go to
    // stdout with status 0, anything else to stderr with status 2.
    if (argc > 2 || (argc == 2 && std::string_view(argv[1]).starts_with('-'))) {
        const bool asked = argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h");
        (asked ? std::cout : std::cerr) << "Usage: varno_demo [LOGFILE]   (default: TaskLog.demo)\n";
        return asked ? 0 : 2;
    }
    const std::string logfile = argc > 1 ? argv[1] : "TaskLog.demo";

    auto& handlers = managed_handlers();
    try {
        // A failure to open the task log surfaces as system_error and ends the program with status
        // 1.
        handlers.tasklog->changeFile(logfile);
    } catch (const std::system_error& e) {
        std::cerr << "varno_demo: cannot open the task log " << e.what() << "\n";
        return 1;
    }
    auto& log = lg::getLogger("zolto.quenta.testscript.demo");
    // Set here because the root logger passes only WARNING and above.
    log.setLevel(lg::DEBUG);
    log.addHandler(handlers.tasklog);
    log.addHandler(handlers.screen);

    // Flushed so the heading comes out before the handlers' output.
    std::cout << "--- screen ---\n" << std::flush;
    log.info("Section setup\n  device: router-1\n  image: 17.3");
    log.warning("Interface %s is down", "eth0");
    try {
        throw std::runtime_error("device did not answer");
    } catch (...) {
        // Called inside the catch so the record can carry the exception being handled.
        log.exception("Section cleanup failed");
    }
    // The handlers are detached before the file is closed, and the file is closed before it is
    // read back.
    log.removeHandler(handlers.tasklog);
    log.removeHandler(handlers.screen);
    handlers.tasklog->close();

    std::cout << "--- task log (" << handlers.tasklog->logfile << ") ---\n";
    std::ifstream in(handlers.tasklog->logfile);
    std::cout << in.rdbuf();
    return 0;
}
