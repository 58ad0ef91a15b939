#include "zolto/log/warnings/warnings.hpp"

#include <system_error>
#include <vector>

namespace zolto::log::warnings {

namespace fw = facility::warnings;

namespace {

// Obtained once, when the library is loaded.
facility::logging::Logger& warnings_logger = facility::logging::getLogger("warnings");

}  // namespace

facility::logging::Logger& logger() { return warnings_logger; }

void enable_warnings_to_log() {
    fw::set_oldshowwarning(fw::showwarning());
    fw::set_showwarning(log_warning);
}

void enable_deprecation_warnings(const std::string& module) {
    fw::filterwarnings("always", fw::DeprecationWarning, module);
    std::vector<fw::Filter> unique;
    for (auto& f : fw::filters()) {
        bool seen = false;
        for (const auto& u : unique)
            if (u == f) {
                seen = true;
                break;
            }
        if (!seen) unique.push_back(std::move(f));
    }
    fw::set_filters(std::move(unique));
}

void log_warning(const std::string& message, const fw::Category& category, const std::string& filename, int lineno,
                 facility::process::StreamPtr file, std::optional<std::string> line) {
    std::string text = filename + ":" + std::to_string(lineno) + ":\n" + category.name() + ": " + message + "\n";
    text += fw::sourceLineText(filename, lineno, line);
    // The record first: a failing write below must not lose it.
    warnings_logger.log(facility::logging::WARNING, text);
    if (file) {
        try {
            file->write(text);
        } catch (const std::system_error& e) {
            // A broken pipe, a full disk, a bad descriptor: the log has it.
            if (!fw::isOsError(e)) throw;
        }
    }
}

}  // namespace zolto::log::warnings
