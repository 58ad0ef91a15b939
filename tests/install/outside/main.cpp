// Logs one record through the installed logging half onto the screen.
#include "facility/logging/logging.hpp"
#include "zolto/log/varno/varno.hpp"

int main() {
    namespace lg = facility::logging;
    auto& handlers = zolto::log::varno::managed_handlers();
    handlers.screen->setColoured(false);
    auto& log = lg::getLogger("zolto.outside");
    log.setLevel(lg::INFO);
    log.addHandler(handlers.screen);
    log.info("installed package works: %s", "yes");
    return 0;
}
