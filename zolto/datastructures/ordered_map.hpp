// A string-keyed map that keeps insertion order: the one structure behind
// the documents' maps (viewcore's Map), a parser's section index, the
// archive index and AttrDict. Assigning an existing key keeps its place,
// erasing keeps the others' order, a re-inserted key goes to the end.
// Entries are also reachable by position (0 = first inserted).
//
// Small maps are scanned (most records have a handful of keys); from
// `IndexFrom` keys on a hash index from key to position is kept beside the
// entries. Lookups take any string_view without making a string.
// Not synchronised.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zolto::datastructures {

namespace detail {

// The entries of one map: a vector (the operations the map needs) that may
// start in room its owner set aside in the map's own heap block, so a map
// and its entries take one allocation. Outgrowing that room moves the
// entries to a block of their own; the room itself is freed with the owner,
// after this vector.
template <class T>
class EntryVector {
public:
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<T*>;
    using const_reverse_iterator = std::reverse_iterator<const T*>;

    EntryVector() noexcept = default;
    EntryVector(const EntryVector& o) {
        reserve(o.size_);
        try {
            for (const T& e : o) emplace_back(e);
        } catch (...) {
            free_all();
            throw;
        }
    }
    // Entries in borrowed room cannot be taken over: they are moved one by
    // one into a block of this vector's own. That allocation is the one
    // thing a move can fail at; it is left to end the process (noexcept),
    // as the containers of maps count on moves that do not throw.
    EntryVector(EntryVector&& o) noexcept {
        if (!o.borrowed_) {
            take(o);
            return;
        }
        reserve(o.size_);
        for (T& e : o) emplace_back(std::move(e));
        o.clear();
    }
    EntryVector& operator=(const EntryVector& o) {
        if (this != &o) {
            EntryVector copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    EntryVector& operator=(EntryVector&& o) noexcept {
        if (this != &o) {
            EntryVector taken(std::move(o));
            free_all();
            take(taken);
        }
        return *this;
    }
    ~EntryVector() { free_all(); }

    // Starts this empty vector in `room`: uninitialised space for `n`
    // entries that outlives the vector.
    void start_in(void* room, std::size_t n) noexcept {
        assert(!data_ && size_ == 0);
        data_ = static_cast<T*>(room);
        cap_ = static_cast<std::uint32_t>(n);
        borrowed_ = true;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return cap_; }
    iterator begin() { return data_; }
    iterator end() { return data_ + size_; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ < cap_) {
            ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
        } else {
            // The new entry is made first: its arguments may refer to an
            // entry that is about to move.
            const std::size_t cap = grown(size_ + 1);
            T* fresh = allocate(cap);
            try {
                ::new (static_cast<void*>(fresh + size_)) T(std::forward<Args>(args)...);
            } catch (...) {
                ::operator delete(fresh);
                throw;
            }
            move_into(fresh, cap);
        }
        return data_[size_++];
    }
    void pop_back() { data_[--size_].~T(); }
    iterator erase(iterator at) {
        std::move(at + 1, end(), at);
        pop_back();
        return at;
    }
    void clear() noexcept {
        for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
        size_ = 0;
    }
    void reserve(std::size_t n) {
        if (n > cap_) move_into(allocate(n), n);
    }

private:
    static_assert(std::is_nothrow_move_constructible_v<T>);
    static T* allocate(std::size_t n) {
        if (n > UINT32_MAX) throw std::length_error("map too large");
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    std::size_t grown(std::size_t need) const { return std::max<std::size_t>(need, std::size_t{cap_} * 2); }
    // Moves the entries into `fresh` (room for `cap`) and frees the old
    // block unless it was borrowed.
    void move_into(T* fresh, std::size_t cap) noexcept {
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (!borrowed_) ::operator delete(data_);
        data_ = fresh;
        cap_ = static_cast<std::uint32_t>(cap);
        borrowed_ = false;
    }
    void take(EntryVector& o) noexcept {
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        cap_ = std::exchange(o.cap_, 0);
        borrowed_ = std::exchange(o.borrowed_, false);
    }
    void free_all() noexcept {
        clear();
        if (!borrowed_) ::operator delete(data_);
        data_ = nullptr;
        cap_ = 0;
        borrowed_ = false;
    }

    T* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;
    bool borrowed_ = false;
};

}  // namespace detail

// `Key` is std::string or a type like it (CompactKey): made from a
// string_view, read through size(), data() and operator[].
template <class V, std::size_t IndexFrom = 40, class Key = std::string>
class InsertionOrderedMap {
public:
    using Entry = std::pair<Key, V>;
    using Entries = detail::EntryVector<Entry>;
    using iterator = typename Entries::iterator;
    using const_iterator = typename Entries::const_iterator;
    using reverse_iterator = typename Entries::reverse_iterator;
    using const_reverse_iterator = typename Entries::const_reverse_iterator;

