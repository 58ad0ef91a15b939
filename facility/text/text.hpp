// Small text helpers shared by both halves: the text form of reals, the
// Unicode line-boundary split used for multi-line log messages, the
// Unicode white-space trim, upper and lower case.
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace facility::text {

// Shortest text that reads back as the same double; integral values keep
// ".0" ("1.0"), exponent form below 1e-4 and from 1e16 on ("1e-05",
// "1e+16"); "inf", "-inf", "nan" for the non-finite values.
void appendReal(double v, std::string& out);
std::string realText(double v);
// The nearest double to the whole of `text`, a decimal number in JSON's
// syntax; none when it is not one or lies out of range. JSON readers use
// it where their own conversion of a long mantissa can be a step off.
std::optional<double> readReal(std::string_view text);

// Splits at every line boundary: LF, CR, CRLF, VT, FF, FS, GS, RS, NEL,
// U+2028 and U+2029. A break at the very end gives no empty last line.
std::vector<std::string_view> splitLines(std::string_view text);
// True when `text` holds at least one line boundary.
bool hasLineBoundary(std::string_view text);

// `text` without its leading and trailing white space: the ASCII blanks and
// controls TAB to CR and FS to US, and the Unicode spaces (NEL, NBSP, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view strip(std::string_view text);

// `text` in upper case, character by character (UTF-8): each letter's
// Unicode upper case, and "SS" for U+00DF and the letters for the Latin
// ligatures U+FB00 to U+FB06. Bytes that are no valid UTF-8 stay as they are.
std::string upper(std::string_view text);

// `text` in lower case, character by character (UTF-8): each letter's
// Unicode lower case, "i" and a combining dot above for U+0130, and a
// capital sigma that ends a word (a cased letter before it, none after)
// as the final small sigma. Bytes that are no valid UTF-8 stay as they are.
std::string lower(std::string_view text);

}  // namespace facility::text
