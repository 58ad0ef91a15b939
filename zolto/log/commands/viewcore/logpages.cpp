#include "zolto/log/commands/viewcore/logpages.hpp"

#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"

namespace zolto::log::commands::viewcore {

namespace {

Value repaired(Value page) {
    Value& content = page.at("file_content");
    content = Value(repair_utf8(content.as_string()));
    return page;
}

}  // namespace

boost::asio::awaitable<Value> read_bytes_async(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                               std::int64_t offset, std::int64_t limit) {
    auto read = [logfile = std::move(logfile), log_start, log_size, offset, limit] {
        return repaired(read_bytes_page(logfile, log_start, log_size, offset, limit));
    };
    co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<Value> read_lines_async(std::string logfile, std::optional<std::int64_t> offset,
                                               std::optional<std::int64_t> limit, std::int64_t log_start,
                                               std::int64_t log_size) {
    auto read = [logfile = std::move(logfile), offset, limit, log_start, log_size] {
        return repaired(read_lines_page(logfile, offset, limit, log_start, log_size));
    };
    co_return co_await run_blocking(std::move(read));
}

}  // namespace zolto::log::commands::viewcore
