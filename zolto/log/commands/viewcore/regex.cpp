#include "zolto/log/commands/viewcore/regex.hpp"

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::viewcore {

// The function-try-block catches the base constructor's PatternError and rethrows its message as
// ValueError.
Regex::Regex(std::string_view pattern, std::uint32_t extra_options) try
    : facility::regex::Regex(pattern, extra_options) {
} catch (const facility::regex::PatternError& e) {
    throw ValueError(e.what());
}

}  // namespace zolto::log::commands::viewcore
