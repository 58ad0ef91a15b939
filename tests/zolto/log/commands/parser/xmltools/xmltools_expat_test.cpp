// The loader against a conforming reader (expat, without namespace
// processing and without reading any DTD): over seeds, spoiled seeds and
// random mutations, the loader accepts exactly the documents expat accepts,
// but at these boundaries, where the loader is stricter on purpose:
//   - an encoding expat does not know (it knows UTF-8, UTF-16, ISO-8859-1
//     and US-ASCII; the loader converts more): not compared;
//   - a document declaring an entity: the loader refuses it (it never
//     expands one);
//   - a reference to an undeclared entity where expat would look for it in
//     a DTD it does not read (an external subset, or a parameter-entity
//     reference in the internal one): expat lets it pass, the loader
//     refuses it;
//   - a version other than "1." and digits, which expat does not check;
//   - an encoding declared after a UTF-8 byte-order mark other than UTF-8,
//     which expat follows and XML calls an error.
// The insides of the DTD's markup declarations are crossed, not checked;
// the generator never mutates them. Name characters are XML 1.0's fifth
// edition, expat's are older tables: the corpus's letters past ASCII are
// ones both agree on.
#include <expat.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/zolto/log/commands/parser/xmltools/wellformed_corpus.hpp"
#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

namespace zolto::log::commands::parser::xmltools {
namespace {

struct ExpatReading {
    bool accepted = false;
    XML_Error error = XML_ERROR_NONE;
    bool entity_declared = false;
    bool dtd_unread = false;  // an external subset or a parameter-entity reference
    bool declared = false;
    std::string version;
    std::string encoding;
};

ExpatReading expat_reads(const std::string& bytes) {
    ExpatReading r;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &r);
    XML_SetEntityDeclHandler(parser, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<ExpatReading*>(data)->entity_declared = true;
    });
    XML_SetSkippedEntityHandler(parser, [](void* data, const XML_Char*, int) {
        static_cast<ExpatReading*>(data)->dtd_unread = true;
    });
    XML_SetStartDoctypeDeclHandler(parser, [](void* data, const XML_Char*, const XML_Char* system_id,
                                              const XML_Char*, int) {
        if (system_id) static_cast<ExpatReading*>(data)->dtd_unread = true;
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

// What the loader should do with a document expat read as `r`: accept
// (true) or refuse (false); none when it is not compared.
std::optional<bool> expected(const std::string& bytes, const ExpatReading& r, const std::string& our_reason) {
    if (r.error == XML_ERROR_UNKNOWN_ENCODING) return std::nullopt;
    if (r.entity_declared) return false;
    if (!r.accepted) return false;
    if (r.dtd_unread && our_reason.starts_with("undefined entity")) return false;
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

TEST(XmlLoadAgainstExpat, AcceptsExactlyWhatExpatAccepts) {
    std::vector<testing::CorpusDocument> corpus = testing::corpus_seeds();
    for (auto& d : testing::corpus_spoiled()) corpus.push_back(std::move(d));
    for (auto& d : testing::corpus_mutations(20261215, 20000)) corpus.push_back(std::move(d));

    size_t compared = 0, accepted = 0, disagreements = 0;
    for (const auto& doc : corpus) {
        std::string our_reason;
        bool ours = true;
        try {
            load_string(doc.bytes);
        } catch (const ParseError& e) {
            ours = false;
            our_reason = e.what();
        }
        const ExpatReading theirs = expat_reads(doc.bytes);
        const std::optional<bool> want = expected(doc.bytes, theirs, our_reason);
        if (!want) continue;
        ++compared;
        accepted += *want;
        if (ours == *want) continue;
        if (++disagreements <= 25) {
            ADD_FAILURE() << doc.origin << "\n  document: " << printable(doc.bytes) << "\n  expat: "
                          << (theirs.accepted ? "accepted" : XML_ErrorString(theirs.error))
                          << "\n  loader: " << (ours ? "accepted" : our_reason);
        }
    }
    EXPECT_EQ(disagreements, 0u);
    // The corpus holds both kinds in numbers.
    EXPECT_GT(accepted, compared / 20);
    EXPECT_LT(accepted, compared - compared / 20);
    std::printf("compared %zu documents, %zu accepted\n", compared, accepted);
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
