// The one path-confinement helper of the viewing half: every path that
// comes from a document, a request or an archive member goes through it
// before it is joined to a directory.
//
// Lexical, component by component on "/": "." and empty components are
// dropped, ".." removes the previous component. A path that is absolute,
// holds a NUL byte, or whose ".." climbs above the root at any step is
// refused. Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolto::log::commands::viewcore {

// The normalised relative path ("" for the root itself), or none when refused.
std::optional<std::string> confined_relative(std::string_view relative);

// `root` joined with the normalised relative path, or none when refused.
std::optional<std::filesystem::path> confine(const std::filesystem::path& root, std::string_view relative);

}  // namespace zolto::log::commands::viewcore
