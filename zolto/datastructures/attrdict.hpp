// Stand-in for the framework's zolto.datastructures AttrDict: a mapping that
// keeps insertion order. C++ has no attribute access by name, so types built
// on it name their well-known entries as members as well.
// Not synchronised: fill it once, then read it from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zolto::datastructures {

template <typename V>
class AttrDict {
public:
    using value_type = std::pair<std::string, V>;

    V& operator[](const std::string& key) {
        for (auto& e : entries_)
            if (e.first == key) return e.second;
        entries_.emplace_back(key, V{});
        return entries_.back().second;
    }
    const V& at(const std::string& key) const {
        for (auto& e : entries_)
            if (e.first == key) return e.second;
        throw std::out_of_range("AttrDict has no key '" + key + "'");
    }
    bool contains(const std::string& key) const {
        for (auto& e : entries_)
            if (e.first == key) return true;
        return false;
    }
    size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<value_type> entries_;
};

}  // namespace zolto::datastructures
