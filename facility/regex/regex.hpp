// The one regular-expression wrapper of both halves: PCRE2 with UTF and UCP
// (\d \s \w are Unicode-aware), invalid UTF tolerated, JIT-compiled, with
// match and depth limits. A limit hit, like any matching error, counts as
// no match. The `(?P<name>...)` group syntax is accepted as written.
//
// Callers: the warnings facility (module patterns, whole-name matches) and
// the viewing half (through viewcore's Regex, which reports bad patterns in
// its own error family).
//
// A Regex is compiled once and may be shared by threads; each match call
// has its own match data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace facility::regex {

// A pattern that does not compile: where, and PCRE2's reason. what() is
// "bad pattern at <offset>: <reason>".
class PatternError : public std::invalid_argument {
public:
    PatternError(std::size_t offset, std::string reason);
    std::size_t offset() const { return offset_; }
    const std::string& reason() const { return reason_; }

private:
    std::size_t offset_;
    std::string reason_;
};

struct Options {
    // Further PCRE2 compile options (none: case-sensitive, "." stops at a
    // line feed, "$" matches at the end or before a final line feed).
    std::uint32_t compile = 0;
    // match() must consume the whole subject (search() ends there too).
    bool whole = false;
    // Enough for the patterns of the documents and logs; a pathological
    // backtrack ends as no match instead of hanging the caller.
    std::uint32_t match_limit = 5'000'000;
    std::uint32_t depth_limit = 10'000;
};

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
    // Throws PatternError for a pattern that does not compile.
    explicit Regex(std::string_view pattern, std::uint32_t extra_options = 0);
    Regex(std::string_view pattern, const Options& options);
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

}  // namespace facility::regex
