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

const PrefixMap kNs = {{"x", "urn:report"}};

std::vector<std::string> tags(const std::vector<Element>& found) {
    std::vector<std::string> out;
    for (const auto& e : found) out.push_back(e.tag() + "=" + e.text().value_or("-"));
    return out;
}

// ---------------------------------------------------------------- loading

TEST(XmlLoad, AcceptsOneDocumentInEveryEncodingTheConverterKnows) {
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = load_string(c.bytes);
        EXPECT_EQ(doc->root().tag(), "a");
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
        {"attributes not apart", "<a x='1'y='2'/>", "not well-formed (invalid token)"},
        {"attribute without a value", "<a x/>", "not well-formed (invalid token)"},
        {"unquoted attribute", "<a x=1/>", "not well-formed (invalid token)"},
        {"end of CDATA in text", "<a>x]]>y</a>", "not well-formed (invalid token)"},
        {"double hyphen in a comment", "<a><!-- a -- b --></a>", "not well-formed (invalid token)"},
        {"unknown declaration", "<!ELEMENT a ANY><a/>", "not well-formed (invalid token)"},
        {"unknown encoding", "<?xml version='1.0' encoding='x-no-such-thing'?><a/>", "unknown encoding"},
        {"byte outside the declared encoding", "<?xml version='1.0' encoding='US-ASCII'?><a>\xE9</a>",
         "not well-formed (invalid token)"},
        {"broken UTF-16", "\xFF\xFE<\0a\0>\0\x00\xD8<\0/\0a\0>\0"s, "not well-formed (invalid token)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load_string(c.bytes);
            ADD_FAILURE() << "loaded";
        } catch (const ParseError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.reason).size()), c.reason) << e.what();
        }
    }
}

TEST(XmlLoad, RefusesARepeatedAttributeAmongMany) {
    std::string many = "<a";
    for (int i = 0; i < 200; ++i) many += " n" + std::to_string(i) + "='" + std::to_string(i) + "'";
    EXPECT_EQ(load_string(many + "/>")->root().attribute("n199"), "199");
    try {
        load_string(many + " n17='again'/>");
        FAIL() << "loaded";
    } catch (const ParseError& e) {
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

class XmlFile : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& content) {
        return tmp_.write(name, content);
    }
    tests::support::TempDir tmp_{"xmltools"};
    std::filesystem::path dir_ = tmp_.path();
};

