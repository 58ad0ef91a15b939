/*
 * Table-driven checks of the text facility. realText writes doubles in their shortest round-trip
 * form, and readReal must read those forms back. splitLines and hasLineBoundary must agree on what
 * ends a line, including multi-byte separators. strip, upper and lower must handle Unicode white
 * space and case mappings that change a string's length, and must pass bytes that are not valid
 * UTF-8 through unchanged.
 */
#include "facility/text/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using facility::text::realText;
using facility::text::splitLines;

// The cases fix where the fixed form stops. 123456789012345.0 and 0.0001 stay fixed, while 1e16
// and 0.00001 switch to an exponent, which keeps its sign and at least two digits ("1e-05"). Whole
// values in fixed form gain ".0".
TEST(RealText, ShortestRoundTripWithPointZero) {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {1.0, "1.0"},          {0.0, "0.0"},           {-2.0, "-2.0"},
        {66.7, "66.7"},        {0.1, "0.1"},           {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},   {123456789012345.0, "123456789012345.0"},
        {0.0001, "0.0001"},    {0.00001, "1e-05"},     {1.0 / 3, "0.3333333333333333"},
        {1e300, "1e+300"},     {-1.25e-7, "-1.25e-07"},
    };
    for (const auto& c : cases) EXPECT_EQ(realText(c.v), c.text) << c.v;
    EXPECT_EQ(realText(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(realText(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(realText(std::nan("")), "nan");
}

// The nearest double to the whole text, or none; written forms read back.
TEST(ReadReal, NearestOrNone) {
    struct Case { const char* text; std::optional<double> want; };
    // The whole text must be a number: "12x" and a leading space give none, and so does "1e400",
    // which is out of double range. The 24-digit string reads as the nearest double, the same
    // value as its 17-digit exponent form.
    const Case cases[] = {
        {"0.1", 0.1}, {"-2", -2.0}, {"1e-05", 1e-05}, {"1.5E+16", 1.5e16},
        {"444444444444444444444444", 4.4444444444444444e+23},
        {"4.4444444444444444e+23", 4.4444444444444444e+23},
        {"1e400", std::nullopt}, {"", std::nullopt}, {"12x", std::nullopt}, {" 1", std::nullopt},
    };
    // After the table, each realText output must read back to exactly the value it was written
    // from.
    for (const auto& c : cases) EXPECT_EQ(facility::text::readReal(c.text), c.want) << c.text;
    for (double v : {0.1, 1.0 / 3, 1e300, -1.25e-7, 4.4444444444444444e+23})
        EXPECT_EQ(facility::text::readReal(realText(v)), v) << v;
}

TEST(SplitLines, EveryLineBoundary) {
    struct Case { std::string text; std::vector<std::string> lines; };
    // A trailing boundary adds no empty line, so "\n" is one empty line. "\r\n" counts as a single
    // boundary, and \v, \f and \x1c to \x1e all end lines. The multi-byte separators split lines,
    // but a character that only shares their lead byte does not.
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\rc", {"a", "b", "c"}},
        {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
        {"a\xc2\x85" "b", {"a", "b"}},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", {"a", "b", "c"}},
        {"\xc2\xa9 not a break", {"\xc2\xa9 not a break"}},
        {"\n", {""}},
        {"trail\r\n", {"trail"}},
    };
    for (const auto& c : cases) {
        auto got = splitLines(c.text);
        std::vector<std::string> lines(got.begin(), got.end());
        EXPECT_EQ(lines, c.lines) << c.text;
        // The expected value is true when the split gives more than one line, or when its single
        // line is shorter than the text, meaning a boundary was dropped. For example, "one\n"
        // gives one 3-byte line from 4 bytes, so true, while "one" gives false. The empty check
        // comes first, so an empty line list is never indexed.
        EXPECT_EQ(facility::text::hasLineBoundary(c.text), !c.text.empty() && (c.lines.size() > 1 || c.text.size() != c.lines[0].size()))
            << c.text;
    }
}

TEST(Strip, AsciiAndUnicodeWhiteSpaceOnBothEnds) {
    struct Case { std::string text; std::string stripped; };
    // White space here includes \x1c to \x1f and the named Unicode spaces, trimmed only at the
    // ends. The zero-width space does not count, so it stays.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n\v\f\rcall()\r\n", "call()"},
        {"\x1c\x1d\x1e\x1fx\x1f", "x"},
        {"\xc2\xa0\xc2\x85x\xc2\xa0", "x"},                                    // NBSP, NEL
        {"\xe2\x80\x80\xe2\x80\x8a\xe1\x9a\x80x\xe3\x80\x80", "x"},            // U+2000, U+200A, U+1680, U+3000
        {"\xe2\x80\xa8\xe2\x80\xafx\xe2\x81\x9f\xe2\x80\xa9", "x"},            // U+2028, U+202F, U+205F, U+2029
        {"a \xc2\xa0 b", "a \xc2\xa0 b"},                                       // inner space stays
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},             // zero-width space is no white space
        {"\xc3\xa9 ", "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(facility::text::strip(c.text), c.stripped) << c.text;
}

TEST(Upper, UnicodeLettersAndTheLettersThatGrow) {
    struct Case { std::string text; std::string upper; };
    // Some uppercase forms are longer than the input (ß to SS, the ligature to FI), and some
    // letters map onto plain ASCII (dotless i, long s). Invalid UTF-8 bytes are copied unchanged,
    // and the ASCII parts of the same string are still uppercased.
    const Case cases[] = {
        {"", ""},
        {"zolto.log_x9", "ZOLTO.LOG_X9"},
        {"caf\xc3\xa9", "CAF\xc3\x89"},                  // é
        {"stra\xc3\x9f" "e", "STRASSE"},                 // ß
        {"\xef\xac\x81le", "FILE"},                      // ﬁ
        {"wh\xc4\xb1te", "WHITE"},                       // dotless i
        {"re\xc5\xbf" "et", "RESET"},                    // long s
        {"\xce\xb1\xcf\x89", "\xce\x91\xce\xa9"},        // Greek alpha, omega
        {"\xd0\xb4\xd0\xb0", "\xd0\x94\xd0\x90"},        // Cyrillic
        {"bad\xff\xc3", "BAD\xff\xc3"},                  // no UTF-8: kept
        {"\xe2\x82\xac 1", "\xe2\x82\xac 1"},            // €: no case
    };
    for (const auto& c : cases) EXPECT_EQ(facility::text::upper(c.text), c.upper) << c.text;
}

TEST(Lower, UnicodeLettersTheDottedCapitalIAndTheFinalSigma) {
    struct Case { std::string text; std::string lower; };
    const Case cases[] = {
        {"", ""},
        {"ZOLTO.Log_X9", "zolto.log_x9"},
        {"\xc3\x89" "CHEC", "\xc3\xa9" "chec"},                                 // ÉCHEC
        {"\xc3\x85\xc3\x98\xc3\x86", "\xc3\xa5\xc3\xb8\xc3\xa6"},               // ÅØÆ
        {"\xd0\x94\xd0\x90", "\xd0\xb4\xd0\xb0"},                               // Cyrillic
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                                // İ: i and a dot above
        {"\xe2\x84\xaa", "k"},                                                  // Kelvin sign
        {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},               // ΣΑΣ: final sigma last
        {"\xce\x9f\xce\xa3 \xce\xa3", "\xce\xbf\xcf\x82 \xcf\x83"},             // ΟΣ Σ: a lone sigma is no word end
        {"bad\xff\xc3", "bad\xff\xc3"},                                         // no UTF-8: kept
        {"\xe2\x82\xac 1", "\xe2\x82\xac 1"},                                   // €: no case
    };
    for (const auto& c : cases) EXPECT_EQ(facility::text::lower(c.text), c.lower) << c.text;
}
