// The dynamic value of the viewing half: every results document, record,
// log page and answer is a tree of these.
//
// A Value is null, boolean, 64-bit integer, real, text, date-time, date,
// list or insertion-ordered map, with value semantics (copies are deep).
// Lists and maps live in their own heap box, so a pointer or reference to a
// map inside a document stays valid while the document's containers grow;
// a log section co-owns its record's box (shared_map), so the record also
// outlives the document's own hold on it.
//
// Used by the parsers, the archive, the index and the server. Not
// thread-safe: a tree is touched by one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zolto/datastructures/ordered_map.hpp"

namespace zolto::log::commands::viewcore {

struct Null {
    bool operator==(const Null&) const = default;
};

struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;
    bool operator==(const Date&) const = default;
};

// Packed into 16 bytes: a date-time sits inside every Value, so its size is
// the size of every value of a document. The ranges hold every date-time
// the readers make (years 1..9999, offsets within a day).
struct DateTime {
    std::int16_t year = 1970;
    std::int8_t month = 1;
    std::int8_t day = 1;
    std::int8_t hour = 0;
    std::int8_t minute = 0;
    std::int8_t second = 0;
    std::int32_t microsecond = 0;
    // Offset from UTC in minutes; none for a naive date-time.
    std::optional<std::int16_t> utc_offset_minutes;
    bool operator==(const DateTime&) const = default;
};
static_assert(sizeof(DateTime) == 16);

class Value;
class Map;
using List = std::vector<Value>;

// Deep-copying owner of one heap object; keeps the object's address while
// the box itself is moved around. Ownership is shared only on request
// (`shared`), by a holder that must outlive the document's own copy: a log
// section keeps its record that way. Copies are always deep. The shared
// owner (a control block) is made on that first request only: most boxes
// of a document are never shared, and a block per container is a large
// part of a document's memory.
template <class T>
class Box {
public:
    Box() : p_(new T()) {}
    explicit Box(T&& v) : p_(new T(std::move(v))) {}
    explicit Box(const T& v) : p_(new T(v)) {}
    Box(const Box& o) : p_(new T(*o.p_)) {}
    Box(Box&& o) noexcept : p_(o.p_), shared_(std::move(o.shared_)) { o.p_ = nullptr; }
    Box& operator=(const Box& o) {
        if (this != &o) {
            Box copy(o);
            swap(copy);
        }
        return *this;
    }
    Box& operator=(Box&& o) noexcept {
        if (this != &o) {
            Box taken(std::move(o));
            swap(taken);
        }
        return *this;
    }
    ~Box() {
        // Once shared, the shared owners free the object.
        if (!shared_) delete p_;
    }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_; }
    bool operator==(const Box& o) const { return *p_ == *o.p_; }
    const std::shared_ptr<T>& shared() const {
        if (!shared_) {
            // The control block is made before it takes the object over, so
            // a failed allocation leaves the box owning it as before.
            std::shared_ptr<T> block(static_cast<T*>(nullptr), Deleter{});
            std::get_deleter<Deleter>(block)->owned = p_;
            shared_ = std::shared_ptr<T>(std::move(block), p_);
        }
        return shared_;
    }

private:
    struct Deleter {
        T* owned = nullptr;
        void operator()(T*) const { delete owned; }
    };
    void swap(Box& o) noexcept {
        std::swap(p_, o.p_);
        shared_.swap(o.shared_);
    }

    T* p_;
    mutable std::shared_ptr<T> shared_;
};

enum class Kind { null, boolean, integer, real, text, datetime, date, list, map };

