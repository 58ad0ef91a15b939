// The loader's well-formedness pass (detail::first_markup_fault), in a
// unit of its own: its inlined loops would otherwise crowd the inlining of
// the element accessors next to it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZOLTO_XML_AVX2 1
#endif

namespace zolto::log::commands::parser::xmltools {

namespace detail {

namespace {

constexpr bool is_xml_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// XML's Char production (surrogates never decode from UTF-8).
constexpr bool is_char(std::uint32_t v) {
    return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
           (v >= 0x10000 && v <= 0x10FFFF);
}

// XML's NameStartChar and NameChar productions.
constexpr bool is_name_start(std::uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool is_name_char(std::uint32_t c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Classes of bytes: ASCII name characters and name start characters; name
// bytes are those and every byte from 0x80; XML's blanks.
enum : unsigned char { kNameChar = 1, kNameStart = 2, kNameByte = 4, kBlank = 8 };
constexpr std::array<unsigned char, 256> kNameClass = [] {
    std::array<unsigned char, 256> t{};
    for (std::uint32_t c = 0; c < 0x100; ++c)
        t[c] = static_cast<unsigned char>(c >= 0x80 ? kNameByte
                                                    : (is_name_char(c) ? kNameChar | kNameByte : 0) |
                                                          (is_name_start(c) ? kNameStart : 0) |
                                                          (is_xml_space(static_cast<unsigned char>(c)) ? kBlank : 0));
    return t;
}();

// The length of the UTF-8 form of a character XML allows at p[i] (a byte
// from 0x80), its code point in `cp`; 0 when the bytes are none: broken,
// overlong, a surrogate, past U+10FFFF, U+FFFE or U+FFFF.
size_t decode_char(const unsigned char* p, size_t i, size_t n, std::uint32_t& cp) {
    const unsigned char c = p[i];
    size_t len;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    if (n - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || !is_char(cp)) return 0;
    return len;
}

constexpr bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_pubid_char(unsigned char c) {
    return c == ' ' || c == '\r' || c == '\n' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || std::string_view("-'()+,./:=?;!*#@$_%").find(static_cast<char>(c)) !=
                                         std::string_view::npos;
}

constexpr const char* kInvalidToken = "not well-formed (invalid token)";
constexpr const char* kSyntaxError = "syntax error";
constexpr const char* kJunkAfterRoot = "junk after document element";
constexpr const char* kUnclosedToken = "unclosed token";
constexpr const char* kBadDeclaration = "XML declaration not well-formed";
constexpr const char* kMisplacedDeclaration = "XML or text declaration not at start of entity";
constexpr const char* kDuplicateAttribute = "duplicate attribute";

// MarkupFault::blanks_beside_markup of the scan running on this thread:
// outside the scan, as one more member of it slows its hot loop.
thread_local std::vector<size_t> noted_blanks;

#if defined(ZOLTO_XML_AVX2)
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

// The first of the bytes A, B, C, a control character but the line feed or
// a byte from 0x80 in p[i, n), thirty-two bytes a step; or the offset where
// fewer than thirty-two are left.
template <char A, char B, char C>
[[gnu::target("avx2"), gnu::noinline]] size_t long_run_stop(const unsigned char* p, size_t i, size_t n) {
    const __m256i a = _mm256_set1_epi8(A), b = _mm256_set1_epi8(B), c = _mm256_set1_epi8(C);
    const __m256i lf = _mm256_set1_epi8('\n'), space = _mm256_set1_epi8(' ');
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i odd = _mm256_andnot_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpgt_epi8(space, v));
        const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, a), _mm256_cmpeq_epi8(v, b)),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(v, c), odd));
        if (const unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(hit))) return i + std::countr_zero(bits);
    }
    return i;
}
#endif

