// The loader against a conforming reader (expat, without namespace
// processing and without reading any DTD): over seeds, spoiled seeds and
// random mutations, the loader accepts exactly the documents expat accepts,
// but at these boundaries, where the loader is stricter on purpose:
//   - an encoding expat does not know (it knows UTF-8, UTF-16, ISO-8859-1
//     and US-ASCII; the loader converts more): not compared;
//   - a document declaring an entity: the loader refuses it (it never
//     expands one), even after a parameter-entity reference, where expat
//     reports no declaration;
//   - a reference to an undeclared entity where expat would look for it in
//     a DTD it does not read (an external subset, or a parameter-entity
//     reference in the internal one): expat lets it pass, the loader
//     refuses it;
//   - a version other than "1." and digits, which expat does not check;
//   - an encoding declared after a UTF-8 byte-order mark other than UTF-8,
//     which expat follows and XML calls an error;
//   - an attribute's default value in the internal subset after a part of
//     the DTD expat does not read (an external subset, a parameter-entity
//     reference): expat stops processing declarations there and leaves
//     the value unchecked, the loader refuses a "<", a bad character
//     reference or an undeclared entity in it.
// Mutations land anywhere, the DTD's declarations included; where expat
// and the loader both accept a document with a DOCTYPE, the loader's tree
// ends it where expat does. Name characters are XML 1.0's fifth edition,
// expat's are older tables: the corpus's letters past ASCII are ones both
// agree on.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "tests/zolto/log/commands/parser/xmltools/wellformed_corpus.hpp"
#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

namespace zolto::log::commands::parser::xmltools {
namespace {

constexpr size_t npos = std::string::npos;

struct ExpatReading {
    XML_Parser parser = nullptr;
    bool accepted = false;
    XML_Error error = XML_ERROR_NONE;
    bool entity_declared = false;
    bool dtd_unread = false;  // an external subset or a parameter-entity reference
    size_t unread_from = npos;  // the byte where expat stopped reading declarations
    size_t doctype_end = npos;  // the byte of the DOCTYPE's closing ">"
    bool declared = false;
    std::string version;
    std::string encoding;

