// The dynamic value of the viewing half: every results document, record,
// log page and answer is a tree of these.
//
// A Value is null, boolean, 64-bit integer, real, text, date-time, date,
// list or insertion-ordered map, with value semantics (copies are deep).
// Lists and maps live in their own heap node, so a pointer or reference to
// a map inside a document stays valid while the document's containers
// grow; a log section co-owns its record's node (shared_map), so the record
// also outlives the document's own hold on it.
//
// Used by the parsers, the archive, the index and the server. Not
// thread-safe: a tree is touched by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zolto/datastructures/compact_key.hpp"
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

// The heap home of one list or map: it keeps the container's address while
// the value holding it is moved around. Owned by its value alone until
// shared_map() hands out a co-owner (a log section keeps its record that
// way); the count is atomic because a co-owner may let go on another
// thread.
template <class T>
struct Node {
    T obj;
    std::atomic<std::uint32_t> owners{1};
};

enum class Kind : std::uint8_t { null, boolean, integer, real, text, datetime, date, list, map };

// Name of a kind as error messages show it ("null", "integer", "map", ...).
std::string_view kind_name(Kind k);

// 24 bytes: every member of every list and map of a document is one, so
// its size is most of a document's memory. Texts of up to 22 bytes are kept
// inside the value; longer ones in one exact-size heap block, or, when the
// value is made from a std::string it may take, in that string. A text
// never changes once made (a new text is a new value).
class Value {
public:
    // A null's payload bytes are set too: moves copy them as they are.
    Value() noexcept : raw_{} {}
    Value(std::nullptr_t) noexcept : raw_{} {}
    Value(Null) noexcept : raw_{} {}
    Value(bool b) { put(Kind::boolean, b); }
    Value(int i) { put(Kind::integer, std::int64_t{i}); }
    Value(long i) { put(Kind::integer, std::int64_t{i}); }
    Value(long long i) { put(Kind::integer, std::int64_t{i}); }
    Value(unsigned i) { put(Kind::integer, std::int64_t{i}); }
    Value(unsigned long i) { put(Kind::integer, static_cast<std::int64_t>(i)); }
    Value(double d) { put(Kind::real, d); }
    Value(std::string_view s) { put_text(s); }
    Value(const std::string& s) { put_text(s); }
    // A long text is taken over as it is, not copied (log pages are
    // megabytes).
    Value(std::string&& s);
    Value(const char* s) { put_text(s); }
    Value(DateTime t) { put(Kind::datetime, t); }
    Value(Date d) { put(Kind::date, d); }
    Value(List l);
    Value(Map m);
    // An empty map with room for `n` entries in its own heap block: one
    // allocation instead of two, for a map whose size is known.
    static Value map_with_room(std::size_t n);
    Value(const Value& o);
    // A moved-from value is null, whatever it held.
    Value(Value&& o) noexcept { take(o); }
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept;
    ~Value() {
        if (kind_ >= Kind::text) release();
    }

    Kind kind() const { return kind_; }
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
    // Valid while this value holds the same text.
    std::string_view as_string() const;
    const DateTime& as_datetime() const;
    const Date& as_date() const;
    const List& as_list() const;
    List& as_list();
    const Map& as_map() const;
    Map& as_map();

    // Unchecked views: none / null when the value is of another kind.
    std::optional<std::string_view> if_string() const {
        if (!is_string()) return std::nullopt;
        return text();
    }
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
    static constexpr std::size_t kInline = 22;
    // small_ of a text outside the value: in its own block, or in a taken
    // std::string.
    static constexpr std::uint8_t kHeapText = 0xFF;
    static constexpr std::uint8_t kStringText = 0xFE;
    struct HeapText {
        char* data;
        std::size_t size;
    };

    template <class T>
    T& payload() {
        return *std::launder(reinterpret_cast<T*>(raw_));
    }
    template <class T>
    const T& payload() const {
        return *std::launder(reinterpret_cast<const T*>(raw_));
    }
    template <class T>
    void put(Kind k, const T& v) {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kInline && alignof(T) <= 8);
        ::new (static_cast<void*>(raw_)) T(v);
        kind_ = k;
    }
    void put_text(std::string_view s);
    std::string_view text() const {
        if (small_ <= kInline) return {reinterpret_cast<const char*>(raw_), small_};
        if (small_ == kHeapText) return {payload<HeapText>().data, payload<HeapText>().size};
        return *payload<std::string*>();
    }
    // Takes `o`'s payload as it is (every payload is a plain value or an
    // owning pointer) and leaves `o` null.
    void take(Value& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        small_ = o.small_;
        kind_ = o.kind_;
        o.kind_ = Kind::null;
    }
    // Frees what a text, list or map holds; the value is then to be
    // overwritten or gone.
    void release() noexcept;

    alignas(8) unsigned char raw_[kInline];
    std::uint8_t small_ = 0;  // an inline text's length, kHeapText or kStringText
    Kind kind_ = Kind::null;
};
static_assert(sizeof(Value) == 24);

}  // namespace zolto::log::commands::viewcore

// Compiled once, in value.cpp.
namespace zolto::datastructures {
extern template class InsertionOrderedMap<log::commands::viewcore::Value, 40, CompactKey>;
}

namespace zolto::log::commands::viewcore {

// String-keyed map that keeps insertion order (the one insertion-ordered
// map, zolto/datastructures/ordered_map.hpp). Assigning an existing key
// keeps its place, erasing keeps the others' order, a re-inserted key goes
// to the end. Lookups tell an absent key (null pointer / nullopt) from a key
// holding null. Larger maps keep a hash index beside the entries.
class Map : public datastructures::InsertionOrderedMap<Value, 40, datastructures::CompactKey> {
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

inline Value::Value(List l) {
    put(Kind::list, new Node<List>{std::move(l)});
}
inline Value::Value(Map m) {
    put(Kind::map, new Node<Map>{std::move(m)});
}
inline const Map* Value::if_map() const { return is_map() ? &payload<Node<Map>*>()->obj : nullptr; }
inline Map* Value::if_map() { return is_map() ? &payload<Node<Map>*>()->obj : nullptr; }
inline const List* Value::if_list() const { return is_list() ? &payload<Node<List>*>()->obj : nullptr; }
inline List* Value::if_list() { return is_list() ? &payload<Node<List>*>()->obj : nullptr; }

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

// About how many bytes of heap `v` holds beyond its own 24 (texts,
// containers, keys, the maps' hash indexes, a share of the allocator's
// overhead per block): what letting go of a document gives back, for
// bounds on kept documents. A walk of the whole tree without recursion;
// a co-owned map is counted where it is reached.
std::size_t approximate_heap_bytes(const Value& v);

}  // namespace zolto::log::commands::viewcore