// One pass over the whole text: every byte is checked to be UTF-8 of a
// character XML allows, and the markup to follow XML's productions (the
// internal subset's declarations included), with the checks the parser
// leaves out.
// Text runs, tags, comments and the like are crossed sixteen bytes at a
// time. What the parser checks in its own pass (end tags matching their
// start tags, elements left open, the ASCII grammar of tags) is left to it,
// so the scan costs little beside the parse.
class MarkupScan {
public:
    explicit MarkupScan(std::string_view text)
        : text_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    MarkupFault run() {
        noted_blanks.clear();
        scan();
        return MarkupFault{fault_.offset, fault_.reason, fault_.declared_encoding, fault_.declared_encoding_offset,
                           std::move(noted_blanks)};
    }

private:
    void scan() {
        size_t i = starts(0, "\xEF\xBB\xBF") ? 3 : 0;
        if (starts(i, "<?xml") && (is_xml_space(at(i + 5)) || at(i + 5) == '?')) i = xml_declaration(i);
        while (i < n_) {
            if (depth_ == 0) {
                // Around the document element: white space, comments,
                // processing instructions and (before it) one DOCTYPE.
                i = skip_space(i);
                if (i < n_) i = p_[i] == '<' ? markup(i) : fault(i, root_done_ ? kJunkAfterRoot : kSyntaxError);
                continue;
            }
            // Layout between tags ("\n  <") ends in a few bytes.
            while (i < n_ && (p_[i] == '\n' || p_[i] == ' ')) ++i;
            if (i < n_ && p_[i] != '<') i = seek<'<', '&', ']', true>(i);
            if (i >= n_) break;
            if (p_[i] == '<') i = markup(i);
            else if (p_[i] == '&') i = reference(i);
            else i = starts(i, "]]>") ? fault(i, kInvalidToken) : i + 1;
        }
    }

    static constexpr size_t npos = std::string_view::npos;

    bool starts(size_t i, std::string_view s) const { return i <= n_ && text_.substr(i).starts_with(s); }
    unsigned char at(size_t i) const { return i < n_ ? p_[i] : 0; }
    // Ends the scan; npos as the next offset stops every loop.
    size_t fault(size_t offset, const char* reason) {
        fault_.offset = offset;
        fault_.reason = reason;
        return npos;
    }
    // A token the text ends in, or a fault at `i`.
    size_t unexpected(size_t i) { return i >= n_ ? fault(n_, kUnclosedToken) : fault(i, kInvalidToken); }
    size_t skip_space(size_t i) const {
        while (i < n_ && is_xml_space(p_[i])) ++i;
        return i;
    }

    // The first of the bytes A, B, C from `i`, n_ at the end; the bytes
    // before it are plain printable ASCII or line feeds, but for the stray
    // ones that stopped the run. In character data (`Text`), a run longer
    // than sixteen bytes goes on thirty-two bytes a step where the
    // processor can; values and tags are mostly shorter than the switch
    // costs.
    template <char A, char B, char C, bool Text = false>
    size_t next_stop(size_t i) const {
#if defined(__SSE2__)
        const __m128i a = _mm_set1_epi8(A), b = _mm_set1_epi8(B), c = _mm_set1_epi8(C);
        const __m128i lf = _mm_set1_epi8('\n'), space = _mm_set1_epi8(' ');
        auto stops = [&](size_t at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + at));
            // Signed: the bytes from 0x80 are below the space too.
            const __m128i odd = _mm_andnot_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpgt_epi8(space, v));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, c), odd));
            return static_cast<unsigned>(_mm_movemask_epi8(hit));
        };
#if defined(ZOLTO_XML_AVX2)
        if (Text && kAvx2 && i + 48 <= n_) {
            if (const unsigned bits = stops(i)) return i + std::countr_zero(bits);
            i = long_run_stop<A, B, C>(p_, i + 16, n_);
            if (i + 32 <= n_) return i;
        }
#endif
        for (; i + 16 <= n_; i += 16)
            if (const unsigned bits = stops(i)) return i + std::countr_zero(bits);
