/*
 * Makes the process's worker pool once, on first call, with at least two threads.
 */
#include "zolto/log/commands/common/async.hpp"

#include <thread>

namespace zolto::log::commands {

asio::thread_pool& worker_pool() {
    static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace zolto::log::commands
