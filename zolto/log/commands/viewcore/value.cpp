/*
 * Holds the out-of-line half of the dynamic Value: building, copying, moving and freeing its three
 * payload forms (inline bytes, owning pointers to a text block or std::string, and
 * reference-counted heap nodes for lists and maps), plus the checked accessors, equality, truth
 * and text form. Texts come in three forms, so copies, moves and frees branch on both kind_ and
 * small_. A list or map node carries an owner count that only shared_map raises, and release_node
 * lowers. The remaining helpers (slice bounds, saturating addition, heap estimate) work on
 * finished trees and keep no state.
 */
#include "zolto/log/commands/viewcore/value.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "facility/text/text.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::log::commands::viewcore {

// ---------------------------------------------------------------- value

std::string_view kind_name(Kind k) {
    // Each enumerator has its own name; a byte outside the enum falls through to the generic name
    // below.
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
// Builds the message from both kinds' names, e.g. "expected map, got integer".
[[noreturn]] void wrong_kind(Kind want, Kind got) {
    throw TypeError("expected " + std::string(kind_name(want)) + ", got " + std::string(kind_name(got)));
}
}  // namespace

namespace {

// Shared by lists and maps, and used as the deleter of every shared_map holder, so each co-owner's
// release passes through here.
template <class T>
void release_node(Node<T>* n) noexcept {
    // The last owner frees it; one that sees itself alone needs no atomic
    // write (no other owner is left to make a new one).
    if (n->owners.load(std::memory_order_acquire) == 1 || n->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The program is stopping: the whole tree below is left to the
        // exit, not freed node by node (abandon.hpp).
        if (leaving_frees_to_exit()) return detail::leave_block_to_exit(n);
        // Unsized: a map's node may be bigger than a node (map_with_room).
        n->~Node<T>();
        ::operator delete(static_cast<void*>(n));
    }
}

}  // namespace

// The entries' room is placed right after the node in the same allocation; release_node frees such
// a block with an unsized delete.
Value Value::map_with_room(std::size_t n) {
    // Keeps the first entry, placed right after the node, on its own alignment.
    static_assert(sizeof(Node<Map>) % alignof(Map::Entry) == 0);
    // Refused before any allocation, so the byte count below cannot be asked for with an oversized
    // n.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw ValueError("map too large");
    void* block = ::operator new(sizeof(Node<Map>) + n * sizeof(Map::Entry));
    // Placement-new leaves owners at 1, as for a node made by Value(Map).
    auto* node = ::new (block) Node<Map>{};
    // Hands the map the n-entry room that starts at the end of the node.
    node->obj.start_in(static_cast<char*>(block) + sizeof(Node<Map>), n);
    Value v;
    v.put(Kind::map, node);
    return v;
}

// Texts of 0..22 bytes sit inline and small_ is their length; longer ones get an exact-size block
// and small_ becomes kHeapText, which text() and release() branch on.
void Value::put_text(std::string_view s) {
    if (s.size() <= kInline) {
        // An empty view may carry a null pointer, so memcpy is skipped for it.
        if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
        small_ = static_cast<std::uint8_t>(s.size());
    } else {
        char* p = static_cast<char*>(::operator new(s.size()));
        std::memcpy(p, s.data(), s.size());
        put(Kind::text, HeapText{p, s.size()});
        small_ = kHeapText;
    }
    // Set last because put() also writes kind_ in the heap branch; both branches end as text.
    kind_ = Kind::text;
}

// Short strings still go inline (the string is left as it was); only texts over 22 bytes take over
// the string's buffer through a heap std::string.
Value::Value(std::string&& s) {
    if (s.size() <= kInline) {
        put_text(s);
        return;
    }
    put(Kind::text, new std::string(std::move(s)));
    small_ = kStringText;
}

// Only text, list and map kinds hold anything to free; the others fall through. Ending as null
// keeps a second call or the destructor from freeing again.
void Value::release() noexcept {
    switch (kind_) {
    case Kind::text:
        // A block from put_text came from ::operator new, so it goes back through ::operator
        // delete; a taken string is freed with delete.
        if (small_ == kHeapText) ::operator delete(payload<HeapText>().data);
        else if (small_ == kStringText) delete payload<std::string*>();
        break;
    case Kind::list: release_node(payload<Node<List>*>()); break;
    case Kind::map: release_node(payload<Node<Map>*>()); break;
    default: break;
    }
    kind_ = Kind::null;
}

