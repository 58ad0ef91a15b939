// Logs a multi-line INFO, a WARNING and an exception through the managed
// screen and task-log handlers, then shows the task log it wrote.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "zolto/log/varno/varno.hpp"

int main(int argc, char** argv) {
    namespace lg = facility::logging;
    using zolto::log::varno::managed_handlers;
    const std::string logfile = argc > 1 ? argv[1] : "TaskLog.demo";

    auto& handlers = managed_handlers();
    handlers.tasklog->changeFile(logfile);
    auto& log = lg::getLogger("zolto.quenta.testscript.demo");
    log.setLevel(lg::DEBUG);
    log.addHandler(handlers.tasklog);
    log.addHandler(handlers.screen);

    std::cout << "--- screen ---\n" << std::flush;
    log.info("Section setup\n  device: router-1\n  image: 17.3");
    log.warning("Interface %s is down", "eth0");
    try {
        throw std::runtime_error("device did not answer");
    } catch (...) {
        log.exception("Section cleanup failed");
    }
    log.removeHandler(handlers.tasklog);
    log.removeHandler(handlers.screen);
    handlers.tasklog->close();

    std::cout << "--- task log (" << handlers.tasklog->logfile << ") ---\n";
    std::ifstream in(handlers.tasklog->logfile);
    std::cout << in.rdbuf();
    return 0;
}
