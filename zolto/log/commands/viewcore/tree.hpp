// Walks over directory trees of any depth: the bytes a tree holds and its
// removal. A tree may be far deeper than the platform's path limit (a
// crafted zip can nest thousands of folders), so neither a path per level
// nor a descriptor per level is kept: the walk holds the descriptors of
// the first levels only and climbs back from deeper ones through "..",
// checked to be the folder it came down from. Time and memory grow
// linearly with the tree; links are never followed.
//
// Called by the run archive (working directories: their size, emptying
// and removal) on whichever thread does that work; blocking; thread-safe
// (each call has its own walk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace zolto::log::commands::viewcore {

// Removes `path` and everything below it. A missing `path` is no failure.
// Goes on past entries it cannot remove; the first failure is left in `ec`
// (cleared when all went).
void remove_tree(const std::filesystem::path& path, std::error_code& ec);
// The same for the entry `name` of the folder open on `dirfd` (a name of
// one component: the folder's own path is never looked up again).
void remove_tree_at(int dirfd, const char* name, std::error_code& ec);

// The bytes of the regular files below `dir` (its own included when it is
// one); what cannot be read counts nothing.
std::int64_t tree_file_bytes(const std::filesystem::path& dir);

}  // namespace zolto::log::commands::viewcore
