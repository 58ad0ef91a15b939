/*
 * Tests the XML loader end to end: documents in many encodings load to the same UTF-8 tree,
 * malformed documents are refused with the reason a conforming reader gives, internal-subset
 * declarations are read and the DOCTYPE node ends where the grammar ends it, and file size,
 * per-load memory and the shared parse-memory bound are enforced. Each test builds its documents
 * as strings, loads them with load_string or load_file, and either walks the tree through root(),
 * children(), text() and attribute(), or catches ParseError or ValueError and checks the message.
 * Later groups cover text extraction in full and lean loads, namespace-resolved tags, Path
 * selection, strict number parsing and the byte scan for illegal characters. Two tests change
 * settings::MAX_PARSE_MEMORY, which is process-wide, and set it back before they end.
 */
#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <boost/asio/io_context.hpp>

#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::parser::xmltools {

using namespace viewcore;
namespace {

using namespace std::string_literals;

// Path steps match by URI, not by prefix, so this map's "x" selects elements the document writes
// as "x:", "y:" or "any:" as long as that prefix is bound to urn:report.
const PrefixMap kNs = {{"x", "urn:report"}};

// ASCII text in UTF-16 with its byte-order mark.
std::string utf16(std::string_view ascii, bool big_endian = false) {
    // The mark comes first: FF FE for little-endian, FE FF for big-endian.
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    // Each input byte becomes one 16-bit unit whose value is that byte, with a zero high byte: 'a'
    // gives "a\0" little-endian and "\0a" big-endian. That unit is the right character only for
    // ASCII, so callers pass ASCII only.
    for (char c : ascii) {
        out += big_endian ? '\0' : c;
        out += big_endian ? c : '\0';
    }
    return out;
}

std::vector<std::string> tags(const std::vector<Element>& found) {
    std::vector<std::string> out;
    // Each element becomes "tag=text", with "-" for no text (for example "{urn:report}name=s1"),
    // so a whole result list can be compared in one EXPECT_EQ and its order shows in a failure
    // message.
    for (const auto& e : found) out.push_back(e.tag() + "=" + e.text().value_or("-"));
    return out;
}

// A document whose internal subset is `subset`.
std::string with_subset(std::string_view subset, std::string_view root = "<a/>") {
    // with_subset("<!ELEMENT a>") gives "<!DOCTYPE a [<!ELEMENT a>]><a/>". Only the subset changes
    // from case to case, so a refusal can only come from the declaration under test.
    return "<!DOCTYPE a [" + std::string(subset) + "]>" + std::string(root);
}

// ---------------------------------------------------------------- loading

TEST(XmlLoad, AcceptsOneDocumentInEveryEncodingTheConverterKnows) {
    // Every case must load with root tag "a", and its root text must be the expected UTF-8
    // whatever the source encoding: ISO-8859-1 byte E9 and the UTF-16LE unit E9 00 both become C3
    // A9, and the UTF-32LE unit AC 20 00 00 (U+20AC) becomes E2 82 AC.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;  // of the root element
    } cases[] = {
        {"plain", "<a>t</a>", "t"},
        {"declaration, comments and PIs around the root",
         "<?xml version=\"1.0\"?>\n<!-- c --><?pi x?>\n<a>t</a>\n<!-- after -->\n", "t"},
        {"UTF-8 mark", "\xEF\xBB\xBF<a>\xC3\xA9</a>", "\xC3\xA9"},
        {"UTF-16LE with its mark", "\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0"s, "\xC3\xA9"},
        {"declared ISO-8859-1", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", "\xC3\xA9"},
        {"declared ISO-8859-15", "<?xml version='1.0' encoding='ISO-8859-15'?><a>\xA4\xE9</a>", "\xE2\x82\xAC\xC3\xA9"},
        {"declared windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\x80\x96</a>",
         "\xE2\x82\xAC\xE2\x80\x93"},
        {"declared UTF-8 in capitals", "<?xml version='1.0' encoding='UTF-8'?><a>\xC3\xA9</a>", "\xC3\xA9"},
        {"UTF-16BE without a mark", "\0<\0a\0>\0\xE9\0<\0/\0a\0>"s, "\xC3\xA9"},
        {"UTF-32LE with its mark", "\xFF\xFE\0\0<\0\0\0a\0\0\0>\0\0\0\xAC\x20\0\0<\0\0\0/\0\0\0a\0\0\0>\0\0\0"s,
         "\xE2\x82\xAC"},
        {"plain DOCTYPE", "<!DOCTYPE a><a>t</a>", "t"},
        {"predefined entities", "<a>&lt;&amp;&#233;</a>", "<&\xC3\xA9"},
        {"every allowed reference", "<a>&gt;&apos;&quot;&#x9;&#10;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;]]</a>",
         ">'\"\t\n\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF]]"},
        {"markup characters where they are plain",
         "<!-- & < ]]> --><?pi & <?><a x='>' y=\"'&amp;\" z='\"'><![CDATA[& &foo; ]]]]><![CDATA[>]]></a>", "& &foo; ]]>"},
        {"quoted markup in the document type", "<!DOCTYPE a SYSTEM \"a>b[\" [<!-- ' --><?pi don't?><!ATTLIST a x CDATA '>'>]><a x='&amp;'>t</a>", "t"},
        {"public identifier and a parameter-entity reference",
         "<!DOCTYPE a PUBLIC '-//Org//DTD A//EN' \"a.dtd\" [ %pe; <!ELEMENT a ANY> ]><a>t</a>", "t"},
        {"stylesheet PI naming an encoding first", "<?xml-stylesheet href='s.xsl' encoding=\"UTF-16\"?>\n<a>t</a>",
         "t"},
        {"UTF-16 declared under its mark", utf16("<?xml version='1.0' encoding='UTF-16'?><a>t</a>"), "t"},
        {"UTF-16BE declared under its mark", utf16("<?xml version=\"1.0\" encoding=\"utf-16be\"?><a>t</a>", true),
         "t"},
        {"UTF-8 declared under its mark", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8' standalone='no' ?><a>t</a>",
         "t"},
        {"names past ASCII", "<a \xC3\xA9\xE4\xB8\xAD='1' \xC3\xB1\xC2\xB7\xCC\x81='2'>t<\xC3\xA9:x/></a>", "t"},
        {"one attribute name the end of another", "<a xname='1' name='2' me='3'>t</a>", "t"},
    };
    // If a case is refused, load_string throws and the exception fails the test. The trace then
    // names the case that threw.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = load_string(c.bytes);
        EXPECT_EQ(doc->root().tag(), "a");
        // text() returns an optional, so a root with no character data would fail here as well as
        // a root with different text.
        EXPECT_EQ(doc->root().text(), c.text);
    }
}