// Copies are deep: a long text gets its own block (a taken std::string is copied into a plain
// block), and a list or map gets a fresh node with owner count 1. Holders from shared_map keep the
// old node and do not see the copy.
Value::Value(const Value& o) {
    switch (o.kind_) {
    case Kind::text: put_text(o.text()); break;
    case Kind::list: put(Kind::list, new Node<List>{o.payload<Node<List>*>()->obj}); break;
    case Kind::map: put(Kind::map, new Node<Map>{o.payload<Node<Map>*>()->obj}); break;
    default:
        // Kinds without heap payload are copied byte for byte, the null's zeroed bytes included.
        std::memcpy(raw_, o.raw_, sizeof raw_);
        small_ = o.small_;
        kind_ = o.kind_;
    }
}
Value& Value::operator=(const Value& o) {
    if (this != &o) {
        // Copy first, so a throwing copy leaves this value unchanged; the move then frees the old
        // payload.
        Value copy(o);
        *this = std::move(copy);
    }
    return *this;
}
Value& Value::operator=(Value&& o) noexcept {
    if (this == &o) return *this;
    // Kinds before text (null, boolean, integer, real) own nothing, so the payload can be
    // overwritten directly.
    if (kind_ < Kind::text) {
        take(o);
        return *this;
    }
    // Through a temporary: `o` may live inside this value's own tree.
    Value tmp(std::move(o));
    // Release happens only after `o` is safe in tmp. Freeing first could destroy `o` when it sits
    // in the list or map this value owns.
    release();
    take(tmp);
    return *this;
}

// Each checked accessor throws TypeError via wrong_kind before it touches the payload, so a wrong
// kind never reinterprets raw_.
bool Value::as_bool() const {
    if (!is_bool()) wrong_kind(Kind::boolean, kind());
    return payload<bool>();
}
std::int64_t Value::as_int() const {
    if (!is_int()) wrong_kind(Kind::integer, kind());
    return payload<std::int64_t>();
}
double Value::as_real() const {
    if (!is_real()) wrong_kind(Kind::real, kind());
    return payload<double>();
}
std::string_view Value::as_string() const {
    if (!is_string()) wrong_kind(Kind::text, kind());
    return text();
}
const DateTime& Value::as_datetime() const {
    if (!is_datetime()) wrong_kind(Kind::datetime, kind());
    return payload<DateTime>();
}
const Date& Value::as_date() const {
    if (!is_date()) wrong_kind(Kind::date, kind());
    return payload<Date>();
}
const List& Value::as_list() const {
    if (!is_list()) wrong_kind(Kind::list, kind());
    return payload<Node<List>*>()->obj;
}
List& Value::as_list() {
    if (!is_list()) wrong_kind(Kind::list, kind());
    return payload<Node<List>*>()->obj;
}
const Map& Value::as_map() const {
    if (!is_map()) wrong_kind(Kind::map, kind());
    return payload<Node<Map>*>()->obj;
}
Map& Value::as_map() {
    if (!is_map()) wrong_kind(Kind::map, kind());
    return payload<Node<Map>*>()->obj;
}
// The caller already owns the node through this value, so a relaxed increment suffices; the
// matching decrement happens in release_node when the holder's last copy goes.
std::shared_ptr<Map> Value::shared_map() const {
    if (!is_map()) wrong_kind(Kind::map, kind());
    Node<Map>* n = payload<Node<Map>*>();
    n->owners.fetch_add(1, std::memory_order_relaxed);
    // Should making the holder fail, shared_ptr calls the deleter itself:
    // the count stays right.
    return std::shared_ptr<Map>(&n->obj, [n](Map*) { release_node(n); });
}

const Value& Value::at(std::string_view key) const { return as_map().at(key); }
Value& Value::at(std::string_view key) { return as_map().at(key); }
Value& Value::operator[](std::string_view key) { return as_map()[key]; }

bool Value::operator==(const Value& o) const {
    // Integers and reals of equal value compare equal, as the documents'
    // readers expect of numbers.
    if (is_int() && o.is_real()) return static_cast<double>(as_int()) == o.as_real();
    if (is_real() && o.is_int()) return as_real() == static_cast<double>(o.as_int());
    // Past the mixed number cases, values of different kinds are never equal, e.g. 1 vs "1" or a
    // date vs a date-time.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
    case Kind::null: return true;
    case Kind::boolean: return payload<bool>() == o.payload<bool>();
    case Kind::integer: return payload<std::int64_t>() == o.payload<std::int64_t>();
    // Plain double comparison, so a NaN real is unequal even to itself.
    case Kind::real: return payload<double>() == o.payload<double>();
    // Text compares by content, whichever of the three storage forms each side uses.
    case Kind::text: return text() == o.text();
    case Kind::datetime: return payload<DateTime>() == o.payload<DateTime>();
    case Kind::date: return payload<Date>() == o.payload<Date>();
    // Lists compare element by element in order through this operator, so nested numbers also
    // match across int and real.
    case Kind::list: return as_list() == o.as_list();
    case Kind::map: return as_map() == o.as_map();
    }
    return false;
}

// ---------------------------------------------------------------- map

Map::Map(std::initializer_list<Entry> entries) {
    // Goes through set() entry by entry, so a key given twice keeps its first place and its last
    // value.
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
// Returns a copy, deep for lists and maps, not a reference into the map.
Value Map::get(std::string_view key, Value fallback) const {
    if (auto* v = find(key)) return *v;
    return fallback;
}
// Adds a null under an absent key through set and returns that slot.
Value& Map::operator[](std::string_view key) {
    if (auto* v = find(key)) return *v;
    return set(key, Value{});
}
// The sizes must agree first; after that it is enough that every key of this map is found in `o`
// with an equal value.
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
    // Uses the checked accessors on the matching kind, so none of them can throw here; the
    // trailing return covers bytes outside the enum.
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
    // %04d pads the year, e.g. year 7, month 3, day 9 gives "0007-03-09".
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    out.append(buf, static_cast<size_t>(n));
}