// Name of a kind as error messages show it ("null", "integer", "map", ...).
std::string_view kind_name(Kind k);

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(Null) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
    Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(DateTime t) : v_(t) {}
    Value(Date d) : v_(d) {}
    Value(List l);
    Value(Map m);
    // Out of line: inlined variant moves make g++ 12 report a false
    // maybe-uninitialized string in every caller. A moved-from value is
    // null, whatever it held.
    Value(const Value& o);
    Value(Value&& o) noexcept;
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept;
    ~Value();

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_int() const { return kind() == Kind::integer; }
    bool is_real() const { return kind() == Kind::real; }
    bool is_string() const { return kind() == Kind::text; }
    bool is_datetime() const { return kind() == Kind::datetime; }
    bool is_date() const { return kind() == Kind::date; }
    bool is_list() const { return kind() == Kind::list; }
    bool is_map() const { return kind() == Kind::map; }

    // Checked access: a value of another kind throws TypeError.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_real() const;
    const std::string& as_string() const;
    std::string& as_string();
    const DateTime& as_datetime() const;
    const Date& as_date() const;
    const List& as_list() const;
    List& as_list();
    const Map& as_map() const;
    Map& as_map();

    // Unchecked views: null when the value is of another kind.
    const std::string* if_string() const { return std::get_if<std::string>(&v_); }
    const Map* if_map() const;
    Map* if_map();
    // The map itself, co-owned: it stays alive for the holder even when the
    // document replaces or drops it. TypeError when this is no map.
    std::shared_ptr<Map> shared_map() const;
    const List* if_list() const;
    List* if_list();

    // Map shorthands; throw TypeError when this is no map.
    // Required lookup: a missing key throws KeyError naming it.
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    // Inserts null under an absent key (at the end) and returns the slot.
    Value& operator[](std::string_view key);

    bool operator==(const Value& o) const;

private:
    std::variant<Null, bool, std::int64_t, double, std::string, DateTime, Date, Box<List>, Box<Map>> v_;
};

}  // namespace zolto::log::commands::viewcore

// Compiled once, in value.cpp.
namespace zolto::datastructures {
extern template class InsertionOrderedMap<log::commands::viewcore::Value>;
}

namespace zolto::log::commands::viewcore {

// String-keyed map that keeps insertion order (the one insertion-ordered
// map, zolto/datastructures/ordered_map.hpp). Assigning an existing key
// keeps its place, erasing keeps the others' order, a re-inserted key goes
// to the end. Lookups tell an absent key (null pointer / nullopt) from a key
// holding null. Larger maps keep a hash index beside the entries.
class Map : public datastructures::InsertionOrderedMap<Value> {
public:
    Map() = default;
    Map(std::initializer_list<Entry> entries);

    // Missing key throws KeyError naming it.
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    // The value under `key`, or `fallback` when the key is absent (a key
    // holding null yields null).
    Value get(std::string_view key, Value fallback = {}) const;
    // Inserts null under an absent key and returns the slot.
    Value& operator[](std::string_view key);

    bool operator==(const Map& o) const;
};

inline Value::Value(List l) : v_(Box<List>(std::move(l))) {}
inline Value::Value(Map m) : v_(Box<Map>(std::move(m))) {}

// The truth test of the documents: null, false, 0, 0.0, empty text, empty
// list and empty map are false; everything else (date-times too) is true.
bool truthy(const Value& v);

// Text form: text as is; integers in decimal; reals shortest round-trip
// with ".0" kept on integral values; "True"/"False"; "None"; date-time
// "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]"; date "YYYY-MM-DD"; lists and maps
// as JSON.
std::string text_form(const Value& v);
void append_text_form(const Value& v, std::string& out);
void append_datetime(const DateTime& t, std::string& out);
void append_date(const Date& d, std::string& out);

// Slice bounds over a sequence of `n` items: a negative index
// counts from the end, then both are clipped to [0, n]; an absent start is
// 0, an absent stop is n. Returns [begin, end) with begin <= end.
std::pair<size_t, size_t> slice_bounds(size_t n, std::optional<std::int64_t> start,
                                       std::optional<std::int64_t> stop);

// a + b, saturated at the 64-bit bounds (page arithmetic on caller input).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace zolto::log::commands::viewcore
