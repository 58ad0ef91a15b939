// Warning capture: routes the warnings facility's warnings into the log, as
// WARNING records on the logger "warnings".
//
// Callers outside the logging half switch it on: `enable_warnings_to_log`
// makes `log_warning` the facility's display hook; `enable_deprecation_warnings`
// makes the facility always show deprecation warnings of the framework's own
// modules and of the main script. Loading this library only obtains the
// logger; it changes nothing in the warnings facility.
//
// Threading: no lock of its own; `log_warning` runs in the warning's thread
// and the logger locks for itself. The two enable calls change process-wide
// state of the warnings facility.
#pragma once

#include <optional>
#include <string>

#include "facility/logging/logging.hpp"
#include "facility/process/stream.hpp"
#include "facility/warnings/warnings.hpp"

namespace zolto::log::warnings {

// The logger "warnings", obtained when the library is loaded.
facility::logging::Logger& logger();

// Keeps the facility's current hook in its `_oldshowwarning` slot, then
// installs `log_warning` as its hook.
void enable_warnings_to_log();

// Puts a filter "always show DeprecationWarning in modules matching
// `module`" first, then drops every later repeat of an entry from the
// facility's filter list (the first of equal entries stays, order kept).
// An invalid pattern throws std::invalid_argument and leaves the list as it was.
void enable_deprecation_warnings(const std::string& module = "zolto\\..*|__main__");

// The display hook: logs "file:line:\nCategory: message\n" (plus "  line\n"
// when the source line, looked up when `line` is absent, is non-empty) at
// WARNING, then writes the same text to `file` when given, ignoring an
// operating-system error of that write.
void log_warning(const std::string& message, const facility::warnings::Category& category, const std::string& filename,
                 int lineno, facility::process::StreamPtr file = nullptr, std::optional<std::string> line = std::nullopt);

}  // namespace zolto::log::warnings