TEST_F(XmlFile, LoadsChecksAndBoundsFiles) {
    auto good = write("good.xml", "<a><b>1</b></a>");
    EXPECT_EQ((*load_file(good)->root().children().begin()).text(), "1");
    EXPECT_THROW(load_file(dir_ / "missing.xml"), FileNotFoundError);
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
    EXPECT_THROW(load_string("<a/>", 3), ValueError);
    // Over the memory limit: many small elements take many times their
    // size; the load stops with a clear reason, and the next one runs with
    // its own budget.
    std::string many = "<r>";
    for (int i = 0; i < 20000; ++i) many += "<e/>";
    many += "</r>";
    auto dense = write("dense.xml", many);
    for (bool blank_texts : {true, false}) {
        SCOPED_TRACE(blank_texts);
        try {
            load_file(dense, -1, {.blank_texts = blank_texts, .max_memory = 256 << 10});
            FAIL() << "loaded";
        } catch (const ParseError&) {
            FAIL() << "memory limit reported as a parse error";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("XML memory limit of 262144 bytes"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(load_string(many, -1, {.max_memory = 256 << 10}), ValueError);
    EXPECT_THROW(load_file(dense, -1, {.max_memory = 1000}), ValueError);  // not even the file's bytes
    auto loaded = load_file(dense);
    EXPECT_EQ(std::distance(loaded->root().children().begin(), loaded->root().children().end()), 20000);
    // The shared bound of every parse is a setting.
    const std::int64_t saved = settings::MAX_PARSE_MEMORY;
    settings::MAX_PARSE_MEMORY = 256 << 10;
    EXPECT_THROW(load_file(dense), ParseMemoryError);
    settings::MAX_PARSE_MEMORY = saved;
    EXPECT_NO_THROW(load_file(dense));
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
    for (int i = 0; i < 50000; ++i) many += "<e a='1'/>";
    many += "</r>";
    auto dense = write("dense.xml", many);
    std::int64_t one = 0;
    {
        ParseCharge probe("probe");
        load_file(dense);
        one = ParseCharge::peak();
    }
    ASSERT_GT(one, static_cast<std::int64_t>(many.size()));
    const std::int64_t saved = settings::MAX_PARSE_MEMORY;
    settings::MAX_PARSE_MEMORY = one * 3 / 2;
    boost::asio::io_context ioc;
    // A parse under way: its load takes its reservation over and grows it.
    ParseReservation first = tests::support::run(ioc, ParseReservation::make(0, "Parsing first.xml", true));
    auto held = load_file(dense);
    EXPECT_GE(first.bytes(), one);
    try {
        load_file(dense);
        FAIL() << "loaded";
    } catch (const ParseMemoryError& e) {
        EXPECT_NE(std::string(e.what()).find(dense.string() + " takes more memory than the parse memory bound of " +
                                              std::to_string(one * 3 / 2) + " bytes leaves"),
                  std::string::npos)
            << e.what();
    }
    first = ParseReservation();
    held.reset();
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
        SCOPED_TRACE(blank_texts ? "blank texts kept" : "lean");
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
        std::vector<std::optional<std::string>> want = {"   ", "a<b>cd", std::nullopt, std::nullopt, std::nullopt,
                                                        "one\ntwo", blank_texts ? std::optional<std::string>(" \n ") : std::nullopt};
        size_t i = 0;
        for (Element e : doc->root().children()) {
            SCOPED_TRACE(e.tag());
            ASSERT_LT(i, want.size());
            EXPECT_EQ(e.text(), want[i++]);
        }
        EXPECT_EQ(i, want.size());
        // The root's own text is the blank-free run before <blank>: none here.
        EXPECT_EQ(doc->root().text(), std::nullopt);
    }
}

TEST(XmlText, AttributesHaveDefaultingAndFailingLookups) {
    auto doc = load_string("<a begin='10' size=\"\" x:n='p' xmlns:x='urn:o'/>");
    Element a = doc->root();
    EXPECT_EQ(a.attribute("begin"), "10");
    EXPECT_EQ(a.attribute("size"), "");
    EXPECT_EQ(a.attribute("n"), std::nullopt);
    EXPECT_EQ(a.attribute("x:n"), "p");
    EXPECT_EQ(a.attribute_or("line", "0"), "0");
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
    EXPECT_EQ(doc->root().tag(), "{urn:report}root");
    std::vector<std::string> got;
    for (Element e : doc->root().children()) {
        got.push_back(e.tag());
        for (Element c : e.children()) got.push_back(c.tag());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{urn:report}plain", "{urn:other}pref", "{urn:inner}inner",
                                             "{urn:inner}deep", "off", "bare", "u:unbound",
                                             "{http://www.w3.org/XML/1998/namespace}lang", "{urn:report}re"}));
    Element pref = *std::next(doc->root().children().begin());
    EXPECT_EQ(pref.local_name(), "pref");
    EXPECT_EQ(pref.namespace_uri(), "urn:other");
    EXPECT_TRUE(pref.is("urn:other", "pref"));
    EXPECT_FALSE(pref.is("urn:report", "pref"));
    EXPECT_FALSE(pref.is("urn:other", "ref"));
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
    EXPECT_EQ(tags(names.find_all(*doc)),
              (std::vector<std::string>{"{urn:report}name=s1", "{urn:report}name=s1b", "{urn:report}name=s1c",
                                        "{urn:report}name=s2"}));
    EXPECT_EQ(names.find(*doc).text(), "s1");
    EXPECT_EQ(tags(Path("x:suite/x:info/name", kNs).find_all(*doc)), (std::vector<std::string>{"name=nons"}));
    EXPECT_EQ(Path("./{urn:report}suite/{urn:report}info", {}).find_all(*doc).size(), 3u);
    EXPECT_EQ(Path("./x:nothing", kNs).find(*doc), Element());
    EXPECT_TRUE(Path("./x:nothing", kNs).find_all(*doc).empty());
    EXPECT_EQ(Path(".", kNs).find(*doc), doc->root());
    // A default namespace in the map applies to unprefixed steps.
    EXPECT_EQ(Path("suite/info", {{"", "urn:report"}}).find_all(*doc).size(), 3u);
    // A null start finds nothing.
    EXPECT_TRUE(names.find_all(Element()).empty());
}

TEST(XmlPath, RefusesWhatItCannotSelect) {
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
    for (const char* bad : {"", " ", "3.0", "1e3", "0x10", "+", "-", "1 2", "--1", "1_000", "five",
                            "9223372036854775808"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(int_from_text(std::string_view(bad)), ValueError);
    }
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
    for (const char* bad : {"", ".", "nan", "inf", "-inf", "1e", "1e+", "0x1p3", "1,5", "1.2.3", "1e999"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(real_from_text(std::string_view(bad)), ValueError);
    }
    EXPECT_THROW(real_from_text(std::optional<std::string>()), TypeError);
}

TEST(XmlDetail, FirstInvalidByte) {
    struct Case {
        std::string bytes;
        size_t at;
    } cases[] = {
        {"plain ascii text that is long enough for words", std::string::npos},
        {"tab\tlf\ncr\r", std::string::npos},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::string::npos},
        {"12345678\x7F", std::string::npos},
        {"abcdefgh\x01", 8},
        {"abc\xC3", 3},
        {"abc\x80zz", 3},
        {"\xF4\x90\x80\x80", 0},
        {"\xE0\x80\xAF", 0},
        {"ok\0"s, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(detail::first_invalid_byte(c.bytes), c.at);
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::xmltools