    void unread_here() {
        dtd_unread = true;
        unread_from = std::min(unread_from, static_cast<size_t>(XML_GetCurrentByteIndex(parser)));
    }
};

ExpatReading expat_reads(const std::string& bytes) {
    ExpatReading r;
    XML_Parser parser = XML_ParserCreate(nullptr);
    r.parser = parser;
    XML_SetUserData(parser, &r);
    XML_SetEntityDeclHandler(parser, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<ExpatReading*>(data)->entity_declared = true;
    });
    XML_SetSkippedEntityHandler(parser, [](void* data, const XML_Char*, int) {
        static_cast<ExpatReading*>(data)->unread_here();
    });
    // A parameter-entity reference between declarations reaches no
    // handler of its own (expat reads no parameter entity): the default
    // handler sees its text.
    XML_SetDefaultHandlerExpand(parser, [](void* data, const XML_Char* text, int size) {
        auto* r = static_cast<ExpatReading*>(data);
        if (r->doctype_end == npos && size > 0 && text[0] == '%') r->unread_here();
    });
    XML_SetStartDoctypeDeclHandler(parser, [](void* data, const XML_Char*, const XML_Char* system_id,
                                              const XML_Char*, int) {
        if (system_id) static_cast<ExpatReading*>(data)->unread_here();
    });
    XML_SetEndDoctypeDeclHandler(parser, [](void* data) {
        auto* r = static_cast<ExpatReading*>(data);
        r->doctype_end = static_cast<size_t>(XML_GetCurrentByteIndex(r->parser));
    });
    XML_SetXmlDeclHandler(parser, [](void* data, const XML_Char* version, const XML_Char* encoding, int) {
        auto* r = static_cast<ExpatReading*>(data);
        r->declared = true;
        r->version = version ? version : "";
        r->encoding = encoding ? encoding : "";
    });
    r.accepted = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
    if (!r.accepted) r.error = XML_GetErrorCode(parser);
    XML_ParserFree(parser);
    return r;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// The loader's refusal of a document: its reason, and the byte it names
// when the loader read the document's own bytes (UTF-8).
struct Refusal {
    std::string reason;
    size_t offset = npos;
};

// True when `bytes` are what the loader parses: UTF-8 as they stand.
bool read_as_is(const std::string& bytes, const ExpatReading& r) {
    const std::string encoding = lower(r.encoding);
    return !bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF") &&
           (encoding.empty() || encoding == "utf-8");
}

Refusal refusal(const std::string& bytes, const ExpatReading& r, const ParseError& e) {
    Refusal out{e.what()};
    if (!read_as_is(bytes, r)) return out;
    size_t at = 0;
    for (std::int64_t line = 1; line < e.line() && at != npos; ++line) {
        at = bytes.find('\n', at);
        if (at != npos) ++at;
    }
    if (at != npos) out.offset = at + static_cast<size_t>(e.column());
    return out;
}

// What the loader should do with a document expat read as `r`: accept
// (true) or refuse (false); none when it is not compared.
std::optional<bool> expected(const std::string& bytes, const ExpatReading& r, const Refusal& ours) {
    const std::string& our_reason = ours.reason;
    if (r.error == XML_ERROR_UNKNOWN_ENCODING) return std::nullopt;
    // Expat reports no declaration after a parameter-entity reference.
    if (r.entity_declared || our_reason.starts_with("entity declarations are not allowed")) return false;
    if (!r.accepted) return false;
    if (r.dtd_unread && our_reason.starts_with("undefined entity")) return false;
    if (r.dtd_unread && ours.offset != npos && ours.offset >= r.unread_from && ours.offset < r.doctype_end &&
        (our_reason.starts_with("not well-formed (invalid token)") ||
         our_reason.starts_with("reference to invalid character number")))
        return false;
    static const std::regex version_number("1\\.[0-9]+");
    if (r.declared && !std::regex_match(r.version, version_number)) return false;
    const std::string encoding = lower(r.encoding);
    if (bytes.starts_with("\xEF\xBB\xBF") && !encoding.empty() && encoding != "utf-8") return false;
    return true;
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool all_blanks(std::string_view s) { return s.find_first_not_of(" \t\r\n") == npos; }

// Empty when the lean load (no blank texts) of `bytes` agrees with the full
// load: the same refusal, or the same tree of elements in which each text
// is the full load's, or none where the full load's is all blanks before a
// child element (layout between tags).
std::string lean_disagreement(const std::string& bytes) {
    std::unique_ptr<Document> full, lean;
    std::string full_error, lean_error;
    try {
        full = load_string(bytes);
    } catch (const ValueError& e) {
        full_error = e.what();
    }
    try {
        lean = load_string(bytes, -1, LoadOptions{.blank_texts = false});
    } catch (const ValueError& e) {
        lean_error = e.what();
    }
    // Reading blank texts, pugixml ends a document whose last bytes are a
    // blank and "<>" without an error: the full load then refuses it as
    // holding no element, where the lean load names the token.
    const bool worded_apart = full_error.starts_with("no element found") && !lean_error.empty();
    if (full_error != lean_error && !worded_apart)
        return "full load: " + full_error + "; lean load: " + lean_error;
    if (!full) return "";
    std::vector<std::pair<Element, Element>> stack{{full->root(), lean->root()}};
    while (!stack.empty()) {
        auto [f, l] = stack.back();
        stack.pop_back();
        if (!l || f.tag() != l.tag()) return "elements differ at " + f.tag();
        const std::optional<std::string> ft = f.text(), lt = l.text();
        if (lt != ft && (lt || !all_blanks(*ft) || f.children().begin() == f.children().end()))
            return f.tag() + ": full text '" + printable(ft.value_or("-")) + "', lean '" + printable(lt.value_or("-")) + "'";
        Children fc = f.children(), lc = l.children();
        auto li = lc.begin();
        for (Element c : fc) stack.emplace_back(c, li == lc.end() ? Element() : *li++);
        if (li != lc.end()) return "the lean load has more children in " + f.tag();
    }
    return "";
}

TEST(XmlLoadAgainstExpat, ALeanLoadReadsWhatTheFullLoadReads) {
    std::vector<testing::CorpusDocument> corpus = testing::corpus_seeds();
    for (auto& d : testing::corpus_spoiled()) corpus.push_back(std::move(d));
    for (auto& d : testing::corpus_mutations(20261216, 20000)) corpus.push_back(std::move(d));
    size_t disagreements = 0;
    for (const auto& doc : corpus) {
        const std::string why = lean_disagreement(doc.bytes);
        if (!why.empty() && ++disagreements <= 25)
            ADD_FAILURE() << doc.origin << "\n  document: " << printable(doc.bytes) << "\n  " << why;
    }
    EXPECT_EQ(disagreements, 0u);
}

TEST(XmlLoadAgainstExpat, AcceptsExactlyWhatExpatAccepts) {
    std::vector<testing::CorpusDocument> corpus = testing::corpus_seeds();
    for (auto& d : testing::corpus_spoiled()) corpus.push_back(std::move(d));
    for (auto& d : testing::corpus_mutations(20261215, 20000)) corpus.push_back(std::move(d));

    size_t compared = 0, accepted = 0, disagreements = 0, doctypes = 0;
    for (const auto& doc : corpus) {
        const ExpatReading theirs = expat_reads(doc.bytes);
        Refusal refused;
        bool ours = true;
        std::string doctype;  // the value of the loader's DOCTYPE node
        bool has_doctype = false;
        try {
            auto loaded = load_string(doc.bytes);
            for (pugi::xml_node n : loaded->pugi_document().children())
                if (n.type() == pugi::node_doctype) doctype = n.value(), has_doctype = true;
        } catch (const ParseError& e) {
            ours = false;
            refused = refusal(doc.bytes, theirs, e);
        }
        const std::optional<bool> want = expected(doc.bytes, theirs, refused);
        if (!want) continue;
        ++compared;
        accepted += *want;
        if (ours == *want) {
            // Both read it: the DOCTYPE ends at expat's ">", just after
            // the loader's DOCTYPE node ("<!DOCTYPE" and blanks before it).
            if (!ours || !has_doctype || !read_as_is(doc.bytes, theirs)) continue;
            ++doctypes;
            std::string_view before = std::string_view(doc.bytes).substr(0, theirs.doctype_end);
            const bool ends_alike = theirs.doctype_end != npos && before.ends_with(doctype);
            before.remove_suffix(ends_alike ? doctype.size() : 0);
            while (!before.empty() && std::string_view(" \t\r\n").find(before.back()) != npos) before.remove_suffix(1);
            if (ends_alike && before.ends_with("<!DOCTYPE")) continue;
            if (++disagreements <= 25)
                ADD_FAILURE() << doc.origin << "\n  document: " << printable(doc.bytes)
                              << "\n  expat's DOCTYPE ends at " << theirs.doctype_end
                              << "\n  loader's DOCTYPE: " << printable(doctype);
            continue;
        }
        if (++disagreements <= 25) {
            ADD_FAILURE() << doc.origin << "\n  document: " << printable(doc.bytes) << "\n  expat: "
                          << (theirs.accepted ? "accepted" : XML_ErrorString(theirs.error))
                          << "\n  loader: " << (ours ? "accepted" : refused.reason);
        }
    }
    EXPECT_EQ(disagreements, 0u);
    EXPECT_GT(doctypes, compared / 50);
    // The corpus holds both kinds in numbers.
    EXPECT_GT(accepted, compared / 20);
    EXPECT_LT(accepted, compared - compared / 20);
    std::printf("compared %zu documents, %zu accepted, %zu DOCTYPEs ended alike\n", compared, accepted, doctypes);
}

TEST(XmlLoadAgainstExpat, SeedsAreWellFormedAndSpoiledOnesAreNot) {
    // The corpus's own premise: every seed is read by expat (or declares an
    // entity, which the loader refuses), every spoiled document is refused.
    for (const auto& doc : testing::corpus_seeds()) {
        SCOPED_TRACE(doc.origin);
        const ExpatReading r = expat_reads(doc.bytes);
        EXPECT_TRUE(r.accepted) << XML_ErrorString(r.error);
    }
    for (const auto& doc : testing::corpus_spoiled()) {
        SCOPED_TRACE(doc.origin);
        EXPECT_FALSE(expat_reads(doc.bytes).accepted);
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::xmltools
