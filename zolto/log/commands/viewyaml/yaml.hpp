// YAML as plain data for the viewing half's parsers (the framework's own
// results document, the device-clean tool's results).
//
// libyaml reads the stream; we build Values from its events and resolve
// plain scalars ourselves by the YAML 1.1 schema that plain-data readers
// use: null (~, null, empty), booleans (true/false, yes/no, on/off in three
// casings), integers (signs, underscores, 0b, 0x, 0o and leading-0 octal,
// base 60 as in 1:30), reals (a dot required, .inf, .nan, base 60), and
// timestamps (a date-time, or a calendar date without a time of day).
// Quoted and block scalars are text. Merge keys (<<) are honoured; the
// standard tags str, int, float, bool, null, timestamp, seq and map are
// accepted, every other tag is refused. Mapping keys must be scalars; a
// key that is not text becomes the text JSON would write for it.
//
// Bounds: exactly one document (an empty stream is null), nesting at most
// `max_depth` collections deep, and at most `max_nodes` nodes built, each
// alias counting the whole node it repeats, so an alias bomb fails early
// instead of exhausting memory. Every failure throws ValueError.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewyaml {

using viewcore::Value;

struct YamlLimits {
    size_t max_depth = 512;
    // 0: a budget of one million nodes plus one per byte of input, which no
    // document without aliases reaches.
    size_t max_nodes = 0;
};

Value parse_yaml(std::string_view text, YamlLimits limits = {});

// Reads and decodes a whole file; a file that cannot be read throws the
// FileError family.
Value load_yaml_file(const std::string& path, YamlLimits limits = {});

// The value of one untagged plain scalar (a ValueError for a timestamp
// that names no real day, or an integer written with no digits).
Value resolve_plain_scalar(std::string_view text);

}  // namespace zolto::log::commands::viewyaml
