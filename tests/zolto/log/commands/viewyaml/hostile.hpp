// Hostile YAML inputs for the loader's bounds, shared by the tests of the
// loader and of the readers built on it.
#pragma once

#include <string>

namespace zolto::log::commands::viewyaml::testing {

// Ten levels of ten aliases each: 10^10 nodes once expanded, a few hundred
// bytes of text.
inline std::string alias_bomb() {
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
        bomb += "]\n";
        prev = c;
    }
    return bomb;
}

// Flow lists nested `depth` deep.
inline std::string deep_nesting(size_t depth = 100000) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace zolto::log::commands::viewyaml::testing
