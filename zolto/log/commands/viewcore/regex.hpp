// Regular expressions of the viewing half: PCRE2 with UTF and UCP (\d \s \w
// are Unicode-aware), invalid UTF tolerated, JIT-compiled, with a match
// limit. A limit hit, like any matching error, counts as no match. The
// `(?P<name>...)` group syntax is accepted as written.
//
// A Regex is compiled once and may be shared by threads; each match call
// has its own match data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolto::log::commands::viewcore {

class Regex;

class RegexMatch {
public:
    // Text of a group; none when the group took no part in the match.
    std::optional<std::string_view> group(int number) const;
    std::optional<std::string_view> group(std::string_view name) const;

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<size_t, size_t>> spans_;  // npos, npos when unset
    const Regex* re_ = nullptr;
};

class Regex {
public:
    // Throws ValueError for a pattern that does not compile. `extra_options`
    // are further PCRE2 compile options (none: case-sensitive, "." stops at
    // a line feed, "$" matches at the end or before a final line feed).
    explicit Regex(std::string_view pattern, std::uint32_t extra_options = 0);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Match anchored at the start of `subject`.
    std::optional<RegexMatch> match(std::string_view subject) const;
    // First match anywhere from `start` on.
    std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
    // Number of a named group, or -1.
    int group_number(std::string_view name) const;

private:
    std::optional<RegexMatch> run(std::string_view subject, size_t start, bool anchored) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zolto::log::commands::viewcore
