/*
 * Text helpers over UTF-8 in string views: shortest round-trip formatting and parsing of doubles,
 * splitting at Unicode line boundaries, stripping Unicode white space, and case mapping. Case
 * mapping walks the text with mapCharacters, which decodes each non-ASCII character with decodeAt
 * and hands it to a mapper that re-encodes the result with encode. The tables come from a UTF-8
 * locale built once, independent of the process locale; bytes that are no UTF-8 are copied
 * unchanged.
 */
#include "facility/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace facility::text {

// Writes the fewest digits that read back to the same double: fixed-point for decimal exponents -4
// to 15, scientific otherwise. For example, 123.0 gives "123.0", 1.5 gives "1.5", 0.001 gives
// "0.001", and 1e-05 and 1e16 stay "1e-05" and "1e+16".
void appendReal(double v, std::string& out) {
    if (std::isnan(v)) { out += "nan"; return; }
    if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
    // Shortest digits in scientific form, then laid out by the exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    size_t epos = sci.find('e');
    std::string digits;
    digits += sci[0];
    // The mantissa's digits without the point: the first digit, then whatever lies between the
    // point at index 1 and the 'e' ("1.23e+02" gives "123", "1e+02" gives "1").
    if (epos > 1) digits.append(sci.substr(2, epos - 2));
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    if (neg) out += '-';
    if (exp >= -5 + 1 && exp < 16) {
        if (exp >= 0) {
            // Every digit lies before the point: pad with zeros to exp + 1 digits, then ".0", so
            // "123" with exp 2 gives "123.0".
            if (static_cast<int>(digits.size()) <= exp + 1) {
                out += digits;
                out.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, static_cast<size_t>(exp + 1));
                out += '.';
                out.append(digits, static_cast<size_t>(exp + 1));
            }
        } else {
            // Exponents -1 to -4: -exp - 1 zeros follow "0.", so "1" with exp -3 gives "0.001".
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    char ebuf[16];
    // At least two exponent digits with an explicit sign, as in "e+16" and "e-05".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
}

std::string realText(double v) {
    std::string s;
    appendReal(v, s);
    return s;
}

namespace {

// Length of the line boundary starting at text[i], or 0.
inline size_t boundaryAt(std::string_view text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
    case '\n': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e: return 1;
    // A CR followed by LF is one boundary of two bytes, so "a\r\nb" splits into "a" and "b", not
    // "a", "", "b".
    case '\r': return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    case 0xc2: return (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) ? 2 : 0;
    case 0xe2:
        return (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
                   ? 3
                   : 0;
    default: return 0;
    }
}

inline bool maybeBoundary(unsigned char c) {
    // A cheap prefilter that is true for every byte a boundary can start with, so boundaryAt runs
    // only on those bytes.
    return (c >= '\n' && c <= '\r') || (c >= 0x1c && c <= 0x1e) || c == 0xc2 || c == 0xe2;
}

}  // namespace

bool hasLineBoundary(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (maybeBoundary(static_cast<unsigned char>(text[i])) && boundaryAt(text, i)) return true;
    return false;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = maybeBoundary(static_cast<unsigned char>(text[i])) ? boundaryAt(text, i) : 0;
        if (n == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += n;
        start = i;
    }
    // Text after the last boundary is a final line; a trailing boundary adds no empty line, and
    // empty text gives none. So "a\n" gives ["a"], and "a\n\nb" gives ["a", "", "b"].
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

namespace {

// Length of the white-space character starting at text[i], or 0.
size_t spaceAt(std::string_view text, size_t i) {
    // Bytes past the end read as 0, which matches no white space, so a sequence cut short by the
    // end of the text counts as none.
    auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    unsigned c = at(0);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c == 0xc2) return at(1) == 0x85 || at(1) == 0xa0 ? 2 : 0;
    if (c == 0xe1) return at(1) == 0x9a && at(2) == 0x80 ? 3 : 0;
    if (c == 0xe2) {
        unsigned b = at(1), d = at(2);
        if (b == 0x80) return (d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf ? 3 : 0;
        if (b == 0x81) return d == 0x9f ? 3 : 0;
        return 0;
    }
    if (c == 0xe3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    return 0;
}

// Length of the white-space character ending just before text[end], or 0.
size_t spaceBefore(std::string_view text, size_t end) {
    // Takes the length n whose character, starting n bytes back, is exactly n long. For a text
    // ending in a three-byte space, n = 1 and 2 land on continuation bytes and give 0, and n = 3
    // matches.
    for (size_t n = 1; n <= 3 && n <= end; ++n)
        if (spaceAt(text, end - n) == n) return n;
    return 0;
}

}  // namespace

std::string_view strip(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t n = spaceAt(text, start);
        if (n == 0) break;
        start += n;
    }
    size_t end = text.size();
    // end > start keeps the back scan out of what the front scan passed, so text that is all white
    // space strips to empty.
    while (end > start) {
        size_t n = spaceBefore(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(start, end - start);
}

namespace {

// Decodes one UTF-8 character at text[i] into `cp`; its length, or 0 when
// the bytes there are no valid UTF-8.
size_t decodeAt(std::string_view text, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned c = b(0);
    // Length from the lead byte: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a continuation
    // byte or any other lead is invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > text.size()) return 0;
    cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3f);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (the bytes C0 80 decode to 0, below least[2]), surrogates and values
    // past the last code point.
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The Unicode character tables, independent of the process's own locale;
// null when the C library has none.
locale_t unicodeLocale() {
    // Built once on first use and kept for the life of the process; without "C.UTF-8" it stays
    // null, and the case mappers then copy non-ASCII characters unchanged.
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// Maps `text` character by character: `ascii` gives each ASCII byte's
// byte, `other` appends the mapping of every other character, given its
// code point, the character before it (0 at the start and after a byte
// that is no UTF-8) and the offset after it. Bytes that are no UTF-8 are
// copied.
template <class Ascii, class Other>
std::string mapCharacters(std::string_view text, Ascii ascii, Other other) {
    std::string out;
    out.reserve(text.size());
    char32_t previous = 0;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += ascii(c);
            previous = c;
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t n = decodeAt(text, i, cp);
        if (n == 0) {
            out += static_cast<char>(c);
            // An invalid byte resets `previous`, so a sigma after it is not taken to follow a
            // cased letter.
            previous = 0;
            ++i;
            continue;
        }
        i += n;
        other(cp, previous, i, out);
        previous = cp;
    }
    return out;
}

// A letter with a case: one that has another case, or is one of another.
bool isCased(char32_t cp, locale_t loc) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // Without the tables, only ASCII letters count.
    if (!loc) return false;
    auto c = static_cast<wint_t>(cp);
    return ::towlower_l(c, loc) != c || ::towupper_l(c, loc) != c;
}

}  // namespace

std::string upper(std::string_view text) {
    auto ascii = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); };
    auto other = [](char32_t cp, char32_t, size_t, std::string& out) {
        // The letters whose upper case is two or three letters.
        static constexpr const char* ligatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
        if (cp == 0xdf) {
            out += "SS";
        } else if (cp >= 0xfb00 && cp <= 0xfb06) {
            out += ligatures[cp - 0xfb00];
        } else {
            locale_t loc = unicodeLocale();
            encode(loc ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc)) : cp, out);
        }
    };
    return mapCharacters(text, ascii, other);
}

std::string lower(std::string_view text) {
    auto ascii = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    auto other = [text](char32_t cp, char32_t previous, size_t next_at, std::string& out) {
        locale_t loc = unicodeLocale();
        if (cp == 0x130) {
            out += "i\xcc\x87";
        } else if (cp == 0x3a3) {
            // A capital sigma that ends a word is the final small sigma.
            char32_t next = 0;
            bool more = next_at < text.size() && decodeAt(text, next_at, next) != 0;
            // Final when a cased letter comes before it and none after: "AΣ" gives "aς", "AΣB"
            // gives "aσb", and a lone "Σ" gives "σ".
            bool final = previous && isCased(previous, loc) && !(more && isCased(next, loc));
            encode(final ? 0x3c2 : 0x3c3, out);
        } else {
            encode(loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp, out);
        }
    };
    return mapCharacters(text, ascii, other);
}

std::optional<double> readReal(std::string_view text) {
    double v;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number: leading blanks, a leading '+', trailing characters or a
    // value out of range give none.
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace facility::text
