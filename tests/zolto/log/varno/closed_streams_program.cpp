// A program of the logging half as a user builds it, which the forked-log
// tests start with some standard streams closed (`prog >&-`, `2>&-`). It
// logs through both managed handlers into DIR/TaskLog.job with a
// consolidated forked child, makes one logging error in each process, and
// writes to its standard streams as any program does. Exit code 0 when the
// child ended well.
#include <unistd.h>

#include <chrono>
#include <string>

#include "facility/logging/logging.hpp"
#include "facility/process/fork.hpp"
#include "zolto/log/varno/varno.hpp"

namespace lg = facility::logging;
namespace fp = facility::process;

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const std::string dir = argv[1];
    auto& handlers = zolto::log::varno::managed_handlers();
    handlers.tasklog->changeFile(dir + "/TaskLog.job");
    // On the common ancestor, so the child-log markers (logged by
    // zolto.log.varno) reach the handlers too.
    auto& top = lg::getLogger("zolto");
    top.setLevel(lg::INFO);
    top.addHandler(handlers.tasklog);
    top.addHandler(handlers.screen);
    auto& log = lg::getLogger("zolto.quenta.testscript.closed");
    log.info("parent before");
    handlers.tasklog->enableForked(true);
    int pid = fp::start_child([&log] {
        log.info("child one");
        log.info("broken %d", "not a number");
        log.info("child two");
    });
    auto code = fp::wait_child(pid, std::chrono::seconds(60));
    log.info("parent after");
    log.info("broken %d", "not a number");
    (void)!::write(1, "plain output\n", 13);
    (void)!::write(2, "plain error\n", 12);
    return code == 0 ? 0 : 1;
}
