/*
 * Compiles each pattern twice with PCRE2, unanchored and anchored, JIT-compiling both when it can,
 * and keeps one match context holding the limits. match() runs the anchored code from offset 0,
 * and search() runs the unanchored code from a byte offset. run() copies the offset vector into a
 * RegexMatch, whose group() cuts text out of the subject view, so the subject must outlive the
 * match.
 */
#include "facility/regex/regex.hpp"

#include <pcre2.h>

#include <new>

namespace facility::regex {

PatternError::PatternError(std::size_t offset, std::string reason)
    : std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " + reason),
      offset_(offset),
      reason_(std::move(reason)) {}

// Two compiled forms: JIT cannot honour PCRE2_ANCHORED given at match time
// (the interpreter would run), so anchored matching has its own code.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_code* anchored = nullptr;
    pcre2_match_context* context = nullptr;
    ~Impl() {
        if (context) pcre2_match_context_free(context);
        if (anchored) pcre2_code_free(anchored);
        if (code) pcre2_code_free(code);
    }
};

namespace {
pcre2_code* compile(std::string_view pattern, std::uint32_t options) {
    int err = 0;
    PCRE2_SIZE erroff = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | options, &err, &erroff, nullptr);
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw PatternError(erroff, reinterpret_cast<const char*>(msg));
    }
    // Without JIT (not built in, or out of memory) the interpreter serves.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
}
}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t extra_options)
    : Regex(pattern, Options{.compile = extra_options}) {}

Regex::Regex(std::string_view pattern, const Options& options) : impl_(std::make_unique<Impl>()) {
    // whole adds PCRE2_ENDANCHORED to both forms: with pattern "ab", search() finds it in "xab"
    // but not in "abx", and match() accepts only "ab".
    const std::uint32_t flags = options.compile | (options.whole ? PCRE2_ENDANCHORED : 0);
    impl_->code = compile(pattern, flags);
    impl_->anchored = compile(pattern, flags | PCRE2_ANCHORED);
    impl_->context = pcre2_match_context_create(nullptr);
    // If this throws, impl_ is already built, so its destructor frees the codes compiled above.
    if (!impl_->context) throw std::bad_alloc();
    pcre2_set_match_limit(impl_->context, options.match_limit);
    pcre2_set_depth_limit(impl_->context, options.depth_limit);
}

Regex::~Regex() = default;

int Regex::group_number(std::string_view name) const {
    std::string n(name);
    // PCRE2 takes a NUL-terminated name, hence the copy; an unknown name becomes -1, which group()
    // turns into none.
    int r = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return r < 0 ? -1 : r;
}

std::optional<RegexMatch> Regex::run(std::string_view subject, size_t start, bool anchored) const {
    pcre2_code* code = anchored ? impl_->anchored : impl_->code;
    struct Data {
        pcre2_match_data* p;
        ~Data() { pcre2_match_data_free(p); }
    } md{pcre2_match_data_create_from_pattern(code, nullptr)};
    if (!md.p) throw std::bad_alloc();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.p,
                         impl_->context);
    if (rc <= 0) return std::nullopt;  // no match, a limit hit, or another error
    RegexMatch m;
    m.subject_ = subject;
    m.re_ = this;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.p);
    std::uint32_t pairs = pcre2_get_ovector_count(md.p);
    m.spans_.reserve(pairs);
    // rc is one more than the highest group set. Groups at or past rc, and unset ones below it,
    // get npos: with "(a)|(b)" on "a", rc is 2 and group 2 is npos; on "b", rc is 3 and group 1 is
    // unset.
    for (std::uint32_t i = 0; i < pairs; ++i) {
        if (i < static_cast<std::uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET)
            m.spans_.emplace_back(ov[2 * i], ov[2 * i + 1]);
        else
            m.spans_.emplace_back(std::string_view::npos, std::string_view::npos);
    }
    return m;
}

std::optional<RegexMatch> Regex::match(std::string_view subject) const { return run(subject, 0, true); }

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
    // A start past the end is no match; start == size still allows an empty match at the end.
    if (start > subject.size()) return std::nullopt;
    return run(subject, start, false);
}

std::optional<std::string_view> RegexMatch::group(int number) const {
    if (number < 0 || static_cast<size_t>(number) >= spans_.size()) return std::nullopt;
    auto [b, e] = spans_[static_cast<size_t>(number)];
    if (b == std::string_view::npos) return std::nullopt;
    return subject_.substr(b, e - b);
}

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
    return group(re_->group_number(name));
}

}  // namespace facility::regex
