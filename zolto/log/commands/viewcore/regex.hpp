// Regular expressions of the viewing half: the one wrapper
// (facility/regex/regex.hpp: PCRE2 with UTF and UCP, invalid UTF tolerated,
// JIT, match and depth limits; a limit hit counts as no match; the
// `(?P<name>...)` group syntax accepted as written), reporting a pattern
// that does not compile as the viewing half's ValueError.
//
// A Regex is compiled once and may be shared by threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "facility/regex/regex.hpp"

namespace zolto::log::commands::viewcore {

using RegexMatch = facility::regex::RegexMatch;

class Regex : public facility::regex::Regex {
public:
    // Throws ValueError for a pattern that does not compile. `extra_options`
    // are further PCRE2 compile options.
    explicit Regex(std::string_view pattern, std::uint32_t extra_options = 0);
};

}  // namespace zolto::log::commands::viewcore
