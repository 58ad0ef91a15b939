// File-type guess from a file name alone, for `FileHandler::read_file`.
//
// An embedded table of registered types by suffix (never the machine's mime
// files, so every host answers alike). A compression suffix (".gz", ".bz2",
// ...) is stripped first and plays no other part; suffix aliases such as
// ".tgz" stand for their long form. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace zolto::log::commands::archive {

// The MIME type for the name's suffix, or none when there is no guess.
std::optional<std::string_view> guess_mime_type(std::string_view path);

}  // namespace zolto::log::commands::archive
