// File helpers the archive library's sources share (defined in archive.cpp,
// write_all in zipextract.cpp): for the library's own sources only, not for
// its callers.
// Blocking file work: callers run it on the worker pool or where a short
// block is fine, as archive.cpp does. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/archive/fileidentity.hpp"

namespace zolto::log::commands::archive::detail {

// The archive's logger ("zolto.log.commands.archive").
facility::logging::Logger& logger();

// Writes all of `text` to the file `fd` (an extracted member, a cache, a
// document's file): a failure, a full disk or the file-size limit, throws
// the file error naming `shown` and never raises SIGXFSZ, which would end
// the server whatever it does with the signal.
void write_all(int fd, std::string_view text, const std::string& shown);

// Writes a hidden temporary file beside `path` through `fill`, flushes it
// to disk when `durable` and renames it over `path`: readers see the old
// file or the new one, never a part, and a write that fails or is killed
// leaves no file under `path`.
// A failure names `shown`, or else `path`.
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(int fd, const std::string& shown)>& fill, std::string shown = {},
                           bool durable = true);
void write_file_atomically(const std::filesystem::path& path, std::string_view text, std::string shown = {});

std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
std::optional<FileIdentity> file_identity(const std::string& path);

bool path_exists(const std::filesystem::path& p);

// This process as the names of its temporary files and folders record it,
// "<pid>-<start time>-", so a killed owner's leftovers are told from a live
// one's (a pid alone may be taken again).
std::string owner_tag();

}  // namespace zolto::log::commands::archive::detail