TEST(XmlLoad, RefusesWhatAConformingReaderRefuses) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"mismatched tag", "<a><b></a>", "mismatched tag"},
        {"unclosed root", "<a><b/>", "mismatched tag"},
        {"invalid UTF-8", "<a>\xC3\x28</a>", "not well-formed (invalid token)"},
        {"overlong UTF-8", "<a>\xC0\xAF</a>", "not well-formed (invalid token)"},
        {"UTF-8 surrogate", "<a>\xED\xA0\x80</a>", "not well-formed (invalid token)"},
        {"undeclared Latin-1 byte", "<a>\xE9</a>", "not well-formed (invalid token)"},
        {"NUL byte", "<a>x\0y</a>"s, "not well-formed (invalid token)"},
        {"control character", "<a>\x01</a>", "not well-formed (invalid token)"},
        {"two document elements", "<a/><b/>", "junk after document element"},
        {"text after the root", "<a/>junk", "junk after document element"},
        {"CDATA after the root", "<a/><![CDATA[x]]>", "junk after document element"},
        {"text before the root", "junk<a/>", "syntax error"},
        {"empty", "", "no element found"},
        {"white space only", " \n ", "no element found"},
        {"entity declarations", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "entity declarations are not allowed"},
        {"undefined entity", "<a>x&foo;y</a>", "undefined entity"},
        {"undefined entity in an attribute", "<a x='&nbsp;'/>", "undefined entity"},
        {"reference to NUL", "<a>x&#0;y</a>", "reference to invalid character number"},
        {"reference to a control character", "<a>&#x1F;</a>", "reference to invalid character number"},
        {"reference to a surrogate", "<a>&#xD800;</a>", "reference to invalid character number"},
        {"reference to U+FFFE", "<a x='&#65534;'/>", "reference to invalid character number"},
        {"reference past U+10FFFF", "<a>&#x110000;</a>", "reference to invalid character number"},
        {"huge reference", "<a>&#99999999999999999999;</a>", "reference to invalid character number"},
        {"reference without digits", "<a>&#x;</a>", "not well-formed (invalid token)"},
        {"reference without its semicolon", "<a>&amp</a>", "not well-formed (invalid token)"},
        {"bare ampersand", "<a>fish & chips</a>", "not well-formed (invalid token)"},
        {"bare ampersand in an attribute", "<a x='fish & chips'/>", "not well-formed (invalid token)"},
        {"less-than in an attribute", "<a x='1 < 2'/>", "not well-formed (invalid token)"},
        {"repeated attribute", "<a x='1' y='2' x='3'/>", "duplicate attribute"},
        {"repeated namespace declaration", "<a xmlns:p='u' xmlns:p='v'/>", "duplicate attribute"},
        {"attributes not apart", "<a x='1'y='2'/>", "not well-formed"},
        {"attribute without a value", "<a x/>", "not well-formed"},
        {"unquoted attribute", "<a x=1/>", "not well-formed"},
        {"end of CDATA in text", "<a>x]]>y</a>", "not well-formed (invalid token)"},
        {"double hyphen in a comment", "<a><!-- a -- b --></a>", "not well-formed (invalid token)"},
        {"unknown declaration", "<!ELEMENT a ANY><a/>", "not well-formed (invalid token)"},
        {"unknown encoding", "<?xml version='1.0' encoding='x-no-such-thing'?><a/>", "unknown encoding"},
        {"byte outside the declared encoding", "<?xml version='1.0' encoding='US-ASCII'?><a>\xE9</a>",
         "not well-formed (invalid token)"},
        {"broken UTF-16", "\xFF\xFE<\0a\0>\0\x00\xD8<\0/\0a\0>\0"s, "not well-formed (invalid token)"},
        {"declaration after blanks", " <?xml version='1.0'?><a/>", "XML or text declaration not at start of entity"},
        {"declaration after a comment", "<!--c--><?xml version='1.0'?><a/>",
         "XML or text declaration not at start of entity"},
        {"declaration after a DOCTYPE", "<!DOCTYPE a><?xml version='1.0'?><a/>",
         "XML or text declaration not at start of entity"},
        {"declaration twice", "<?xml version='1.0'?><?xml version='1.0'?><a/>",
         "XML or text declaration not at start of entity"},
        {"declaration inside the root", "<a><?xml version='1.0'?></a>", "XML or text declaration not at start of entity"},
        {"declaration without version", "<?xml encoding='UTF-8'?><a/>", "XML declaration not well-formed"},
        {"declaration with a bad standalone", "<?xml version='1.0' standalone='maybe'?><a/>",
         "XML declaration not well-formed"},
        {"declaration with an unknown pseudo-attribute", "<?xml version='1.0' flavour='mild'?><a/>",
         "XML declaration not well-formed"},
        {"declaration out of order", "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>",
         "XML declaration not well-formed"},
        {"declaration without a space", "<?xml version='1.0'encoding='UTF-8'?><a/>", "XML declaration not well-formed"},
        {"declaration of another version", "<?xml version='2.0'?><a/>", "XML declaration not well-formed"},
        {"UTF-16 mark, UTF-8 declared", utf16("<?xml version='1.0' encoding='UTF-8'?><a/>"),
         "encoding specified in XML declaration is incorrect"},
        {"UTF-16BE mark, UTF-16LE declared", utf16("<?xml version='1.0' encoding='UTF-16LE'?><a/>", true),
         "encoding specified in XML declaration is incorrect"},
        {"UTF-8 mark, ISO-8859-1 declared", "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
         "encoding specified in XML declaration is incorrect"},
        {"UTF-16 declared in single bytes", "<?xml version='1.0' encoding='UTF-16'?><a/>",
         "encoding specified in XML declaration is incorrect"},
        {"XML PI in capitals", "<a><?XML x?></a>", "not well-formed (invalid token)"},
        {"PI target that is no name", "<?1x?><a/>", "not well-formed (invalid token)"},
        {"DOCTYPE after the root", "<a/><!DOCTYPE a>", "junk after document element"},
        {"DOCTYPE twice", "<!DOCTYPE a><!DOCTYPE a><a/>", "not well-formed (invalid token)"},
        {"DOCTYPE without a name", "<!DOCTYPE><a/>", "not well-formed (invalid token)"},
        {"DOCTYPE whose subset never closes", "<!DOCTYPE a [ <a>&bogus;</a>", "not well-formed (invalid token)"},
        {"junk in the internal subset", "<!DOCTYPE a [ junk ]><a/>", "not well-formed (invalid token)"},
        {"literal U+FFFE", "<a>\xEF\xBF\xBE</a>", "not well-formed (invalid token)"},
        {"literal U+FFFF", "<a x='\xEF\xBF\xBF'/>", "not well-formed (invalid token)"},
        {"U+00D7 in a name", "<a\xC3\x97/>", "not well-formed (invalid token)"},
        {"U+037E in an attribute name", "<a b\xCD\xBE='1'/>", "not well-formed (invalid token)"},
        {"combining mark first in a name", "<\xCC\x81" "a/>", "not well-formed (invalid token)"},
        {"one character after the root", "<a/>x", "junk after document element"},
        {"cut-off tag after the root", "<a/>\n<b", "junk after document element"},
        {"end tag before the root", "</a><a/>", "syntax error"},
        {"repeated first attribute", "<a name='1' x='2' name='3'/>", "duplicate attribute"},
        // A quote in a comment or PI inside a declaration opened no literal
        // that hid the faults after it (the comment after the root closes
        // it and the DOCTYPE, as the scan once read them).
        {"comment holding a quote inside a declaration",
         "<!DOCTYPE testsuite [<!ELEMENT testsuite ANY<!--'-->>]>\n<testsuite><testcase name=\"first\" "
         "name=\"second\" message=\"m&#0;hidden\">&undefined;</testcase></testsuite><!--'>]><!---->",
         "syntax error"},
        {"PI holding a quote inside a declaration",
         "<!DOCTYPE testsuite [<!ELEMENT testsuite ANY<?p '?>>]>\n<testsuite><testcase name=\"first\" "
         "name=\"second\" message=\"m&#0;hidden\">&undefined;</testcase></testsuite><!--'>]><!---->",
         "syntax error"},
        // Element declarations.
        {"element declaration without a blank before its model", with_subset("<!ELEMENT a(b)>"), "syntax error"},
        {"element declaration without a blank after its keyword", with_subset("<!ELEMENTa ANY>"), "syntax error"},
        {"element declaration without a content model", with_subset("<!ELEMENT a>"), "syntax error"},
        {"element declaration with an unknown content keyword", with_subset("<!ELEMENT a ANYTHING>"),
         "syntax error"},
        {"element declaration with two content models", with_subset("<!ELEMENT a EMPTY ANY>"), "syntax error"},
        {"element name that is no name", with_subset("<!ELEMENT 1a ANY>"), "not well-formed (invalid token)"},
        {"empty content group", with_subset("<!ELEMENT a ()>"), "not well-formed (invalid token)"},
        {"choice and sequence in one group", with_subset("<!ELEMENT a (b|c,d)>"), "syntax error"},
        {"particles without a connector", with_subset("<!ELEMENT a (b c)>"), "syntax error"},
        {"connector without a particle", with_subset("<!ELEMENT a (b,)>"), "not well-formed (invalid token)"},
        {"group closed twice", with_subset("<!ELEMENT a (b|c))>"), "syntax error"},
        {"two occurrence marks", with_subset("<!ELEMENT a (b?+)>"), "syntax error"},
        {"occurrence mark after a blank", with_subset("<!ELEMENT a (b *)>"), "syntax error"},
        {"mixed content with names but no star", with_subset("<!ELEMENT a (#PCDATA|b)>"), "syntax error"},
        {"mixed content nested", with_subset("<!ELEMENT a ((#PCDATA))>"), "not well-formed (invalid token)"},
        {"mixed content not first", with_subset("<!ELEMENT a (b|#PCDATA)*>"), "not well-formed (invalid token)"},
        {"misspelt PCDATA", with_subset("<!ELEMENT a (#CDATA)>"), "syntax error"},
        {"group left open", with_subset("<!ELEMENT a ((b,c)>"), "syntax error"},
        {"parameter entity inside an element declaration", with_subset("<!ELEMENT a %model;>"),
         "illegal parameter entity reference"},
        // Attribute-list declarations.
        {"default value naming an undeclared entity", with_subset("<!ATTLIST a b CDATA \"&foo;\">"),
         "undefined entity"},
        {"less-than in a default value", with_subset("<!ATTLIST a b CDATA '1 < 2'>"),
         "not well-formed (invalid token)"},
        {"bare ampersand in a default value", with_subset("<!ATTLIST a b CDATA 'fish & chips'>"),
         "not well-formed (invalid token)"},
        {"default value referring to NUL", with_subset("<!ATTLIST a b CDATA 'm&#0;'>"),
         "reference to invalid character number"},
        {"default value unquoted", with_subset("<!ATTLIST a b CDATA x>"), "syntax error"},
        {"attribute type without a blank before its default", with_subset("<!ATTLIST a b CDATA\"x\">"),
         "syntax error"},
        {"definitions not apart", with_subset("<!ATTLIST a b CDATA 'x'c CDATA #IMPLIED>"), "syntax error"},
        {"unknown attribute type", with_subset("<!ATTLIST a b STRING #IMPLIED>"), "syntax error"},
        {"attribute type in small letters", with_subset("<!ATTLIST a b cdata #IMPLIED>"), "syntax error"},
        {"attribute without a default", with_subset("<!ATTLIST a b CDATA>"), "syntax error"},
        {"fixed attribute without a value", with_subset("<!ATTLIST a b CDATA #FIXED>"), "syntax error"},
        {"unknown default keyword", with_subset("<!ATTLIST a b CDATA #DEFAULT 'x'>"), "syntax error"},
        {"empty enumeration", with_subset("<!ATTLIST a b () 'x'>"), "syntax error"},
        {"enumeration joined by commas", with_subset("<!ATTLIST a b (x,y) 'x'>"), "syntax error"},
        {"enumeration left open", with_subset("<!ATTLIST a b (x|y #IMPLIED>"), "syntax error"},
        {"notation type without a blank", with_subset("<!ATTLIST a b NOTATION(x) #IMPLIED>"), "syntax error"},
        {"notation type naming no name", with_subset("<!ATTLIST a b NOTATION (1x) #IMPLIED>"),
         "not well-formed (invalid token)"},
        {"attribute name that is no name", with_subset("<!ATTLIST a -b CDATA #IMPLIED>"),
         "not well-formed (invalid token)"},
        {"parameter entity inside an attribute-list declaration", with_subset("<!ATTLIST a b CDATA %dflt;>"),
         "illegal parameter entity reference"},
        // Notation declarations.
        {"notation without an identifier", with_subset("<!NOTATION n>"), "syntax error"},
        {"notation with an unknown identifier keyword", with_subset("<!NOTATION n URI 'x'>"), "syntax error"},
        {"system notation without its literal", with_subset("<!NOTATION n SYSTEM>"), "syntax error"},
        {"system literal unquoted", with_subset("<!NOTATION n SYSTEM x>"), "not well-formed (invalid token)"},
        {"system notation with two literals", with_subset("<!NOTATION n SYSTEM 'x' 'y'>"), "syntax error"},
        {"public literals not apart", with_subset("<!NOTATION n PUBLIC 'x''y'>"), "syntax error"},
        {"public literal with a character no public identifier holds", with_subset("<!NOTATION n PUBLIC 'a{b'>"),
         "not well-formed (invalid token)"},
        {"notation name not apart", with_subset("<!NOTATIONn SYSTEM 'x'>"), "syntax error"},
        // Around the declarations.
        {"declaration keyword running on", with_subset("<!ELEMENTS a ANY>"), "syntax error"},
        {"internal subset cut off in a content model", "<!DOCTYPE a [<!ELEMENT a (b|c", "unclosed token"},
    };
    // Each case must throw ParseError. Any other exception type escapes the catch below and fails
    // the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load_string(c.bytes);
            // ADD_FAILURE rather than FAIL, so that one case that loads does not stop the
            // remaining cases from running.
            ADD_FAILURE() << "loaded";
        } catch (const ParseError& e) {
            // Only the first strlen(reason) characters of what() are compared, and the full
            // message is printed on a mismatch.
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.reason).size()), c.reason) << e.what();
        }
    }
}

