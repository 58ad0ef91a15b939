/*
 * Checks that the raw parser, which reads no results file, still yields a full placeholder
 * document: raw format, no sections, no scripts, every summary counter at zero, the login name as
 * user, and the identifiers passed in the options copied into meta. One helper runs a parse to
 * completion and returns its results. The other builds the expected document with its keys in the
 * same order, so the two one-line JSON forms can be compared as strings.
 */
#include "zolto/log/commands/parser/rawreader/rawreader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/utils/login/login.hpp"

namespace zolto::log::commands::parser::rawreader {

using namespace viewcore;
namespace {

using parsercore::ParserOptions;
using parsercore::testing::DirArchive;
using parsercore::testing::TempDir;

// Drives async_parse on the loop until it finishes. It expects the coroutine to hand back the
// parser itself, parsed() to be true and the section index to stay empty, then returns the results
// document.
Value parse_with(parsercore::RunArchive& archive, ParserOptions options = {}) {
    RawParser p(archive, std::move(options));
    EXPECT_EQ(run_until_complete(p.async_parse()), &p);
    EXPECT_TRUE(p.parsed());
    EXPECT_TRUE(p.sections_dict().empty());
    return p.results();
}

// Meta keys are listed in the order the parser fills them. start_time and stop_time are null here,
// not empty strings, and archive_location is the second argument given to the archive.
Value expected(const std::string& user, Map ids) {
    Map meta{{"suite_name", ""},    {"result_id", ""},  {"result_format", "raw"}, {"submitter", ""},
             {"user", user},        {"testbed", ""},    {"run_time", ""},         {"start_time", nullptr},
             {"stop_time", nullptr}, {"qor_tree", ""},  {"exec_host", ""},        {"archive_location", "/runs/a.zip"},
             {"related_id", "N/A"}, {"component", "N/A"}, {"branch", "N/A"},      {"created_by", ""},
             {"job", ""},           {"meta_info", Map{}}};
    // Each identifier named in ids replaces its default entry, so the defaults case passes an
    // empty map and keeps every default.
    for (auto& [k, v] : ids) meta.set(k, v);
    Map summary;
    // The nine counters are all present and all zero, since no results file is read.
    for (const char* k : {"pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks", "applicable_tasks"})
        summary.set(k, 0);
    return Value(Map{{"meta", std::move(meta)}, {"scripts", List{}}, {"summary", std::move(summary)}});
}

TEST(RawParser, PlaceholderDocumentCarriesTheCallersIdentityAndTheLoginName) {
    TempDir tmp;
    DirArchive archive(tmp.path(), "/runs/a.zip");
    // Read before the environment is changed below, so it reflects the user database rather than
    // USER or LOGNAME.
    const std::string user = utils::login::login_name();
    struct Case {
        const char* what;
        ParserOptions options;
        Map ids;
    } cases[] = {
        {"defaults", {}, {}},
        {"options",
         ParserOptions{.result_id = "LOG0000009", .uuid = "u-1", .store_results = true, .related_id = "REL",
                       .component = "comp", .branch = "main", .created_by = "dave", .meta_info = Map{{"k", "v"}}},
         Map{{"result_id", "LOG0000009"}, {"related_id", "REL"}, {"component", "comp"}, {"branch", "main"},
             {"created_by", "dave"}, {"meta_info", Map{{"k", "v"}}}}},
    };
    // The login name comes from the user database, not the environment.
    ::setenv("USER", "someone-else", 1);
    ::setenv("LOGNAME", "someone-else", 1);
    // Every case parses the same empty directory; only the options differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One-line JSON keeps the key order in the comparison.
        EXPECT_EQ(to_json(parse_with(archive, c.options)), to_json(expected(user, c.ids)));
    }
}

}  // namespace
}  // namespace zolto::log::commands::parser::rawreader
