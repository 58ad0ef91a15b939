// JSON in and out for the viewing half's Value.
//
// In: Boost.JSON's parser with the depth limit raised to kMaxJsonDepth;
// deeper input, bad syntax and trailing garbage throw ValueError. Integers
// beyond the 64-bit signed range become reals. A text past kJsonSliceBytes
// (jsonhandler.hpp) is read in slices and throws Abandoned (abandon.hpp)
// between them once its work is abandoned: a big document's parse ends
// soon after no one waits for it.
// Out: our own writer, with ", " and ": " separators, key order kept, reals
// in their text form ("1.0"), NaN and infinities written as null, date-times
// and dates written as their text form (a JSON string), and invalid UTF-8
// replaced by U+FFFD (log pages are cut at byte offsets). A tree deeper than
// kMaxJsonDepth throws ValueError instead of recursing on.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {

inline constexpr int kMaxJsonDepth = 512;

Value parse_json(std::string_view text);

std::string to_json(const Value& v);
void append_json(const Value& v, std::string& out);
// A map written as the Value holding it would be, without copying it.
void append_json(const Map& m, std::string& out);

// A lower bound of to_json(v).size(), without writing anything: for
// refusing an answer that would be too big before it is made. Counted no
// further than past `enough`, so a huge tree costs no more than a small
// one; exact enough for texts, which dominate any big value.
std::size_t json_size_floor(const Value& v, std::size_t enough);

// Appends `text` as a JSON string literal (quotes included), replacing
// invalid UTF-8 by U+FFFD.
void append_json_string(std::string_view text, std::string& out);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

}  // namespace zolto::log::commands::viewcore
