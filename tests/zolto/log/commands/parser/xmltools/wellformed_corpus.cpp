/*
 * Builds XML byte strings for tests of a well-formedness check, in three groups. Seeds cover full
 * prologs, internal DTD subsets, names past ASCII and declared encodings. Spoiled documents are
 * each named after the single rule they break, and random mutations are made from the seeds. Seeds
 * are stored as text and passed through in_form, which turns those whose Form asks for it into
 * UTF-16 with a leading byte order mark via utf16_with_mark. corpus_mutations draws from a
 * std::mt19937 seeded by its caller, so the same seed and count give the same documents. Each
 * mutation is named with its seed and every edit applied, so a failing case can be rebuilt.
 */
#include "tests/zolto/log/commands/parser/xmltools/wellformed_corpus.hpp"

#include <cstdint>
#include <random>
#include <string_view>
#include <utility>

namespace zolto::log::commands::parser::xmltools::testing {

namespace {

using namespace std::string_literals;

// How a seed's text is delivered: unchanged, or as UTF-16 in little or big byte order with a
// leading mark.
enum class Form { utf8, utf16le, utf16be };

// For the UTF-16 forms the text is still kept as UTF-8 and converted only in in_form, so its
// declaration may name UTF-16 while the stored bytes are UTF-8.
struct Seed {
    const char* name;
    std::string text;  // UTF-8, or what the declaration names
    Form form = Form::utf8;
};

const std::vector<Seed>& seeds() {
    // A function-local static built on the first call and shared by corpus_seeds and
    // corpus_mutations. Some literals are split in two, as in "a\xC2\xB7" "b=": a hex escape
    // swallows every hex digit after it, so a following b must start a new literal to stay a
    // separate character.
    static const std::vector<Seed> all = {
        {"full prolog",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<!-- prolog comment -->\n"
         "<?app some data?>\n"
         "<!DOCTYPE r [\n"
         "  <!ELEMENT r ANY>\n"
         "  <!ATTLIST r a CDATA \"x>y\" b CDATA 'it\"s'>\n"
         "  <!NOTATION n SYSTEM \"n.bin\">\n"
         "  <!-- subset comment -->\n"
         "  <?subset pi?>\n"
         "]>\n"
         "<r a=\"1\" b='two' c=\"&lt;&#233;&#xE9;&quot;\">text &amp; more &#x10000; "
         "<![CDATA[<not markup> & ]]]]><e/><p:q xmlns:p=\"urn:p\" p:x=\"y\">\xC3\xA9\xE4\xB8\xAD</p:q>"
         "<!-- inner - comment --><?inner pi?>\n"
         "  <s>\ttab&apos;s &gt; \xF0\x9F\x98\x80</s >\r\n"
         "</r>\n"
         "<!-- epilog -->\n"
         "<?tail?>\n"},
        {"stylesheet PI naming an encoding",
         "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\" encoding=\"UTF-16\"?>\n<r/>"},
        {"external DTD", "<!DOCTYPE r SYSTEM \"r.dtd\">\n<r x=\"1\"/>"},
        {"public DTD", "<!DOCTYPE r PUBLIC \"-//Org//DTD R 1.0//EN\" 'http://example.org/r.dtd'>\n<r/>"},
        {"xunit",
         "<?xml version='1.0' encoding='utf-8'?>\n<testsuites><testsuite name=\"s\" tests=\"2\">"
         "<testcase classname=\"c\" name=\"t1\" time=\"0.1\"/><testcase name=\"t2\">"
         "<failure message=\"boom &amp; bust\">trace &gt; here</failure><system-out>out\n</system-out>"
         "</testcase></testsuite></testsuites>\n"},
        {"robot",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<robot generator=\"Robot 6\"><suite id=\"s1\" name=\"S\">"
         "<test id=\"s1-t1\" name=\"T\"><kw name=\"K\" library=\"B\"><arg>v</arg>"
         "<msg timestamp=\"20240131 08:00:00.000\" level=\"INFO\">hello world</msg>"
         "<status status=\"PASS\" starttime=\"20240131 08:00:00.000\"/></kw></test></suite></robot>"},
        {"names past ASCII", "<\xC3\xA9\xE4\xB8\xAD \xC3\xB1=\"1\" a\xC2\xB7" "b=\"2\"><x-y.z_:w/></\xC3\xA9\xE4\xB8\xAD>"},
        {"declared ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\">caf\xE9</r>"},
        {"declared US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><r>ascii</r>"},
        {"UTF-8 mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>"},
        {"minimal", "<r/>"},
        {"every kind of markup declaration",
         "<!DOCTYPE r [\n"
         "  <!ELEMENT r (#PCDATA|e|s)*>\n"
         "  <!ELEMENT e EMPTY>\n"
         "  <!ELEMENT s ((a|b)+,c?,(d*))>\n"
         "  <!ELEMENT a ANY>\n"
         "  <!ATTLIST r a CDATA #IMPLIED b (x|y|1z) 'x' c NOTATION (n|m) #IMPLIED>\n"
         "  <!ATTLIST e id ID #REQUIRED f CDATA #FIXED \"it's &amp; &#38; >\" g NMTOKENS '1 2'>\n"
         "  <!NOTATION n PUBLIC '-//N//EN'>\n"
         "  <!NOTATION m PUBLIC \"-//M's//EN\" 'm.bin'>\n"
         "  <!NOTATION o SYSTEM \"o]>'\">\n"
         "  <!--'--><?p '?>\n"
         "]>\n"
         "<r a='1'>t<e id='i'/><s><b/><c/></s></r>"},
        {"xunit with its DTD",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE testsuite [<!ELEMENT testsuite (testcase)*>"
         "<!ELEMENT testcase (failure|error)?><!ATTLIST testcase name CDATA #REQUIRED time NMTOKEN '0'>]>\n"
         "<testsuite><testcase name=\"t\"><failure/></testcase></testsuite>"},
        {"declarations after a parameter-entity reference",
         "<!DOCTYPE r [<!ATTLIST r a CDATA 'v &lt; w'> %pe; <!ATTLIST r b CDATA \"w &amp; &#120;\">]><r/>"},
        {"entity declared", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>"},
        {"parameter entity reference", "<!DOCTYPE r [ %pe; ]><r/>"},
        {"UTF-16LE declared",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<r a=\"\xC3\xA9\">text \xE4\xB8\xAD &amp;</r>",
         Form::utf16le},
        {"UTF-16BE without declaration", "<r><s>\xC3\xA9</s></r>", Form::utf16be},
    };
    return all;
}

// UTF-8 seeds pass through unchanged; for UTF-16 the result is empty when the text is not valid
// UTF-8, which corpus_mutations uses to drop such mutations.
std::string in_form(const std::string& text, Form form) {
    if (form == Form::utf8) return text;
    return utf16_with_mark(text, form == Form::utf16be);
}

// Each way a document can fail that a reader may miss, applied to small
// seeds.
const std::vector<std::pair<const char*, std::string>>& spoiled() {
    // Spoiled documents are raw bytes that go out as they stand; the UTF-16 ones are converted
    // here when the static is first built. "\xCC\x81" "a/>" is split for the same hex-escape
    // reason as in the seeds.
    static const std::vector<std::pair<const char*, std::string>> all = {
        {"declaration after blanks", " <?xml version=\"1.0\"?><r/>"},
        {"declaration after a comment", "<!--c--><?xml version=\"1.0\"?><r/>"},
        {"declaration after a DOCTYPE", "<!DOCTYPE r><?xml version=\"1.0\"?><r/>"},
        {"declaration twice", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><r/>"},
        {"declaration without version", "<?xml encoding=\"UTF-8\"?><r/>"},
        {"declaration with a bad standalone", "<?xml version=\"1.0\" standalone=\"maybe\"?><r/>"},
        {"declaration with an unknown pseudo-attribute", "<?xml version=\"1.0\" flavour=\"mild\"?><r/>"},
        {"declaration out of order", "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><r/>"},
        {"declaration without a space", "<?xml version=\"1.0\"encoding=\"UTF-8\"?><r/>"},
        {"declaration unclosed", "<?xml version=\"1.0\"<r/>"},
        {"UTF-16LE mark, UTF-8 declared",
         utf16_with_mark("<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>", false)},
        {"UTF-16BE mark, UTF-16LE declared",
         utf16_with_mark("<?xml version=\"1.0\" encoding=\"UTF-16LE\"?><r/>", true)},
        {"UTF-16 declared in single bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>"},
        {"XML PI in capitals", "<r><?XML x?></r>"},
        {"declaration inside the root", "<r><?xml version=\"1.0\"?></r>"},
        {"DOCTYPE after the root", "<r/><!DOCTYPE r>"},
        {"DOCTYPE twice", "<!DOCTYPE r><!DOCTYPE r><r/>"},
        {"DOCTYPE without a name", "<!DOCTYPE><r/>"},
        {"DOCTYPE whose subset never closes", "<!DOCTYPE r [ <r>&bogus;</r>"},
        {"DOCTYPE with junk in its subset", "<!DOCTYPE r [ junk ]><r/>"},
        {"DOCTYPE with an element in its subset", "<!DOCTYPE r [ <r/> ]><r/>"},
        {"DOCTYPE with a bad system literal", "<!DOCTYPE r SYSTEM r.dtd><r/>"},
        {"DOCTYPE with a bad public literal", "<!DOCTYPE r PUBLIC \"a{b\" \"r.dtd\"><r/>"},
        {"literal U+FFFE", "<r>\xEF\xBF\xBE</r>"},
        {"literal U+FFFF in a value", "<r a=\"\xEF\xBF\xBF\"/>"},
        {"U+00D7 in a name", "<a\xC3\x97/>"},
        {"U+037E in a name", "<r><a\xCD\xBE/></r>"},
        {"combining mark first in a name", "<\xCC\x81" "a/>"},
        {"combining mark first in an attribute name", "<r \xCC\x81" "a=\"1\"/>"},
        {"one character after the root", "<r/>x"},
        {"cut-off tag after the root", "<r/>\n<a"},
        {"PI target that is no name", "<?1x?><r/>"},
        {"PI without a target", "<? x?><r/>"},
        {"PI target and data not apart", "<r><?pi\x01?></r>"},
        {"end tag before the root", "</r><r/>"},
        {"CDATA before the root", "<![CDATA[x]]><r/>"},
        {"reference before the root", "&amp;<r/>"},
        {"entity name that is no name", "<r>&1x;</r>"},
        {"hexadecimal reference with a capital X", "<r>&#X41;</r>"},
        {"comment ending in three hyphens", "<r><!-- a ---></r>"},
        {"text after the root closes", "<r></r>tail"},
        {"quote in a comment inside a declaration",
         "<!DOCTYPE r [<!ELEMENT r ANY<!--'-->>]><r a='1' a='2'/><!--'>]><!---->"},
        {"quote in a PI inside a declaration", "<!DOCTYPE r [<!ELEMENT r ANY<?p '?>>]><r/><!--'>]><!---->"},
        {"undeclared entity in a default value", "<!DOCTYPE r [<!ATTLIST r a CDATA \"&foo;\">]><r/>"},
        {"less-than in a default value", "<!DOCTYPE r [<!ATTLIST r a CDATA '<'>]><r/>"},
        {"parameter entity inside a declaration", "<!DOCTYPE r [<!ELEMENT r %model;>]><r/>"},
        {"choice and sequence in one group", "<!DOCTYPE r [<!ELEMENT r (a|b,c)>]><r/>"},
        {"mixed content with names but no star", "<!DOCTYPE r [<!ELEMENT r (#PCDATA|a)>]><r/>"},
        {"attribute definitions not apart", "<!DOCTYPE r [<!ATTLIST r a CDATA 'x'b CDATA #IMPLIED>]><r/>"},
        {"fixed attribute without a value", "<!DOCTYPE r [<!ATTLIST r a CDATA #FIXED>]><r/>"},
        {"notation without an identifier", "<!DOCTYPE r [<!NOTATION n>]><r/>"},
        {"public literals not apart", "<!DOCTYPE r [<!NOTATION n PUBLIC 'x''y'>]><r/>"},
    };
    return all;
}

const std::vector<std::string>& pieces() {
    // Fragments for insertion and replacement: delimiters, keywords, whole small declarations and
    // lone bytes. The "\0"s literal uses the std::string suffix so its NUL byte counts; a plain
    // "\0" would build an empty string from a C string.
    static const std::vector<std::string> all = {
        "<", ">", "&", ";", "'", "\"", "=", "/", "?", "!", "-", "[", "]", "%", " ", "\n", "\t", "\r", "x", "1", ":",
        "#", "\xC3\xA9", "\xC3\x97", "\xCD\xBE", "\xCC\x81", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\x01", "\xC3", "\x80",
        "\0"s, "<!--", "-->", "--", "<?xml version='1.0'?>", "<?XML x?>", "<?xml ", "?>", "<![CDATA[", "]]>",
        "&bogus;", "&#0;", "&#x41;", "&#65;", "&lt;", "<!DOCTYPE r>", "<a>", "</a>", "<b/>", " a='1'", " a=\"2\"",
        " xmlns:p='u'", "<?pi x?>", " version='1.0'", " encoding='UTF-8'", " standalone='no'", " standalone='maybe'",
        " SYSTEM 'x'", " PUBLIC '-//x' 'y'", "%pe;", "<r/>", "</r>", "(", ")", "|", ",", "*", "+", "#", "#PCDATA",
        "#FIXED", "#IMPLIED", "EMPTY", "ANY", "CDATA", "NOTATION", "NMTOKEN", "<!ELEMENT x (y|z)*>",
        "<!ATTLIST r a CDATA 'v'>", "<!NOTATION n SYSTEM 'x'>", "<!ENTITY e 'x'>", "<!--'-->", "<?p '?>", " '&bogus;'"};
    return all;
}

}  // namespace

std::string utf16_with_mark(const std::string& text, bool big_endian) {
    // The two-byte mark comes first in the chosen byte order, so even empty text gives two bytes,
    // never an empty result.
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    // Writes one 16-bit unit, high byte first for big endian and low byte first for little endian.
    auto unit = [&](std::uint32_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    };
    // Bytes are read as unsigned so that comparisons against 0x80 and above work where char is
    // signed.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0, n = text.size(); i < n;) {
        // The lead byte sets the sequence length and the mask keeps its payload bits; for three
        // bytes the lead gives 4 bits and each continuation byte 6, so 4 + 6 + 6 = 16 bits.
        std::uint32_t cp = p[i];
        size_t len = 1;
        if (cp >= 0xF0 && cp <= 0xF4) len = 4, cp &= 0x07;
        else if (cp >= 0xE0) len = 3, cp &= 0x0F;
        else if (cp >= 0xC2 && cp < 0xE0) len = 2, cp &= 0x1F;
        else if (cp >= 0x80) return "";
        // A sequence cut off by the end of the text gives an empty result.
        if (n - i < len) return "";
        for (size_t k = 1; k < len; ++k) {
            // Each following byte must have 10 as its top two bits; its low six bits are shifted
            // into the code point.
            if ((p[i + k] & 0xC0) != 0x80) return "";
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, values past 0x10FFFF and surrogate values.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return "";
        // Worked: 0x10000 becomes 0xD800 then 0xDC00, and 0x10FFFF becomes 0xDBFF then 0xDFFF.
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}

std::vector<CorpusDocument> corpus_seeds() {
    std::vector<CorpusDocument> out;
    // The "seed: " prefix lets a report tell seeds from spoiled and mutated documents.
    for (const Seed& s : seeds()) out.push_back({std::string("seed: ") + s.name, in_form(s.text, s.form)});
    return out;
}

std::vector<CorpusDocument> corpus_spoiled() {
    std::vector<CorpusDocument> out;
    // Spoiled bytes go out with no conversion.
    for (const auto& [name, bytes] : spoiled()) out.push_back({std::string("spoiled: ") + name, bytes});
    return out;
}

std::vector<CorpusDocument> corpus_mutations(unsigned seed, std::size_t count) {
    std::mt19937 rng(seed);
    // Gives a value below n, or 0 when n is 0.
    auto below = [&rng](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
    const auto& all_seeds = seeds();
    const auto& all_pieces = pieces();
    std::vector<CorpusDocument> out;
    out.reserve(count);
    // Runs until count documents are kept, since mutations dropped at conversion do not count.
    while (out.size() < count) {
        const Seed& s = all_seeds[below(all_seeds.size())];
        std::string text = s.text;
        // Starts with the seed's name and gains one entry per edit, such as "minimal; insert@2;
        // delete@0+1", enough to replay the mutation.
        std::string how = s.name;
        const size_t roll = below(10);
        // roll is 0 to 9: 0 to 5 give one round, 6 to 8 two and 9 three, so six draws in ten make
        // a single edit.
        const size_t rounds = roll < 6 ? 1 : roll < 9 ? 2 : 3;
        for (size_t r = 0; r < rounds; ++r) {
            // A few tries for a kind of change the text has room for.
            for (int attempt = 0; attempt < 8; ++attempt) {
                const size_t kind = below(4);
                // at may equal text.size(), meaning the end; insert accepts that, while the other
                // kinds try again.
                const size_t at = below(text.size() + 1);
                if (kind == 0) {  // insert a piece
                    const std::string& piece = all_pieces[below(all_pieces.size())];
                    text.insert(at, piece);
                    how += "; insert@" + std::to_string(at);
                } else if (kind == 1) {  // delete a few bytes
                    // Worked: for 10 bytes, at 8 and a draw of 3, n = min(4, 2) = 2; at 10 gives n
                    // = 0 and another try.
                    const size_t n = std::min<size_t>(1 + below(4), text.size() - std::min(at, text.size()));
                    // continue draws another kind and offset; after eight failed tries the round
                    // leaves the text unchanged.
                    if (n == 0) continue;
                    text.erase(at, n);
                    how += "; delete@" + std::to_string(at) + "+" + std::to_string(n);
                } else if (kind == 2) {  // replace a byte by a piece
                    if (at >= text.size()) continue;
                    const std::string& piece = all_pieces[below(all_pieces.size())];
                    text.replace(at, 1, piece);
                    how += "; replace@" + std::to_string(at);
                } else {  // copy a slice elsewhere
                    if (at >= text.size()) continue;
                    // Copies up to 24 bytes from at to an offset drawn over the text before
                    // insertion; substr builds the slice before insert runs.
                    const size_t n = std::min<size_t>(1 + below(24), text.size() - at);
                    const size_t to = below(text.size() + 1);
                    text.insert(to, text.substr(at, n));
                    how += "; copy@" + std::to_string(at) + "+" + std::to_string(n) + "->" + std::to_string(to);
                }
                // One successful edit ends the round's tries.
                break;
            }
        }
        // Edits work on the stored text, so a UTF-16 seed is converted only after mutation.
        std::string bytes = in_form(text, s.form);
        if (bytes.empty() && !text.empty()) continue;  // no UTF-8 left to carry into UTF-16
        out.push_back({"mutation of " + how, std::move(bytes)});
    }
    return out;
}

}  // namespace zolto::log::commands::parser::xmltools::testing
