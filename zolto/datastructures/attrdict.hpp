// Stand-in for the framework's zolto.datastructures AttrDict: a mapping that
// keeps insertion order. C++ has no attribute access by name, so types built
// on it name their well-known entries as members as well.
// Not synchronised: fill it once, then read it from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "zolto/datastructures/ordered_map.hpp"

namespace zolto::datastructures {

template <typename V>
class AttrDict {
public:
    using value_type = std::pair<std::string, V>;

    V& operator[](const std::string& key) { return *entries_.try_emplace(key, V{}).first; }
    const V& at(const std::string& key) const {
        if (const V* v = entries_.find(key)) return *v;
        throw std::out_of_range("AttrDict has no key '" + key + "'");
    }
    bool contains(const std::string& key) const { return entries_.contains(key); }
    size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    InsertionOrderedMap<V> entries_;
};

}  // namespace zolto::datastructures
