/*
 * Record helpers the parsers share: map lookups that throw on a value that is not a map, copying
 * or moving optional entries out, summary arithmetic that stays integral until it overflows, and
 * the ISO text of date-times. Nothing here keeps state; the unnamed-namespace helpers serve only
 * number_add, number_sub and datetime_text.
 */
#include "zolto/log/commands/parser/parsercore/records.hpp"

#include <cstdint>

#include "facility/text/text.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::parser::parsercore {

using viewcore::Map;
using viewcore::TypeError;
using viewcore::Value;
using viewcore::append_datetime;
using viewcore::kind_name;
using viewcore::truthy;

const Value& req(const Value& m, std::string_view key) { return m.as_map().at(key); }
Value& req(Value& m, std::string_view key) { return m.as_map().at(key); }

const Value* find(const Value& m, std::string_view key) { return m.as_map().find(key); }
Value* find(Value& m, std::string_view key) { return m.as_map().find(key); }

Value opt(const Value& m, std::string_view key, Value fallback) {
    const Value* v = find(m, key);
    // The found value is copied; the fallback is moved only when the key is absent.
    return v ? *v : std::move(fallback);
}

Value take(Value& m, std::string_view key, Value fallback) {
    Value* v = find(m, key);
    // Moves the value out but leaves its key in `m`, so the map keeps the same size.
    return v ? std::move(*v) : std::move(fallback);
}

bool truthy_at(const Value& m, std::string_view key) {
    const Value* v = find(m, key);
    return v && truthy(*v);
}

const Value& map_or_empty(const Value& m, std::string_view key) {
    // One shared, immutable empty map, returned by reference, so an absent key costs no
    // allocation.
    static const Value empty{Map{}};
    const Value* v = find(m, key);
    return v ? *v : empty;
}

std::string lower(std::string_view s) { return facility::text::lower(s); }

std::string lower(const Value& v) { return lower(std::string_view(v.as_string())); }

namespace {

bool is_number(const Value& v) { return v.is_int() || v.is_real() || v.is_bool(); }
// A boolean counts as 0 or 1, so true + 2 gives the integer 3.
std::int64_t int_of(const Value& v) { return v.is_bool() ? v.as_bool() : v.as_int(); }
double real_of(const Value& v) { return v.is_real() ? v.as_real() : static_cast<double>(int_of(v)); }

Value number_op(const Value& a, const Value& b, bool subtract) {
    if (!is_number(a) || !is_number(b))
        throw TypeError(std::string("unsupported operand kinds for ") + (subtract ? "-" : "+") + ": " +
                        std::string(kind_name(a.kind())) + " and " + std::string(kind_name(b.kind())));
    // Both integral: an overflowing sum, such as the largest int64 plus 1, drops to the real
    // branch below instead of wrapping.
    if (!a.is_real() && !b.is_real()) {
        std::int64_t r;
        bool overflow = subtract ? __builtin_sub_overflow(int_of(a), int_of(b), &r)
                                 : __builtin_add_overflow(int_of(a), int_of(b), &r);
        if (!overflow) return Value(static_cast<long long>(r));
    }
    return Value(subtract ? real_of(a) - real_of(b) : real_of(a) + real_of(b));
}

// Byte offset of code point `n` of UTF-8 text, or npos when shorter.
size_t offset_of_char(std::string_view s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Continuation bytes (10xxxxxx) are skipped, so only the lead byte of each code point is
        // counted; in "éa", code point 1 sits at byte 2.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (count++ == n) return i;
    }
    return std::string_view::npos;
}

}  // namespace

Value number_add(const Value& a, const Value& b) { return number_op(a, b, false); }
Value number_sub(const Value& a, const Value& b) { return number_op(a, b, true); }

bool equals_zero(const Value& v) {
    return (v.is_int() && v.as_int() == 0) || (v.is_real() && v.as_real() == 0.0) || (v.is_bool() && !v.as_bool());
}

Value datetime_text(Value dt) {
    if (dt.is_datetime()) {
        std::string out;
        append_datetime(dt.as_datetime(), out);
        // Byte 10 of the written text is the blank between date and time.
        out[10] = 'T';
        return Value(std::move(out));
    }
    if (!dt.is_string()) return Value();
    const std::string_view text = dt.as_string();
    size_t at10 = offset_of_char(text, 10);
    if (at10 == std::string::npos || text[at10] != ' ') return dt;
    std::string s(text);
    // Turns the first blank in the text, which need not be the one at character 10.
    s[s.find(' ')] = 'T';
    return Value(s);
}

}  // namespace zolto::log::commands::parser::parsercore
