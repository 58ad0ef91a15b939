/*
 * Builds the process's one module object on first call, a runtime whose reporter has no client
 * yet, and registers it with the process facility under MODULE_NAME.
 */
#include "zolto/kevtor/kevtor.hpp"

#include <mutex>

#include "facility/process/fork.hpp"

namespace zolto::kevtor {

std::shared_ptr<Module> load() {
    static std::once_flag once;
    static std::shared_ptr<Module> module;
    // call_once makes concurrent first callers wait for one construction; every later call returns
    // the same pointer.
    std::call_once(once, [] {
        module = std::make_shared<Module>();
        module->runtime = std::make_shared<Runtime>();
        module->runtime->reporter = std::make_shared<Reporter>();
        facility::process::set_module_loaded(MODULE_NAME, module);
    });
    return module;
}

}  // namespace zolto::kevtor
