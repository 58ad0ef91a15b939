// Record-building helpers of every results parser: lookups on decoded
// input, the truth test of a key, the number rules of summaries, the
// date-time text of records and lower-casing of type names.
//
// Called by the parsers while they build their records, on the event loop
// (or on a worker, for input the parser decodes there). Pure functions over
// values the caller owns; no state.
#pragma once

#include <string>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::parser::parsercore {

using viewcore::Value;

// Required lookup: TypeError when `m` is no map, KeyError when absent.
const Value& req(const Value& m, std::string_view key);
Value& req(Value& m, std::string_view key);
// Optional lookup without a copy: null pointer when absent; TypeError when
// `m` is no map.
const Value* find(const Value& m, std::string_view key);
Value* find(Value& m, std::string_view key);
// Optional lookup of a value that is copied into a record.
Value opt(const Value& m, std::string_view key, Value fallback = {});
// Optional lookup that moves the value out of `m` (input read once).
Value take(Value& m, std::string_view key, Value fallback = {});
// The key is present and its value is truthy.
bool truthy_at(const Value& m, std::string_view key);
// `m`'s entry under `key`, or an empty map when absent.
const Value& map_or_empty(const Value& m, std::string_view key);

// Unicode lower-casing of a type name or a result word; a value that is
// not text throws TypeError.
std::string lower(std::string_view s);
std::string lower(const Value& v);

// a + b and a - b over integers, reals and booleans (booleans count as
// integers): an integer when both are integers and the result fits, else a
// real. Any other kind throws TypeError.
Value number_add(const Value& a, const Value& b);
Value number_sub(const Value& a, const Value& b);
// Integer 0, real 0.0 or false.
bool equals_zero(const Value& v);

// The ISO text of a record's date-time: a date-time value as
// "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]"; text whose character 10 (code
// points, not bytes) is a blank gets its first blank turned into "T";
// other text unchanged; anything else null. Takes the value by value so
// text the caller gives up is edited in place.
Value datetime_text(Value dt);

}  // namespace zolto::log::commands::parser::parsercore
