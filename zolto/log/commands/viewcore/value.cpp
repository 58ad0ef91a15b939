#include "zolto/log/commands/viewcore/value.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "facility/text/text.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::log::commands::viewcore {

// ---------------------------------------------------------------- value

std::string_view kind_name(Kind k) {
    switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::integer: return "integer";
    case Kind::real: return "real";
    case Kind::text: return "text";
    case Kind::datetime: return "date-time";
    case Kind::date: return "date";
    case Kind::list: return "list";
    case Kind::map: return "map";
    }
    return "value";
}

namespace {
[[noreturn]] void wrong_kind(Kind want, Kind got) {
    throw TypeError("expected " + std::string(kind_name(want)) + ", got " + std::string(kind_name(got)));
}
}  // namespace

Value::Value(const Value& o) : v_(o.v_) {}
// A moved-out list or map leaves an empty box behind: the source becomes
// null so reading or copying it stays well defined.
Value::Value(Value&& o) noexcept : v_(std::move(o.v_)) { o.v_.emplace<Null>(); }
Value& Value::operator=(const Value& o) {
    if (this != &o) v_ = o.v_;
    return *this;
}
Value& Value::operator=(Value&& o) noexcept {
    if (this == &o) return *this;
    if (!is_list() && !is_map()) {
        // Nothing of this value can hold `o`: straight across.
        v_ = std::move(o.v_);
        o.v_.emplace<Null>();
        return *this;
    }
    // Through a temporary: `o` may live inside this value's own tree.
    Value tmp(std::move(o));
    v_ = std::move(tmp.v_);
    return *this;
}
Value::~Value() = default;

bool Value::as_bool() const {
    if (!is_bool()) wrong_kind(Kind::boolean, kind());
    return std::get<bool>(v_);
}
std::int64_t Value::as_int() const {
    if (!is_int()) wrong_kind(Kind::integer, kind());
    return std::get<std::int64_t>(v_);
}
double Value::as_real() const {
    if (!is_real()) wrong_kind(Kind::real, kind());
    return std::get<double>(v_);
}
const std::string& Value::as_string() const {
    if (!is_string()) wrong_kind(Kind::text, kind());
    return std::get<std::string>(v_);
}
std::string& Value::as_string() {
    if (!is_string()) wrong_kind(Kind::text, kind());
    return std::get<std::string>(v_);
}
const DateTime& Value::as_datetime() const {
    if (!is_datetime()) wrong_kind(Kind::datetime, kind());
    return std::get<DateTime>(v_);
}
const Date& Value::as_date() const {
    if (!is_date()) wrong_kind(Kind::date, kind());
    return std::get<Date>(v_);
}
const List& Value::as_list() const {
    if (!is_list()) wrong_kind(Kind::list, kind());
    return *std::get<Box<List>>(v_);
}
List& Value::as_list() {
    if (!is_list()) wrong_kind(Kind::list, kind());
    return *std::get<Box<List>>(v_);
}
const Map& Value::as_map() const {
    if (!is_map()) wrong_kind(Kind::map, kind());
    return *std::get<Box<Map>>(v_);
}
Map& Value::as_map() {
    if (!is_map()) wrong_kind(Kind::map, kind());
    return *std::get<Box<Map>>(v_);
}
std::shared_ptr<Map> Value::shared_map() const {
    if (!is_map()) wrong_kind(Kind::map, kind());
    return std::get<Box<Map>>(v_).shared();
}
const Map* Value::if_map() const {
    auto* b = std::get_if<Box<Map>>(&v_);
    return b ? &**b : nullptr;
}
Map* Value::if_map() {
    auto* b = std::get_if<Box<Map>>(&v_);
    return b ? &**b : nullptr;
}
const List* Value::if_list() const {
    auto* b = std::get_if<Box<List>>(&v_);
    return b ? &**b : nullptr;
}
List* Value::if_list() {
    auto* b = std::get_if<Box<List>>(&v_);
    return b ? &**b : nullptr;
}

const Value& Value::at(std::string_view key) const { return as_map().at(key); }
Value& Value::at(std::string_view key) { return as_map().at(key); }
Value& Value::operator[](std::string_view key) { return as_map()[key]; }

bool Value::operator==(const Value& o) const {
    // Integers and reals of equal value compare equal, as the documents'
    // readers expect of numbers.
    if (is_int() && o.is_real()) return static_cast<double>(as_int()) == o.as_real();
    if (is_real() && o.is_int()) return as_real() == static_cast<double>(o.as_int());
    return v_ == o.v_;
}

// ---------------------------------------------------------------- map

Map::Map(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}

const Value& Map::at(std::string_view key) const {
    if (auto* v = find(key)) return *v;
    throw KeyError(key);
}
Value& Map::at(std::string_view key) {
    if (auto* v = find(key)) return *v;
    throw KeyError(key);
}
Value Map::get(std::string_view key, Value fallback) const {
    if (auto* v = find(key)) return *v;
    return fallback;
}
Value& Map::operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    return set(key, Value{});
}
bool Map::operator==(const Map& o) const {
    // Mapping equality: same keys with equal values, order aside.
    if (size() != o.size()) return false;
    for (const auto& [k, v] : *this) {
        const Value* other = o.find(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

// ---------------------------------------------------------------- truth, text

bool truthy(const Value& v) {
    switch (v.kind()) {
    case Kind::null: return false;
    case Kind::boolean: return v.as_bool();
    case Kind::integer: return v.as_int() != 0;
    case Kind::real: return v.as_real() != 0.0;
    case Kind::text: return !v.as_string().empty();
    case Kind::list: return !v.as_list().empty();
    case Kind::map: return !v.as_map().empty();
    case Kind::datetime:
    case Kind::date: return true;
    }
    return true;
}

void append_date(const Date& d, std::string& out) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    out.append(buf, static_cast<size_t>(n));
}

void append_datetime(const DateTime& t, std::string& out) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    out.append(buf, static_cast<size_t>(n));
    if (t.microsecond != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
        out.append(buf, static_cast<size_t>(n));
    }
    if (t.utc_offset_minutes) {
        int off = *t.utc_offset_minutes;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
        out.append(buf, static_cast<size_t>(n));
    }
}

void append_text_form(const Value& v, std::string& out) {
    switch (v.kind()) {
    case Kind::null: out += "None"; return;
    case Kind::boolean: out += v.as_bool() ? "True" : "False"; return;
    case Kind::integer: out += std::to_string(v.as_int()); return;
    case Kind::real: facility::text::appendReal(v.as_real(), out); return;
    case Kind::text: out += v.as_string(); return;
    case Kind::datetime: append_datetime(v.as_datetime(), out); return;
    case Kind::date: append_date(v.as_date(), out); return;
    case Kind::list:
    case Kind::map: append_json(v, out); return;
    }
}

std::string text_form(const Value& v) {
    std::string out;
    append_text_form(v, out);
    return out;
}

std::pair<size_t, size_t> slice_bounds(size_t n, std::optional<std::int64_t> start,
                                       std::optional<std::int64_t> stop) {
    auto resolve = [n](std::int64_t i) -> size_t {
        auto len = static_cast<std::int64_t>(n);
        if (i < 0) i += len;
        if (i < 0) return 0;
        if (i > len) return n;
        return static_cast<size_t>(i);
    };
    size_t b = start ? resolve(*start) : 0;
    size_t e = stop ? resolve(*stop) : n;
    if (e < b) e = b;
    return {b, e};
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace zolto::log::commands::viewcore

namespace zolto::datastructures {
template class InsertionOrderedMap<log::commands::viewcore::Value>;
}