#endif
        for (; i < n_; ++i) {
            const unsigned char x = p_[i];
            if (x == A || x == B || x == C || x >= 0x80 || (x < ' ' && x != '\n')) return i;
        }
        return n_;
    }

    // The first of the bytes A, B, C from `i`, every byte before it checked
    // to be text; n_ at the end, npos on a fault.
    template <char A, char B, char C, bool Text = false>
    size_t seek(size_t i) {
        for (;;) {
            i = next_stop<A, B, C, Text>(i);
            if (i >= n_) return n_;
            const unsigned char x = p_[i];
            if (x == A || x == B || x == C) return i;
            if (x < 0x80) {
                if (x != '\t' && x != '\r') return fault(i, kInvalidToken);
                ++i;
                continue;
            }
            std::uint32_t cp;
            const size_t len = decode_char(p_, i, n_, cp);
            if (!len) return fault(i, kInvalidToken);
            i += len;
        }
    }

    // Past the first `end` from `i` (`end` starts with C), every byte before
    // it checked to be text.
    template <char C>
    size_t past(size_t i, std::string_view end) {
        for (;; ++i) {
            i = seek<C, C, C>(i);
            if (i >= n_) return i == n_ ? fault(n_, kUnclosedToken) : npos;
            if (starts(i, end)) return i + end.size();
        }
    }

    // The end of the Name at `i`; npos (a fault) when none starts there.
    size_t name(size_t i) {
        if (i >= n_) return fault(n_, kUnclosedToken);
        if (p_[i] < 0x80) {
            if (!(kNameClass[p_[i]] & kNameStart)) return fault(i, kInvalidToken);
            return name_rest(i + 1);
        }
        std::uint32_t cp;
        const size_t len = decode_char(p_, i, n_, cp);
        if (!len || !is_name_start(cp)) return fault(i, kInvalidToken);
        return name_rest(i + len);
    }

    // The end of the name characters from `i`.
    size_t name_rest(size_t i) {
        std::uint32_t cp;
        for (;;) {
            while (i < n_ && (kNameClass[p_[i]] & kNameChar)) ++i;
            if (i >= n_ || p_[i] < 0x80) return i;
            const size_t len = decode_char(p_, i, n_, cp);
            if (!len || !is_name_char(cp)) return fault(i, kInvalidToken);
            i += len;
        }
    }

    // The XML declaration at `i`: version, then optionally encoding and
    // standalone in that order, each after white space.
    size_t xml_declaration(size_t i) {
        static constexpr std::string_view kPseudo[] = {"version", "encoding", "standalone"};
        size_t next = 0;  // the first pseudo-attribute still allowed
        for (size_t j = i + 5;;) {
            size_t k = skip_space(j);
            if (next > 0 && starts(k, "?>")) return k + 2;
            if (k == j || k >= n_) return fault(k, kBadDeclaration);
            size_t which = next;
            while (which < 3 && !starts(k, kPseudo[which])) ++which;
            if (which == 3 || (next == 0 && which != 0)) return fault(k, kBadDeclaration);
            k = skip_space(k + kPseudo[which].size());
            if (at(k) != '=') return fault(k, kBadDeclaration);
            k = skip_space(k + 1);
            const unsigned char quote = at(k);
            if (quote != '"' && quote != '\'') return fault(k, kBadDeclaration);
            const size_t start = k + 1;
            size_t end = start;
            while (end < n_ && (is_ascii_letter(p_[end]) || (p_[end] >= '0' && p_[end] <= '9') || p_[end] == '.' ||
                                p_[end] == '_' || p_[end] == '-'))
                ++end;
            if (at(end) != quote) return fault(end, kBadDeclaration);
            const std::string_view value = text_.substr(start, end - start);
            bool ok;
            if (which == 0) {
                ok = value.size() > 2 && value.starts_with("1.") &&
                     value.find_first_not_of("0123456789", 2) == std::string_view::npos;
            } else if (which == 1) {
                ok = !value.empty() && is_ascii_letter(static_cast<unsigned char>(value[0]));
                fault_.declared_encoding = value;
                fault_.declared_encoding_offset = start;
            } else {
                ok = value == "yes" || value == "no";
            }
            if (!ok) return fault(start, kBadDeclaration);
            next = which + 1;
            j = end + 1;
        }
    }

    // Markup at the "<" at `i`.
    [[gnu::always_inline]] size_t markup(size_t i) {
        switch (at(i + 1)) {
            case '/': return end_tag(i);
            case '?': return processing_instruction(i);
            case '!': break;
            default: return start_tag(i);
        }
        if (starts(i, "<!--")) return comment(i);
        if (depth_ > 0 && starts(i, "<![CDATA[")) return cdata(i);
        if (depth_ == 0 && !root_seen_ && !doctype_seen_ && starts(i, "<!DOCTYPE")) return doctype(i);
        return fault(i, root_done_ ? kJunkAfterRoot : kInvalidToken);
    }

    // A start tag. The parser checks its grammar for ASCII (a name, then
    // "name = quoted value" apart by white space, and a name character,
    // even a byte from 0x80, right after a value is its error); left here
    // are names past ASCII, the values (no "<", well-formed references) and
    // each attribute named once.
    size_t start_tag(size_t i) {
        if (root_done_) return fault(i, kJunkAfterRoot);
        names_.clear();
        first_end_ = i + 1;  // no first name yet
        size_t previous = npos;  // the closing quote of the value before
        unsigned char quote = 0;  // of the value the tag is in, 0 outside
        // Sixteen bytes at a time; the stops in them are taken in order.
        for (size_t j = i + 1;;) {
            if (j >= n_) return fault(n_, kUnclosedToken);
            const size_t base = j;
            unsigned bits = tag_stops(base);
            size_t next = base + 16;
            while (bits) {
                const size_t k = base + std::countr_zero(bits);
                bits &= bits - 1;
                const unsigned char x = p_[k];
                if (quote) {
                    if (x == quote) {
                        quote = 0;
                        previous = k;
                        continue;
                    }
                    if (x == '"' || x == '\'' || x == '>') continue;
                    if (x == '<') return fault(k, kInvalidToken);
                    if (x == '&') {
                        next = reference(k);
                        if (next == npos) return npos;
                        break;
                    }
                } else {
                    if (x == '>') {
                        if (names_.size() > 16 && !check_names(i)) return npos;
                        root_seen_ = true;
                        if (p_[k - 1] != '/') ++depth_;
                        else if (depth_ == 0) root_done_ = true;
                        return k + 1;
                    }
                    if (x == '"' || x == '\'') {
                        if (!note_attribute(i, previous, k)) return npos;
                        quote = x;
                        continue;
                    }
                    if (x == '<' || x == '&') return fault(k, kInvalidToken);
                }
                // A byte that is no plain printable ASCII: a blank, or a
                // character past ASCII, which outside a value is a name
                // character (a name starts after a byte that is no name byte).
                if (x < 0x80) {
                    if (!is_xml_space(x)) return fault(k, kInvalidToken);
                    continue;
                }
                std::uint32_t cp;
                const size_t len = decode_char(p_, k, n_, cp);
                if (!len) return fault(k, kInvalidToken);
                if (!quote) {
                    const bool first = !(kNameClass[p_[k - 1]] & kNameByte);
                    if (!(first ? is_name_start(cp) : is_name_char(cp))) return fault(k, kInvalidToken);
                }
                if (k + len >= base + 16) {
                    next = k + len;
                    break;
                }
                bits &= ~0u << (k + len - base);
            }
            j = next;
        }
    }

    // The bytes of p_[at, at + 16) where a tag may stop: quotes, "<", ">",
    // "&", and bytes that are no plain printable ASCII (blanks but the space
    // among them: tags seldom hold them).
    unsigned tag_stops(size_t at) const {
#if defined(__SSE2__)
        if (at + 16 <= n_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + at));
            // "&" and "'" differ in their lowest bit, "<" and ">" in the next.
            const __m128i amp_apos = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('\''));
            const __m128i lt_gt = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
            const __m128i quot = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
            // Signed: the bytes from 0x80 are below the space too.
            const __m128i odd = _mm_cmpgt_epi8(_mm_set1_epi8(' '), v);
            return static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(amp_apos, lt_gt), _mm_or_si128(quot, odd))));
        }
