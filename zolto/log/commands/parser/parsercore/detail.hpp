// Internal helpers shared by the parser core's sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/archive.hpp"

namespace zolto::log::commands::parser::parsercore::detail {

using viewcore::Value;

// The document's meta says "robot".
bool is_robot_run(const RunArchive& archive);
bool has_line_prefix(const Value& host, std::string_view line);
std::optional<std::string> get_time(std::string_view line);

}  // namespace zolto::log::commands::parser::parsercore::detail