    InsertionOrderedMap() = default;
    InsertionOrderedMap(const InsertionOrderedMap& o) : entries_(o.entries_) {
        if (o.index_) index_ = std::make_unique<Index>(*o.index_);
    }
    InsertionOrderedMap(InsertionOrderedMap&&) noexcept = default;
    InsertionOrderedMap& operator=(const InsertionOrderedMap& o) {
        if (this != &o) {
            InsertionOrderedMap copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    InsertionOrderedMap& operator=(InsertionOrderedMap&&) noexcept = default;
    ~InsertionOrderedMap() = default;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    reverse_iterator rbegin() { return entries_.rbegin(); }
    reverse_iterator rend() { return entries_.rend(); }
    const_reverse_iterator rbegin() const { return entries_.rbegin(); }
    const_reverse_iterator rend() const { return entries_.rend(); }

    // The entry at `position` (unchecked).
    Entry& operator[](std::size_t position) { return entries_[position]; }
    const Entry& operator[](std::size_t position) const { return entries_[position]; }

    // Position of `key`, or none when it is absent.
    std::optional<std::size_t> position(std::string_view key) const {
        if (index_) {
            auto it = index_->find(key);
            if (it == index_->end()) return std::nullopt;
            return it->second;
        }
        // Length and first byte first: most keys of a record differ there,
        // and string equality would compare bytes before lengths.
        const std::size_t n = key.size();
        const char first = n ? key[0] : '\0';
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Key& k = entries_[i].first;
            if (k.size() == n && (n == 0 || (k[0] == first && std::memcmp(k.data(), key.data(), n) == 0))) return i;
        }
        return std::nullopt;
    }

    // Null pointer when the key is absent.
    const V* find(std::string_view key) const {
        auto i = position(key);
        return i ? &entries_[*i].second : nullptr;
    }
    V* find(std::string_view key) {
        auto i = position(key);
        return i ? &entries_[*i].second : nullptr;
    }
    bool contains(std::string_view key) const { return position(key).has_value(); }

    // Assigns; an existing key keeps its place, a new one goes last.
    // One search of the keys (a single probe of the index once there is
    // one), and the value moves once, into its slot.
    V& set(std::string_view key, V&& v) { return insert_or_assign(key, std::move(v)); }
    V& set(std::string_view key, const V& v) { return insert_or_assign(key, V(v)); }
    V& insert_or_assign(std::string_view key, V&& v) {
        if (index_) {
            auto [it, added] = index_->try_emplace(std::string(key), entries_.size());
            if (!added) {
                V& slot = entries_[it->second].second;
                slot = std::move(v);
                return slot;
            }
            try {
                entries_.emplace_back(it->first, std::move(v));
            } catch (...) {
                index_->erase(it);
                throw;
            }
            return entries_.back().second;
        }
        if (auto i = position(key)) {
            V& slot = entries_[*i].second;
            slot = std::move(v);
            return slot;
        }
        return append(Key(key), std::move(v));
    }
    // Adds `key` last with `v`, or leaves an existing key as it is; the
    // slot, and whether it was added.
    std::pair<V*, bool> try_emplace(std::string_view key, V v) {
        if (V* slot = find(key)) return {slot, false};
        return {&append(Key(key), std::move(v)), true};
    }
    // Adds `key` last without searching for it: the caller knows it is
    // absent (the distinct keys of a new record, an object whose keys were
    // checked). The checked build verifies that.
    // The value is made in its slot from `args`.
    template <class... Args>
    V& append_new(std::string_view key, Args&&... args) {
        assert(!contains(key));
        entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                              std::forward_as_tuple(std::forward<Args>(args)...));
        // Most maps never reach an index: no call for them.
        if (index_ || entries_.size() >= IndexFrom) index_last();
        return entries_.back().second;
    }
    // True when the key was there.
    bool erase(std::string_view key) {
        auto i = position(key);
        if (!i) return false;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
        if (index_) rebuild_index();
        return true;
    }
    void clear() {
        entries_.clear();
        index_.reset();
    }
    // Makes this new, empty map keep its entries in `room`: uninitialised
    // space for `n` entries, in a block its owner frees after the map.
    void start_in(void* room, std::size_t n) noexcept { entries_.start_in(room, n); }
    // Room for `n` keys without moving the entries (or rehashing the
    // index) again.
    void reserve(std::size_t n) {
        entries_.reserve(n);
        if (index_) index_->reserve(n);
    }

private:
    V& append(Key&& key, V&& v) {
        entries_.emplace_back(std::move(key), std::move(v));
        index_last();
        return entries_.back().second;
    }
    // Indexes the entry just added, once there is (or now should be) an
    // index; the entry is taken back out when that fails.
    void index_last() {
        try {
            if (index_)
                index_->emplace(std::string_view(entries_.back().first), entries_.size() - 1);
            else if (entries_.size() >= IndexFrom)
                rebuild_index();
        } catch (...) {
            // The entries and the index stay in step: a failed emplace
            // leaves the index as it was, a failed rebuild leaves none.
            entries_.pop_back();
            if (entries_.size() < IndexFrom) index_.reset();
            throw;
        }
    }
    void rebuild_index() {
        index_.reset();
        if (entries_.size() < IndexFrom) return;
        auto index = std::make_unique<Index>();
        // Sized for the room reserved: a large map filled after reserve()
        // is indexed without rehashing as it grows.
        index->reserve(std::max(entries_.size(), entries_.capacity()));
        for (std::size_t i = 0; i < entries_.size(); ++i) index->emplace(std::string_view(entries_[i].first), i);
        index_ = std::move(index);
    }

    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
    };
    using Index = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
    Entries entries_;
    // Key to position, kept once the map has grown to IndexFrom keys; held
    // by pointer so that the many small maps carry one word for it.
    std::unique_ptr<Index> index_;
};

}  // namespace zolto::datastructures