#endif
        unsigned bits = 0;
        for (size_t k = at; k < n_ && k < at + 16; ++k) {
            const unsigned char x = p_[k];
            if (x == '"' || x == '\'' || x == '<' || x == '>' || x == '&' || x >= 0x80 || x < ' ')
                bits |= 1u << (k - at);
        }
        return bits;
    }

    // The name of the attribute whose value opens at `quote` ("name =" and
    // blanks before it) differs from the others of the tag at `tag`. A
    // name after a value starts past the blanks after it; the first name
    // is only known by its end (it follows the tag's name), so the others
    // are compared with the bytes before that end.
    bool note_attribute(size_t tag, size_t previous, size_t quote) {
        size_t end = quote;
        while (kNameClass[p_[end - 1]] & kBlank) --end;
        if (p_[end - 1] != '=') return true;  // the parser's error
        --end;
        while (kNameClass[p_[end - 1]] & kBlank) --end;
        if (previous == npos) {
            first_end_ = end;
            return true;
        }
        size_t start = previous + 1;
        while (start < end && (kNameClass[p_[start]] & kBlank)) ++start;
        const std::string_view name = text_.substr(start, end - start);
        const size_t size = name.size();
        // The first name is as long when a byte that is no name byte is
        // before as many bytes.
        if (first_end_ - tag > size && !(kNameClass[p_[first_end_ - size - 1]] & kNameByte) &&
            std::memcmp(p_ + first_end_ - size, name.data(), size) == 0)
            return fault(start, kDuplicateAttribute), false;
        if (names_.size() < 16) {
            for (const auto& [other, offset] : names_)
                if (other.size() == size && std::memcmp(other.data(), name.data(), size) == 0)
                    return fault(start, kDuplicateAttribute), false;
        }
        names_.emplace_back(name, start);
        return true;
    }

    // An end tag; the parser checks that it names its start tag.
    size_t end_tag(size_t i) {
        if (depth_ == 0) return fault(i, root_done_ ? kJunkAfterRoot : kSyntaxError);
        const size_t j = seek<'>', '>', '>'>(i + 2);
        if (j >= n_) return j == n_ ? fault(n_, kUnclosedToken) : npos;
        if (--depth_ == 0) root_done_ = true;
        return j + 1;
    }

    // A CDATA section inside the document element.
    [[gnu::noinline]] size_t cdata(size_t i) { return beside_blanks(i, past<']'>(i + 9, "]]>")); }

    // Notes the blank just before the comment, processing instruction or
    // CDATA section from `i` to `end` and the one just after it, inside the
    // document element (see MarkupFault). A line end "\r\n" is noted by its
    // "\r". Returns `end`.
    size_t beside_blanks(size_t i, size_t end) {
        if (depth_ == 0 || end == npos) return end;
        auto note = [](size_t at) {
            if (noted_blanks.empty() || noted_blanks.back() != at) noted_blanks.push_back(at);
        };
        if (i > 0 && is_xml_space(p_[i - 1])) note(i >= 2 && p_[i - 1] == '\n' && p_[i - 2] == '\r' ? i - 2 : i - 1);
        if (end < n_ && is_xml_space(p_[end])) note(end);
        return end;
    }

    // A processing instruction: a target that is a Name other than "xml"
    // in any case (the declaration, read at the start, is the only one).
    size_t processing_instruction(size_t i) {
        const size_t target = i + 2;
        size_t j = name(target);
        if (j == npos) return npos;
        if (j - target == 3 && (p_[target] | 0x20) == 'x' && (p_[target + 1] | 0x20) == 'm' &&
            (p_[target + 2] | 0x20) == 'l')
            return fault(i, starts(target, "xml") ? kMisplacedDeclaration : kInvalidToken);
        if (starts(j, "?>")) return beside_blanks(i, j + 2);
        if (!is_xml_space(at(j))) return unexpected(j);
        return beside_blanks(i, past<'?'>(j + 1, "?>"));
    }

    // A comment, in which "--" only ends it.
    size_t comment(size_t i) {
        const size_t j = past<'-'>(i + 4, "--");
        if (j == npos) return npos;
        if (at(j) != '>') return j >= n_ ? fault(n_, kUnclosedToken) : fault(j - 2, kInvalidToken);
        return beside_blanks(i, j + 1);
    }

    // A reference at the "&" at `i`: one of the five predefined entities or
    // a character reference to a character XML allows.
    size_t reference(size_t i) {
        size_t j = i + 1;
        if (at(j) == '#') {
            ++j;
            const bool hex = at(j) == 'x';
            if (hex) ++j;
            std::uint32_t value = 0;
            size_t digits = 0;
            for (;; ++j, ++digits) {
                const unsigned char c = at(j);
                std::uint32_t d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
                else break;
                value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);
            }
            if (digits == 0 || at(j) != ';') return unexpected(j);
            if (!is_char(value)) return fault(i, "reference to invalid character number");
            return j + 1;
        }
        const size_t end = name(j);
        if (end == npos) return npos;
        if (at(end) != ';') return unexpected(end);
        const std::string_view entity = text_.substr(j, end - j);
        if (entity != "lt" && entity != "gt" && entity != "amp" && entity != "apos" && entity != "quot")
            return fault(i, "undefined entity");
        return end + 1;
    }

    // "<!DOCTYPE" S Name (S ExternalID)? S? ("[" internal subset "]" S?)? ">"
    size_t doctype(size_t i) {
        doctype_seen_ = true;
        size_t j = i + 9;
        if (!is_xml_space(at(j))) return unexpected(j);
        j = name(skip_space(j));
        if (j == npos) return npos;
        size_t k = skip_space(j);
        if (k > j && (starts(k, "SYSTEM") || starts(k, "PUBLIC"))) {
            k = external_id(k, false);
            if (k == npos) return npos;
            k = skip_space(k);
        }
        if (at(k) == '[') {
            k = internal_subset(k + 1);
            if (k == npos) return npos;
            k = skip_space(k + 1);
        }
        if (at(k) != '>') return unexpected(k);
        return k + 1;
    }

    // Past a quoted literal at `i`.
    size_t literal(size_t i) {
        const unsigned char quote = at(i);
        if (quote != '"' && quote != '\'') return unexpected(i);
        i = quote == '"' ? seek<'"', '"', '"'>(i + 1) : seek<'\'', '\'', '\''>(i + 1);
        if (i >= n_) return i == n_ ? fault(n_, kUnclosedToken) : npos;
        return i + 1;
    }

    size_t public_literal(size_t i) {
        const unsigned char quote = at(i);
        if (quote != '"' && quote != '\'') return unexpected(i);
        for (++i; i < n_ && p_[i] != quote; ++i)
            if (!is_pubid_char(p_[i])) return fault(i, kInvalidToken);
        return i < n_ ? i + 1 : fault(n_, kUnclosedToken);
    }

    // "SYSTEM" S SystemLiteral | "PUBLIC" S PubidLiteral S SystemLiteral at
    // `i`; with `public_alone` (a notation's), "PUBLIC" S PubidLiteral too.
    size_t external_id(size_t i, bool public_alone) {
        const size_t end = declared_name(i);
        if (end == npos) return npos;
        const std::string_view word = text_.substr(i, end - i);
        if (word != "SYSTEM" && word != "PUBLIC") return fault(i, kSyntaxError);
        size_t k = blanks(end);
        if (k == npos) return npos;
        if (word == "PUBLIC") {
            if ((k = public_literal(k)) == npos) return npos;
            const size_t after = skip_space(k);
            if (public_alone && (after == k || (at(after) != '"' && at(after) != '\''))) return k;
            if ((k = blanks(k)) == npos) return npos;
        }
        return literal(k);
    }

    // The internal subset from `i`: markup declarations by XML's grammar,
    // parameter-entity references, comments, processing instructions and
    // white space, up to its "]" (whose offset is returned). Every construct
    // is read to the end the grammar gives it, so the parser, which skips
    // the subset by its quotes, comments and processing instructions, ends
    // each where the scan does. No entity is ever expanded, so a document
    // relying on one would be read wrong: declaring one is refused.
    size_t internal_subset(size_t i) {
        for (;;) {
            i = skip_space(i);
            const unsigned char c = at(i);
            if (c == ']') return i;
            if (c == '%') {
                const size_t end = name(i + 1);
                if (end == npos) return npos;
                if (at(end) != ';') return unexpected(end);
                i = end + 1;
                continue;
            }
            if (c != '<') return unexpected(i);
            if (starts(i, "<!--")) i = comment(i);
            else if (starts(i, "<?")) i = processing_instruction(i);
            else if (starts(i, "<!ENTITY")) return fault(i, "entity declarations are not allowed");
            else if (starts(i, "<!ELEMENT")) i = element_declaration(i);
            else if (starts(i, "<!ATTLIST")) i = attlist_declaration(i);
            else if (starts(i, "<!NOTATION")) i = notation_declaration(i);
            else return fault(i, kInvalidToken);
            if (i == npos) return npos;
        }
    }

    // A declaration's grammar broken at `i`: the text ends, a
    // parameter-entity reference stands inside it (the internal subset
    // allows them only between declarations), or a syntax error.
    size_t broken(size_t i) {
        if (i >= n_) return fault(n_, kUnclosedToken);
        return fault(i, p_[i] == '%' ? "illegal parameter entity reference" : kSyntaxError);
    }

    // Past the white space a declaration requires at `i`.
    size_t blanks(size_t i) { return is_xml_space(at(i)) ? skip_space(i + 1) : broken(i); }

    // A Name (or keyword) inside a declaration.
    size_t declared_name(size_t i) { return at(i) == '%' ? broken(i) : name(i); }

    // An Nmtoken: name characters, the first no name start maybe.
    size_t name_token(size_t i) {
        if (i >= n_ || p_[i] < 0x80) return kNameClass[at(i)] & kNameChar ? name_rest(i + 1) : broken(i);
        std::uint32_t cp;
        const size_t len = decode_char(p_, i, n_, cp);
        if (!len || !is_name_char(cp)) return fault(i, kInvalidToken);
        return name_rest(i + len);
    }

    // S? ">" ending a declaration at `i`.
    size_t declaration_end(size_t i) {
        i = skip_space(i);
        return at(i) == '>' ? i + 1 : broken(i);
    }

    static size_t occurrence(size_t i, unsigned char c) { return c == '?' || c == '*' || c == '+' ? i + 1 : i; }

    // "<!ELEMENT" S Name S ("EMPTY" | "ANY" | Mixed | children) S? ">"
    size_t element_declaration(size_t i) {
        size_t j = blanks(i + 9);
        if (j == npos || (j = declared_name(j)) == npos || (j = blanks(j)) == npos) return npos;
        if (at(j) == '(') {
            j = content_model(j);
        } else {
            const size_t end = declared_name(j);
            if (end == npos) return npos;
            const std::string_view word = text_.substr(j, end - j);
            j = word == "EMPTY" || word == "ANY" ? end : fault(j, kSyntaxError);
        }
        return j == npos ? npos : declaration_end(j);
    }

    // The content model at the "(" at `i`: Mixed ("(" S? "#PCDATA" (S? "|"
    // S? Name)* S? ")*", the "*" optional without names), or children:
    // choices and sequences of content particles, each group joined by one
    // connector ("|" or ","), each particle and group with an optional
    // "?", "*" or "+". Groups are kept on a stack of their connectors: a
    // hostile nesting costs no recursion.
    size_t content_model(size_t i) {
        size_t j = skip_space(i + 1);
        if (at(j) == '#') {
            const size_t end = declared_name(j + 1);
            if (end == npos) return npos;
            if (text_.substr(j + 1, end - j - 1) != "PCDATA") return fault(j, kSyntaxError);
            j = end;
            for (bool names = false;; names = true) {
                j = skip_space(j);
                if (at(j) == ')') return at(j + 1) == '*' ? j + 2 : names ? broken(j + 1) : j + 1;
                if (at(j) != '|') return broken(j);
                if ((j = declared_name(skip_space(j + 1))) == npos) return npos;
            }
        }
        // Local: one more member of the scan slows its hot loop.
        std::vector<unsigned char> groups(1, 0);
        for (;;) {
            if (at(j) == '(') {
                groups.push_back(0);
                j = skip_space(j + 1);
                continue;
            }
            if ((j = declared_name(j)) == npos) return npos;
            j = occurrence(j, at(j));
            // After a particle: the next one of its group, or the group's end.
            for (;;) {
                j = skip_space(j);
                const unsigned char c = at(j);
                if (c == ')') {
                    groups.pop_back();
                    j = occurrence(j + 1, at(j + 1));
                    if (groups.empty()) return j;
                    continue;
                }
                if ((c != '|' && c != ',') || (groups.back() && groups.back() != c)) return broken(j);
                groups.back() = c;
                j = skip_space(j + 1);
                break;
            }
        }
    }

    // "<!ATTLIST" S Name (S Name S AttType S DefaultDecl)* S? ">"
    size_t attlist_declaration(size_t i) {
        size_t j = blanks(i + 9);
        if (j == npos || (j = declared_name(j)) == npos) return npos;
        for (;;) {
            const size_t k = skip_space(j);
            if (at(k) == '>') return k + 1;
            if (k == j) return broken(k);
            if ((j = declared_name(k)) == npos || (j = blanks(j)) == npos || (j = attribute_type(j)) == npos ||
                (j = blanks(j)) == npos || (j = default_declaration(j)) == npos)
                return npos;
        }
    }

    // "CDATA", a tokenized type, "NOTATION" S "(" names ")" or "(" Nmtokens ")".
    size_t attribute_type(size_t i) {
        if (at(i) == '(') return enumeration(i, true);
        const size_t end = declared_name(i);
        if (end == npos) return npos;
        const std::string_view word = text_.substr(i, end - i);
        if (word == "NOTATION") {
            const size_t k = blanks(end);
            if (k == npos) return npos;
            return at(k) == '(' ? enumeration(k, false) : broken(k);
        }
        for (std::string_view type : {"CDATA", "ID", "IDREF", "IDREFS", "ENTITY", "ENTITIES", "NMTOKEN", "NMTOKENS"})
            if (word == type) return end;
        return fault(i, kSyntaxError);
    }

    // "(" S? item (S? "|" S? item)* S? ")" at `i`, the items Nmtokens or
    // (without `tokens`) Names.
    size_t enumeration(size_t i, bool tokens) {
        for (size_t j = skip_space(i + 1);;) {
            if ((j = tokens ? name_token(j) : declared_name(j)) == npos) return npos;
            j = skip_space(j);
            if (at(j) == ')') return j + 1;
            if (at(j) != '|') return broken(j);
            j = skip_space(j + 1);
        }
    }

    // "#REQUIRED" | "#IMPLIED" | ("#FIXED" S)? AttValue
    size_t default_declaration(size_t i) {
        if (at(i) != '#') return default_value(i);
        const size_t end = declared_name(i + 1);
        if (end == npos) return npos;
        const std::string_view word = text_.substr(i + 1, end - i - 1);
        if (word == "REQUIRED" || word == "IMPLIED") return end;
        if (word != "FIXED") return fault(i, kSyntaxError);
        const size_t k = blanks(end);
        return k == npos ? npos : default_value(k);
    }

    // A default value, checked as an attribute's value in a tag is: no
    // "<", every reference well-formed and to a predefined entity.
    size_t default_value(size_t i) {
        const unsigned char quote = at(i);
        if (quote != '"' && quote != '\'') return broken(i);
        for (++i;;) {
            i = quote == '"' ? seek<'"', '<', '&'>(i) : seek<'\'', '<', '&'>(i);
            if (i >= n_) return i == n_ ? fault(n_, kUnclosedToken) : npos;
            if (p_[i] == quote) return i + 1;
            if (p_[i] == '<') return fault(i, kInvalidToken);
            if ((i = reference(i)) == npos) return npos;
        }
    }

    // "<!NOTATION" S Name S (ExternalID | PublicID) S? ">"
    size_t notation_declaration(size_t i) {
        size_t j = blanks(i + 10);
        if (j == npos || (j = declared_name(j)) == npos || (j = blanks(j)) == npos ||
            (j = external_id(j, true)) == npos)
            return npos;
        return declaration_end(j);
    }

    // A tag of more than sixteen attributes has its names checked by
    // sorting them, so it costs no more than its sort.
    bool check_names(size_t tag) {
        size_t first = first_end_;
        while (first > tag && (kNameClass[p_[first - 1]] & kNameByte)) --first;
        names_.emplace_back(text_.substr(first, first_end_ - first), first);
        std::stable_sort(names_.begin(), names_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t a = 1; a < names_.size(); ++a)
            if (names_[a].first == names_[a - 1].first) return fault(names_[a].second, kDuplicateAttribute), false;
        return true;
    }

    std::string_view text_;
    const unsigned char* p_;
    size_t n_;
    // MarkupFault but its noted blanks.
    struct {
        size_t offset = 0;
        const char* reason = nullptr;
        std::string_view declared_encoding;
        size_t declared_encoding_offset = 0;
    } fault_;
    size_t depth_ = 0;
    bool root_seen_ = false;
    bool root_done_ = false;
    bool doctype_seen_ = false;
    size_t first_end_ = 0;  // the end of the tag's first attribute name
    std::vector<std::pair<std::string_view, size_t>> names_;
};

}  // namespace

MarkupFault first_markup_fault(std::string_view text) { return MarkupScan(text).run(); }

}  // namespace detail

}  // namespace zolto::log::commands::parser::xmltools