void append_datetime(const DateTime& t, std::string& out) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
    out.append(buf, static_cast<size_t>(n));
    // The fraction is written only when non-zero, always as six digits, e.g. 50000 gives
    // ".050000".
    if (t.microsecond != 0) {
        n = std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
        out.append(buf, static_cast<size_t>(n));
    }
    // A naive date-time gets no zone; an offset of -330 is written "-05:30", and 0 gives "+00:00".
    if (t.utc_offset_minutes) {
        int off = *t.utc_offset_minutes;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
        out.append(buf, static_cast<size_t>(n));
    }
}

// Scalars get their own forms here; only lists and maps are handed to the JSON writer.
void append_text_form(const Value& v, std::string& out) {
    switch (v.kind()) {
    case Kind::null: out += "None"; return;
    case Kind::boolean: out += v.as_bool() ? "True" : "False"; return;
    case Kind::integer: out += std::to_string(v.as_int()); return;
    // The real's digits come from facility::text::appendReal.
    case Kind::real: facility::text::appendReal(v.as_real(), out); return;
    case Kind::text: out += v.as_string(); return;
    case Kind::datetime: append_datetime(v.as_datetime(), out); return;
    case Kind::date: append_date(v.as_date(), out); return;
    case Kind::list:
    case Kind::map: append_json(v, out); return;
    }
}

// A convenience wrapper that builds the text form into a fresh string.
std::string text_form(const Value& v) {
    std::string out;
    append_text_form(v, out);
    return out;
}

std::pair<size_t, size_t> slice_bounds(size_t n, std::optional<std::int64_t> start,
                                       std::optional<std::int64_t> stop) {
    // Negative indexes count from the end and then clamp into [0, n]. With n = 5: -2 resolves to
    // 3, -10 to 0, and 9 to 5.
    auto resolve = [n](std::int64_t i) -> size_t {
        auto len = static_cast<std::int64_t>(n);
        if (i < 0) i += len;
        if (i < 0) return 0;
        if (i > len) return n;
        return static_cast<size_t>(i);
    };
    size_t b = start ? resolve(*start) : 0;
    size_t e = stop ? resolve(*stop) : n;
    // A stop before the start gives an empty range at the start, e.g. start 4 and stop 2 give [4,
    // 4).
    if (e < b) e = b;
    return {b, e};
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Overflow can only go the way of b's sign, so a positive b clamps to the maximum and any
    // other to the minimum.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Uses an explicit stack of pointers instead of recursion, so a deep tree costs heap, not call
// stack. A shared node reached twice is counted twice.
std::size_t approximate_heap_bytes(const Value& v) {
    // Bookkeeping and rounding of the allocator, per block.
    constexpr std::size_t kBlock = 16;
    // A key past a map's IndexFrom also sits in its hash index: a node, the
    // key as std::string and a bucket.
    constexpr std::size_t kIndexed = 64;
    std::size_t total = 0;
    // The pointers stay valid during the walk because nothing in the tree is changed while it
    // runs.
    std::vector<const Value*> todo{&v};
    auto text = [&total](std::size_t size, std::size_t inline_up_to) {
        if (size > inline_up_to) total += size + kBlock;
    };
    while (!todo.empty()) {
        const Value* at = todo.back();
        todo.pop_back();
        if (auto s = at->if_string()) {
            // 22 is Value's inline limit: only longer texts count, at their length plus one block.
            text(s->size(), 22);
        } else if (const List* list = at->if_list()) {
            // Lists are counted by capacity, not size, since the vector's spare room is also held.
            total += sizeof(Node<List>) + kBlock + list->capacity() * sizeof(Value) + kBlock;
            for (const Value& item : *list) todo.push_back(&item);
        } else if (const Map* map = at->if_map()) {
            // The entries may share the node's block (map_with_room); one block is counted for them anyway.
            total += sizeof(Node<Map>) + kBlock + map->size() * sizeof(Map::Entry) + kBlock;
            // The 40 matches the map's IndexFrom template argument; at that size or more, each key
            // is also counted in the hash index.
            const bool indexed = map->size() >= 40;  // Map's IndexFrom
            for (const auto& [key, item] : *map) {
                // Keys of up to 15 bytes count nothing and are taken to be stored inside the key.
                text(key.size(), 15);
                if (indexed) total += kIndexed + key.size();
                todo.push_back(&item);
            }
        }
    }
    return total;
}

}  // namespace zolto::log::commands::viewcore

namespace zolto::datastructures {
// The explicit instantiation that the header's extern declaration points at; it needs Value
// complete, which this file has.
template class InsertionOrderedMap<log::commands::viewcore::Value, 40, CompactKey>;
}
