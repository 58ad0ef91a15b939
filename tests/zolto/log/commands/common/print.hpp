// GoogleTest printing of Value: failures show the text form, not bytes.
#pragma once

#include <ostream>

#include "zolto/log/commands/common/json.hpp"
#include "zolto/log/commands/common/value.hpp"

namespace zolto::log::commands {
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << (v.is_string() ? to_json(v) : text_form(v));
}
}  // namespace zolto::log::commands