// Every form the grammar gives element, attribute-list and notation
// declarations is read, and the parser's tree ends the DOCTYPE where the
// grammar does: quotes, ">", "]" and "<!" inside literals, comments and
// processing instructions end nothing.
TEST(XmlLoad, ReadsEveryFormOfTheInternalSubsetsDeclarations) {
    // Every subset here is well-formed. The empty string at the end checks the empty subset "[]".
    const char* subsets[] = {
        // Element declarations.
        "<!ELEMENT a EMPTY>",
        "<!ELEMENT a ANY >",
        "<!ELEMENT a (#PCDATA)>",
        "<!ELEMENT a ( #PCDATA ) >",
        "<!ELEMENT a (#PCDATA)*>",
        "<!ELEMENT a (#PCDATA|b|c)*>",
        "<!ELEMENT a\n\t( #PCDATA | b\n| c )*\n>",
        "<!ELEMENT a (b)>",
        "<!ELEMENT a (b)?>",
        "<!ELEMENT a (b*)>",
        "<!ELEMENT a (b,c)*>",
        "<!ELEMENT a (b|c)+>",
        "<!ELEMENT a (b?,(c|d)*,e+)>",
        "<!ELEMENT a ( ( b | c ) , d ) >",
        "<!ELEMENT a ((b,c)|(d,(e|f)+)|g)>",
        "<!ELEMENT p:a (p:b|x-y.z_\xC3\xA9)>",
        // Attribute-list declarations.
        "<!ATTLIST a>",
        "<!ATTLIST a >",
        "<!ATTLIST a b CDATA #IMPLIED c ID #REQUIRED d IDREF #IMPLIED e IDREFS #IMPLIED>",
        "<!ATTLIST a f ENTITY #IMPLIED g ENTITIES #IMPLIED h NMTOKEN #IMPLIED i NMTOKENS #IMPLIED>",
        "<!ATTLIST a b NOTATION (n) #IMPLIED c NOTATION ( n | m ) 'n'>",
        "<!ATTLIST a b (1|x-y|.z|\xCC\x81) '1' c ( x ) #FIXED \"x\">",
        "<!ATTLIST a b CDATA #FIXED 'v' c CDATA \"it's\" d CDATA 'say \"x\"'>",
        "<!ATTLIST a b CDATA \"&amp; &lt; &#60; &#x3E; > ]]> %pe; -- \" c CDATA ''>",
        "<!ATTLIST a\n  b CDATA 'x]>y'\n  b CDATA 'again'\n>",
        "<!ATTLIST a xmlns:p CDATA #FIXED 'urn:p'>",
        // Notation declarations.
        "<!NOTATION n SYSTEM 'n.bin'>",
        "<!NOTATION n SYSTEM \"a'b<!--c-->d]>\" >",
        "<!NOTATION n PUBLIC '-//Org//NOTATION N//EN'>",
        "<!NOTATION n PUBLIC \"-//x'y\" 'z'>",
        "<!NOTATION n PUBLIC 'p' \"s>\">",
        // Between declarations.
        "<!-- ' \" > ] <!ELEMENT --><?p '?><?q \"<!x ]>?>%pe;\n %other.pe; <!ELEMENT a ANY>",
        "<!ELEMENT a ANY><!--'--><!ATTLIST a x CDATA '1'><?p '?><!NOTATION n SYSTEM '\"'>",
        "",
    };
    for (const char* subset : subsets) {
        SCOPED_TRACE(subset);
        // Each subset is tried twice: with no external identifier, and with a PUBLIC identifier
        // whose system literal is double-quoted. This shows an external ID before "[" does not
        // change where the subset ends.
        for (std::string_view external : {"", " PUBLIC '-//A//EN' \"a.dtd\""}) {
            // Expected DOCTYPE value, e.g. "a PUBLIC '-//A//EN' \"a.dtd\" [<!ELEMENT a EMPTY>]":
            // everything between "<!DOCTYPE " and the closing ">".
            const std::string doctype = "a" + std::string(external) + " [" + subset + "]";
            // The trailing comment holds a lone quote, and the root carries a quoted attribute.
            // The checks below pass only if no quote inside the subset is paired with a quote
            // after it, so the DOCTYPE must end at the subset's own "]>".
            auto doc = load_string("<!DOCTYPE " + doctype + ">\n<a x='1'>t</a><!--'-->");
            EXPECT_EQ(doc->root().attribute("x"), "1");
            EXPECT_EQ(doc->root().text(), "t");
            // The DOCTYPE is the document's first node, since nothing comes before it in the
            // string.
            const pugi::xml_node first = doc->pugi_document().first_child();
            ASSERT_EQ(first.type(), pugi::node_doctype);
            // value() is a const char*, so it is wrapped in std::string to compare text rather
            // than pointers.
            EXPECT_EQ(std::string(first.value()), doctype);
        }
    }
}

