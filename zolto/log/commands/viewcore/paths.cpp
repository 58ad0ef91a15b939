/*
 * Checks a slash-separated relative path lexically, without touching the filesystem, and rebuilds
 * it normalised. confine() then joins the result under a root, and refuses whatever
 * confined_relative() refuses.
 */
#include "zolto/log/commands/viewcore/paths.hpp"

#include <vector>

namespace zolto::log::commands::viewcore {

std::optional<std::string> confined_relative(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    if (!relative.empty() && relative.front() == '/') return std::nullopt;
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // Uses <= so the part after the last slash is still read. For example, "a/../b" yields a, then
    // pops it, then b.
    while (pos <= relative.size()) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string_view part = relative.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to pop climbs above the root, so the whole path is refused
            // even if later parts come back down.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

std::optional<std::filesystem::path> confine(const std::filesystem::path& root, std::string_view relative) {
    auto rel = confined_relative(relative);
    if (!rel) return std::nullopt;
    // An empty result returns the root alone, because root / "" would add a trailing separator.
    if (rel->empty()) return root;
    return root / *rel;
}

}  // namespace zolto::log::commands::viewcore