TEST(XmlLoad, RefusesARepeatedAttributeAmongMany) {
    std::string many = "<a";
    // Attributes n0 through n199 are all distinct, so the first load must succeed and return the
    // last one.
    for (int i = 0; i < 200; ++i) many += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
    EXPECT_EQ(load_string(many + "/>")->root().attribute("n199"), "199");
    try {
        // The repeat of n17 comes after 182 later attributes, so the duplicate check has to look
        // across the whole list, not just at neighbouring attributes.
        load_string(many + " n17='again'/>");
        FAIL() << "loaded";
    } catch (const ParseError& e) {
        // Position 0 means the message starts with the reason.
        EXPECT_EQ(std::string(e.what()).find("duplicate attribute"), 0u) << e.what();
    }
}

TEST(XmlLoad, ErrorsNameLineAndColumn) {
    try {
        load_string("<a>\n  <b>\n  </c>\n</a>");
        FAIL() << "loaded";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.line(), 3);
        EXPECT_EQ(std::string(e.what()).find("mismatched tag: line 3, column"), 0u) << e.what();
    }
    // In a converted document the place is counted in its UTF-8 text.
    try {
        load_string("<?xml version='1.0' encoding='windows-1252'?>\n<a>\x80\x80\n\x80<b></a>");
        FAIL() << "loaded";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.line(), 3);
        EXPECT_EQ(std::string(e.what()).find("mismatched tag"), 0u) << e.what();
    }
    try {
        load_string("<a>ok</a>\n\n<b/>");
        FAIL() << "loaded";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.line(), 3);
        EXPECT_EQ(e.column(), 0);
    }
}

// Each test gets a fresh temporary directory. write() puts a file into it and returns the file's
// path.
class XmlFile : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& content) {
        return tmp_.write(name, content);
    }
    // Declared before dir_ so that it is built first: members are initialised in declaration
    // order, and dir_ reads tmp_.path().
    tests::support::TempDir tmp_{"xmltools"};
    std::filesystem::path dir_ = tmp_.path();
};

TEST_F(XmlFile, LoadsChecksAndBoundsFiles) {
    auto good = write("good.xml", "<a><b>1</b></a>");
    // The root's first child <b> holds "1".
    EXPECT_EQ((*load_file(good)->root().children().begin()).text(), "1");
    EXPECT_THROW(load_file(dir_ / "missing.xml"), FileNotFoundError);
    // A path that exists but is a directory is refused as a FileError as well.
    EXPECT_THROW(load_file(dir_), FileError);
    // Over the limit: refused before parsing, and not as a parse error.
    auto big = write("big.xml", "<a>" + std::string(100, 'x') + "</a>");
    try {
        load_file(big, 50);
        FAIL() << "loaded";
    } catch (const ParseError&) {
        FAIL() << "size limit reported as a parse error";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos);
    }
    EXPECT_NO_THROW(load_file(big, 107));
    // "<a/>" is 4 bytes, one more than the limit of 3, so load_string applies the size limit too.
    EXPECT_THROW(load_string("<a/>", 3), ValueError);
    // Over the memory limit: many small elements take many times their
    // size; the load stops with a clear reason, and the next one runs with
    // its own budget.
    std::string many = "<r>";
    // 20000 "<e/>" elements make 80007 bytes of text, well under 256 << 10 = 262144. Only the tree
    // built from them exceeds the budget.
    for (int i = 0; i < 20000; ++i) many += "<e/>";
    many += "</r>";
    auto dense = write("dense.xml", many);
    for (bool blank_texts : {true, false}) {
        SCOPED_TRACE(blank_texts);
        try {
            // The budget is refused with the same message whether or not blank texts are kept, and
            // the message gives the limit in bytes.
            load_file(dense, -1, {.blank_texts = blank_texts, .max_memory = 256 << 10});
            FAIL() << "loaded";
        } catch (const ParseError&) {
            FAIL() << "memory limit reported as a parse error";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("XML memory limit of 262144 bytes"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(load_string(many, -1, {.max_memory = 256 << 10}), ValueError);
    // 1000 bytes is less than the file itself, so the load is refused before any tree is built.
    EXPECT_THROW(load_file(dense, -1, {.max_memory = 1000}), ValueError);  // not even the file's bytes
    // With no memory option the same file loads after the refusals above, which shows each load
    // starts from its own budget and the failed loads left nothing charged: all 20000 children are
    // there.
    auto loaded = load_file(dense);
    EXPECT_EQ(std::distance(loaded->root().children().begin(), loaded->root().children().end()), 20000);
    // The shared bound of every parse is a setting.
    const std::int64_t saved = settings::MAX_PARSE_MEMORY;
    // Lowered to 262144 so that the shared bound, not a per-load option, is what refuses the file.
    // EXPECT_THROW does not return early, so the restore below always runs.
    settings::MAX_PARSE_MEMORY = 256 << 10;
    EXPECT_THROW(load_file(dense), ParseMemoryError);
    settings::MAX_PARSE_MEMORY = saved;
    EXPECT_NO_THROW(load_file(dense));
    // "<b>" is opened and "</a>" closes on the second line, so that is the line the error names.
    auto bad = write("bad.xml", "<a>\n<b></a>");
    try {
        load_file(bad);
        FAIL() << "loaded";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.line(), 2);
    }
}

// Loads count against one bound for every parse of the process: a load
// that fits alone is refused, with the reason, while another parse holds
// what it took, and fits again once that parse has ended.
TEST_F(XmlFile, LoadsOfEveryParseShareOneBound) {
    std::string many = "<r>";
    // 50000 elements of 10 bytes each make about 500 KB of text, large enough for the memory a
    // load takes to dominate the measurement.
    for (int i = 0; i < 50000; ++i) many += "<e a='1'/>";
    many += "</r>";
    auto dense = write("dense.xml", many);
    std::int64_t one = 0;
    {
        // While this charge is alive, peak() gives the most the enclosed load took. The load is
        // measured alone, before the bound is lowered.
        ParseCharge probe("probe");
        load_file(dense);
        one = ParseCharge::peak();
    }
    // Checked before the setting changes, so an ASSERT failure here leaves the setting untouched.
    ASSERT_GT(one, static_cast<std::int64_t>(many.size()));
    const std::int64_t saved = settings::MAX_PARSE_MEMORY;
    // The bound is 1.5 loads: one load fits and two do not. For example, if one load takes 4000000
    // bytes the bound is 6000000.
    settings::MAX_PARSE_MEMORY = one * 3 / 2;
    boost::asio::io_context ioc;
    // A parse under way: its load, run under a charge to its reservation
    // as the archive runs a parse, grows that reservation.
    ParseReservation first = tests::support::run(ioc, ParseReservation::make(0, "Parsing first.xml"));
    std::unique_ptr<Document> held;
    {
        ParseCharge charge(first, "Parsing first.xml");
        // The load runs under a charge to first, so what it takes grows first. Keeping the
        // document in held keeps that memory counted.
        held = load_file(dense);
    }
    EXPECT_GE(first.bytes(), one);
    try {
        // first holds at least one load, so the 1.5-load bound leaves at most half a load, and
        // this load must fail with ParseMemoryError. The message names the file and the bound in
        // bytes.
        load_file(dense);
        FAIL() << "loaded";
    } catch (const ParseMemoryError& e) {
        EXPECT_NE(std::string(e.what()).find(dense.string() + " takes more memory than the parse memory bound of " +
                                              std::to_string(one * 3 / 2) + " bytes leaves"),
                  std::string::npos)
            << e.what();
    }
    // The reservation is released by assigning an empty one, and the document is released by
    // resetting held. After that a full load fits again.
    first = ParseReservation();
    held.reset();
    // The document loaded here is a temporary destroyed at the end of the statement, so the shared
    // account is back to zero on the next line.
    EXPECT_NO_THROW(load_file(dense));
    EXPECT_EQ(ParseMemory::shared().used(), 0);
    settings::MAX_PARSE_MEMORY = saved;
}

// ---------------------------------------------------------------- texts

TEST(XmlText, IsTheCharacterDataBeforeTheFirstChildElement) {
    // A lean load (no blank texts) reads the same texts, but blanks before a
    // child element are layout and dropped; blanks that are an element's
    // whole content are its text.
    for (bool blank_texts : {true, false}) {
        // Both load modes are run. The only difference expected is the <layout> element, whose
        // blanks come before a child.
        SCOPED_TRACE(blank_texts ? "blank texts kept" : "lean");
        // The last argument is -1; every other load with that value is unlimited, so no size limit
        // applies here.
        auto doc = load_string(
            "<r>"
            "<blank>   </blank>"
            "<mixed>a<![CDATA[<b>]]>c<!-- gone -->d<child/>tail</mixed>"
            "<lead><child/>tail</lead>"
            "<none/>"
            "<emptycdata><![CDATA[]]></emptycdata>"
            "<lines>one\r\ntwo</lines>"
            "<layout> \n <child/></layout>"
            "</r>",
            -1, LoadOptions{blank_texts});
        // In child order: blanks that are the whole content count as text; CDATA joins the text
        // and the comment is dropped, up to the first child ("a<b>cd"); a child first, an empty
        // element or an empty CDATA gives no text; CRLF becomes "\n"; <layout>'s blanks are kept
        // only when blank texts are kept.
        std::vector<std::optional<std::string>> want = {"   ", "a<b>cd", std::nullopt, std::nullopt, std::nullopt,
                                                        "one\ntwo", blank_texts ? std::optional<std::string>(" \n ") : std::nullopt};
        size_t i = 0;
        for (Element e : doc->root().children()) {
            SCOPED_TRACE(e.tag());
            // Stops before want is indexed out of range. The check after the loop catches there
            // being fewer children than expected.
            ASSERT_LT(i, want.size());
            EXPECT_EQ(e.text(), want[i++]);
        }
        EXPECT_EQ(i, want.size());
        // The root's own text is the blank-free run before <blank>: none here.
        EXPECT_EQ(doc->root().text(), std::nullopt);
    }
}

// Every element's text, depth first ("-" for none).
std::vector<std::string> all_texts(Element e) {
    // Recurses once per level of nesting, which suits the shallow documents it is used on.
    std::vector<std::string> out{e.tag() + "=" + e.text().value_or("-")};
    for (Element c : e.children()) {
        std::vector<std::string> inner = all_texts(c);
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
}

// Only blanks that fill the whole space between two tags are layout to a
// lean load: blanks beside a comment, a processing instruction or a CDATA
// section are character data, and the lean load reads every text as the
// full load does.
TEST(XmlText, ALeanLoadKeepsBlanksBesideCommentsPisAndCdata) {
    // text is the full load's text for <m>. Each case also requires the lean load to produce every
    // element's text exactly as the full load does.
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> text;  // of the document element
    } cases[] = {
        {"comment between a blank and text", "<m> <!-- c -->a</m>", " a"},
        {"CDATA between blanks", "<m> <![CDATA[ ]]> </m>", "   "},
        {"comment between blanks", "<m> <!-- c --> </m>", "  "},
        {"comment after a blank, at the end", "<m> <!-- c --></m>", " "},
        {"comment at the start, a blank after", "<m><!-- c --> </m>", " "},
        {"comment at the start, text after", "<m><!-- c --> a</m>", " a"},
        {"PI between blanks", "<m>\t<?pi x?>\n</m>", "\t\n"},
        {"PI after text", "<m>a <?pi?> </m>", "a  "},
        {"CDATA at the start", "<m> <![CDATA[x]]></m>", " x"},
        {"CDATA at the end", "<m><![CDATA[x]]> </m>", "x "},
        {"two comments", "<m> <!--a--> <!--b--> </m>", "   "},
        {"markup characters in the comment", "<m> <!-- <x> ]]> --> </m>", "  "},
        {"line ends beside a comment", "<m>\r\n<!-- c -->\r\n</m>", "\n\n"},
        {"a lone carriage return", "<m>\r<!-- c -->a \r</m>", "\na \n"},
        {"a reference beside a comment", "<m>&#32;<!-- c --></m>", " "},
        {"comment before a child element", "<m> <!-- c --><x/></m>", " "},
        {"blanks, comment, blanks before a child", "<m>\n <!-- c -->\n <x>y</x></m>", "\n \n "},
        {"nested elements", "<m><x> <!-- c -->a</x><y><![CDATA[ ]]> </y><z> <?p?><w/></z></m>", std::nullopt},
        {"after a child element", "<m><x/> <!-- c --> <y/></m>", std::nullopt},
        {"blanks only (neighbour)", "<m>  </m>", "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto full = load_string(c.xml);
        auto lean = load_string(c.xml, -1, LoadOptions{.blank_texts = false});
        EXPECT_EQ(full->root().text(), c.text);
        EXPECT_EQ(all_texts(lean->root()), all_texts(full->root()));
    }
    // Layout elsewhere in such a document is still dropped.
    auto doc = load_string("<r>\n <m> <!-- c -->a</m>\n <n/>\n</r>", -1, LoadOptions{.blank_texts = false});
    EXPECT_EQ(all_texts(doc->root()), (std::vector<std::string>{"r=-", "m= a", "n=-"}));
    // A fault after kept blanks is placed where the full load places it.
    for (bool blank_texts : {true, false}) {
        SCOPED_TRACE(blank_texts);
        try {
            load_string("<a> <!-- c --> <b>\n <!-- d --> </c></a>", -1, LoadOptions{.blank_texts = blank_texts});
            ADD_FAILURE() << "loaded";
        } catch (const ParseError& e) {
            // The second line is " <!-- d --> </c>", and counting from 0 the "c" of "</c>" is at
            // column 14. The kept blanks must not shift the place the error names.
            EXPECT_EQ(std::string(e.what()), "mismatched tag: line 2, column 14");
        }
    }
}

TEST(XmlText, AttributesHaveDefaultingAndFailingLookups) {
    // Attributes are looked up by the name as written: "x:n" is found, "n" is not, even though
    // xmlns:x is declared.
    auto doc = load_string("<a begin='10' size=\"\" x:n='p' xmlns:x='urn:o'/>");
    Element a = doc->root();
    EXPECT_EQ(a.attribute("begin"), "10");
    // An empty value is present, and it is returned as "" rather than as no value.
    EXPECT_EQ(a.attribute("size"), "");
    EXPECT_EQ(a.attribute("n"), std::nullopt);
    EXPECT_EQ(a.attribute("x:n"), "p");
    EXPECT_EQ(a.attribute_or("line", "0"), "0");
    // attribute_at throws KeyError where attribute returns no value and attribute_or returns the
    // default.
    EXPECT_THROW(a.attribute_at("line"), KeyError);
}

// ---------------------------------------------------------------- namespaces

TEST(XmlNamespaces, TagsAreResolvedToUriAndLocalName) {
    auto doc = load_string(
        "<root xmlns='urn:report' xmlns:o='urn:other'>"
        "<plain/>"
        "<o:pref/>"
        "<inner xmlns='urn:inner'><deep/></inner>"
        "<off xmlns=''><bare/></off>"
        "<u:unbound/>"
        "<xml:lang/>"
        "<p:re xmlns:p='urn:report'/>"
        "</root>");
    // Tags are in "{uri}local" form when a namespace applies, here through the default namespace.
    EXPECT_EQ(doc->root().tag(), "{urn:report}root");
    std::vector<std::string> got;
    for (Element e : doc->root().children()) {
        got.push_back(e.tag());
        for (Element c : e.children()) got.push_back(c.tag());
    }
    // xmlns='' takes away the default namespace, so "off" and "bare" are plain names. An unbound
    // prefix is kept as written ("u:unbound"). The xml prefix needs no declaration. A prefix is
    // only a way to reach a URI, so "p:re" resolves under urn:report.
    EXPECT_EQ(got, (std::vector<std::string>{"{urn:report}plain", "{urn:other}pref", "{urn:inner}inner",
                                             "{urn:inner}deep", "off", "bare", "u:unbound",
                                             "{http://www.w3.org/XML/1998/namespace}lang", "{urn:report}re"}));
    // The second child, <o:pref>.
    Element pref = *std::next(doc->root().children().begin());
    EXPECT_EQ(pref.local_name(), "pref");
    EXPECT_EQ(pref.namespace_uri(), "urn:other");
    // is() needs both the URI and the local name to match, as the two false cases show.
    EXPECT_TRUE(pref.is("urn:other", "pref"));
    EXPECT_FALSE(pref.is("urn:report", "pref"));
    EXPECT_FALSE(pref.is("urn:other", "ref"));
}

// Every element's tag, in document order.
void all_tags(Element e, std::vector<std::string>& out) {
    out.push_back(e.tag());
    for (Element c : e.children()) all_tags(c, out);
}

TEST(XmlNamespaces, DeclarationsHoldOverTheirElementAndItsDescendantsOnly) {
    struct Case {
        const char* name;
        const char* xml;
        std::vector<std::string> tags;
    };
    // Each case gives every element's tag in document order, which shows where each declaration
    // starts and stops applying.
    const Case cases[] = {
        {"a redeclared prefix shadows, then the outer binding is back",
         "<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'><p:c/></p:b><p:d/></p:a>",
         {"{urn:1}a", "{urn:2}b", "{urn:2}c", "{urn:1}d"}},
        {"a prefix declared in a sibling is unbound after it",
         "<a><q:b xmlns:q='urn:q'><q:c/></q:b><q:d/></a>", {"a", "{urn:q}b", "{urn:q}c", "q:d"}},
        {"a declaration of one prefix keeps the default in force",
         "<a xmlns='urn:d'><b xmlns:p='urn:p'><c/><p:e/></b><f/></a>",
         {"{urn:d}a", "{urn:d}b", "{urn:d}c", "{urn:p}e", "{urn:d}f"}},
        {"declarations after many other attributes",
         "<a k1='1' k2='2' k3='3' xmlns:p='urn:p'><p:b/></a>", {"a", "{urn:p}b"}},
        {"'xmlns' only in text declares nothing", "<p:a>xmlns:p='urn:p'<p:b/></p:a>", {"p:a", "p:b"}},
        {"an attribute named like a declaration is none", "<a xmlnsx='urn:no'><b/></a>", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = load_string(c.xml);
        std::vector<std::string> got;
        all_tags(doc->root(), got);
        EXPECT_EQ(got, c.tags);
    }
    // A parent reached from a child sees what is in force over it.
    auto doc = load_string("<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'><p:c/></p:b></p:a>");
    // b is <p:b>, which rebinds p, and c is its child <p:c>.
    Element b = *doc->root().children().begin();
    Element c = *b.children().begin();
    // Tags seen through parent() resolve with the bindings in force at that element, not the
    // child's.
    EXPECT_EQ(c.parent().tag(), "{urn:2}b");
    EXPECT_EQ(b.parent().tag(), "{urn:1}a");
    EXPECT_EQ(c.parent().parent(), doc->root());
    EXPECT_EQ(c.parent().parent().tag(), "{urn:1}a");
    // The root's parent is a null Element, which tests false.
    EXPECT_FALSE(doc->root().parent());
    // Bound without recursion, however deep the elements nest.
    constexpr int depth = 200000;
    // Odd-numbered levels rebind p to urn:2 and even-numbered levels inherit the binding. At
    // 200000 levels, code that recursed once per level would likely run out of stack.
    std::string deep = "<p:e xmlns:p='urn:1'>";
    for (int i = 1; i < depth; ++i) deep += i % 2 ? "<p:e xmlns:p='urn:2'>" : "<p:e>";
    for (int i = 0; i < depth; ++i) deep += "</p:e>";
    auto nested = load_string(deep);
    Element e = nested->root();
    // 199999 steps reach the deepest element, number 199999. It is odd, so it declares urn:2
    // itself.
    for (int i = 1; i < depth; ++i) e = *e.children().begin();
    EXPECT_EQ(e.tag(), "{urn:2}e");
}

// Binding names to namespaces reads each attribute a bounded number of
// times, however many attributes the ancestors of many elements carry (a
// suite with thousands of attributes and as many prefixed children took
// time in the square of its size).
TEST(XmlNamespaces, BindingReadsEachAttributeABoundedNumberOfTimes) {
    constexpr int n = 3000;
    std::string attributes, children;
    // The root carries 3000 attributes and has 3000 prefixed children, so rereading the ancestors'
    // attributes for every child would cost about 9000000 reads.
    for (int i = 0; i < n; ++i) {
        attributes += " a" + std::to_string(i) + "='v'";
        children += "<p:case/>";
    }
    // The third case puts 3000 blanks of text before two unprefixed children, so the default
    // namespace is resolved after a long run of text.
    const struct {
        const char* name;
        std::string xml;
    } cases[] = {
        {"attributes on the root", "<p:suite" + attributes + " xmlns:p='urn:p'>" + children + "</p:suite>"},
        {"attributes one level up", "<p:suites" + attributes + " xmlns:p='urn:p'><p:suite>" + children +
                                        "</p:suite></p:suites>"},
        {"default namespace", "<suite" + attributes + " xmlns='urn:p'>" + std::string(n, ' ') + "<case/><case/></suite>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // namespace_attribute_reads() is a cumulative counter, so the cost of one load is the
        // difference between its value before and after.
        const std::uint64_t before = detail::namespace_attribute_reads();
        auto doc = load_string(c.xml);
        std::vector<std::string> got;
        all_tags(doc->root(), got);
        for (Element e : doc->root().children()) EXPECT_EQ(e.namespace_uri(), "urn:p");
        // At most 4 × (3000 + 2) = 12008 reads: linear in the number of attributes, however many
        // children share them.
        EXPECT_LE(detail::namespace_attribute_reads() - before, 4u * (n + 2)) << "elements: " << got.size();
    }
}

TEST(XmlPath, SelectsChildStepsInDocumentOrder) {
    auto doc = load_string(
        "<any:root xmlns:any='urn:whatever' xmlns:x='urn:report'>"
        "<x:suite><x:info><x:name>s1</x:name><x:name>s1b</x:name></x:info>"
        "<x:info><x:name>s1c</x:name></x:info></x:suite>"
        "<x:other><x:info><x:name>no</x:name></x:info></x:other>"
        "<x:suite><x:deeper><x:info><x:name>no</x:name></x:info></x:deeper>"
        "<x:info><name>nons</name><x:name xmlns:x='urn:elsewhere'>no</x:name><y:name xmlns:y='urn:report'>s2</y:name>"
        "</x:info></x:suite>"
        "</any:root>");
    Path names("./x:suite/x:info/x:name", kNs);
    // The x:name inside <x:info> under <x:other> is excluded by the first step. The x:name that
    // rebinds x to urn:elsewhere is excluded by its URI. The y:name bound to urn:report matches.
    // Results come in document order.
    EXPECT_EQ(tags(names.find_all(*doc)),
              (std::vector<std::string>{"{urn:report}name=s1", "{urn:report}name=s1b", "{urn:report}name=s1c",
                                        "{urn:report}name=s2"}));
    // find() returns the first match in document order.
    EXPECT_EQ(names.find(*doc).text(), "s1");
    // An unprefixed step with no default namespace in the map matches only names in no namespace:
    // "nons".
    EXPECT_EQ(tags(Path("x:suite/x:info/name", kNs).find_all(*doc)), (std::vector<std::string>{"name=nons"}));
    // A step may give the URI in braces directly. An empty map then needs no prefixes.
    EXPECT_EQ(Path("./{urn:report}suite/{urn:report}info", {}).find_all(*doc).size(), 3u);
    // With no match, find() returns a null Element and find_all() an empty vector.
    EXPECT_EQ(Path("./x:nothing", kNs).find(*doc), Element());
    EXPECT_TRUE(Path("./x:nothing", kNs).find_all(*doc).empty());
    // "." selects the document element itself.
    EXPECT_EQ(Path(".", kNs).find(*doc), doc->root());
    // A default namespace in the map applies to unprefixed steps.
    EXPECT_EQ(Path("suite/info", {{"", "urn:report"}}).find_all(*doc).size(), 3u);
    // A null start finds nothing.
    EXPECT_TRUE(names.find_all(Element()).empty());
}

TEST(XmlPath, RefusesWhatItCannotSelect) {
    // Refused when the Path is built, before any document is seen: empty paths, a trailing slash,
    // "//", "..", wildcards, the prefix y (absent from kNs), predicates, attribute steps and an
    // unclosed brace.
    for (const char* bad : {"", "./", "x:a//x:b", "x:a/..", "x:*", "y:a", "x:a[1]", "@attr", "{urn:a"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Path(bad, kNs), ValueError);
    }
}

// ---------------------------------------------------------------- numbers

TEST(XmlNumbers, IntegersAreStrict) {
    struct Ok {
        const char* text;
        std::int64_t value;
    } ok[] = {{"0", 0}, {"3", 3}, {" -12 ", -12}, {"+5", 5}, {"\t7\n", 7}, {"007", 7},
              {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX}};
    for (const auto& c : ok) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(int_from_text(std::string_view(c.text)), c.value);
    }
    // One past INT64_MAX is refused rather than wrapped. Blanks inside, a fraction, an exponent,
    // hex and underscores are all refused.
    for (const char* bad : {"", " ", "3.0", "1e3", "0x10", "+", "-", "1 2", "--1", "1_000", "five",
                            "9223372036854775808"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(int_from_text(std::string_view(bad)), ValueError);
    }
    // A missing value is a TypeError, not a ValueError, so callers can tell an absent attribute
    // from a bad one.
    EXPECT_THROW(int_from_text(std::optional<std::string>()), TypeError);
    EXPECT_EQ(int_from_text(std::optional<std::string>("4")), 4);
}

TEST(XmlNumbers, RealsAreDecimalNumerals) {
    struct Ok {
        const char* text;
        double value;
    } ok[] = {{"60", 60.0}, {"66.67", 66.67}, {" 60.0 ", 60.0}, {"-1.5", -1.5}, {"+.5", 0.5},
              {"5.", 5.0},  {"1e3", 1000.0},  {"2.5E-1", 0.25}, {"1e-400", 0.0}, {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001", 0.0}};
    for (const auto& c : ok) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(real_from_text(std::string_view(c.text)), c.value);
    }
    // Overflow ("1e999") is refused, unlike underflow. So are nan, inf, hex floats and a decimal
    // comma.
    for (const char* bad : {"", ".", "nan", "inf", "-inf", "1e", "1e+", "0x1p3", "1,5", "1.2.3", "1e999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(real_from_text(std::string_view(bad)), ValueError);
    }
    EXPECT_THROW(real_from_text(std::optional<std::string>()), TypeError);
}

TEST(XmlDetail, EveryByteIsUtf8OfACharacterXmlAllows) {
    // Text runs, attribute values, comments and names alike: the offset is
    // that of the first byte of the first character that is none.
    struct Case {
        std::string bytes;
        size_t at;
    } cases[] = {
        {"plain ascii text that is long enough for words", std::string::npos},
        {"tab\tlf\ncr\r", std::string::npos},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", std::string::npos},
        {"12345678\x7F", std::string::npos},
        {"abcdefgh\x01", 8},
        {"abc\xC3", 3},
        {"abc\x80zz", 3},
        {"\xF4\x90\x80\x80", 0},
        {"\xE0\x80\xAF", 0},
        {"ok\0"s, 2},
        {"a run of sixteen bytes and more \xEF\xBF\xBE", 32},
        {"\xEF\xBF\xBF", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Each byte sequence is checked inside text, inside an attribute value and inside a
        // comment, and the same fault must be found in all three.
        for (const auto& [before, after] : {std::pair{"<a>", "</a>"}, {"<a x='", "'/>"}, {"<a><!--", "--></a>"}}) {
            SCOPED_TRACE(before);
            detail::MarkupFault fault = detail::first_markup_fault(before + c.bytes + after);
            if (c.at == std::string::npos) {
                // reason is null when nothing is wrong. It is streamed so that an unexpected
                // reason is printed.
                EXPECT_EQ(fault.reason, nullptr) << fault.reason;
            } else {
                ASSERT_NE(fault.reason, nullptr);
                // The offset counts from the start of the whole string, so the length of the
                // opening markup is added to the case's offset: "abc\xC3" in "<a x='" is at 6 + 3
                // = 9.
                EXPECT_EQ(fault.offset, c.at + std::string_view(before).size());
                // reason is a C string, so STREQ compares its contents rather than its pointer.
                EXPECT_STREQ(fault.reason, "not well-formed (invalid token)");
            }
        }
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::xmltools
