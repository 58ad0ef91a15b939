// Every results format a run can leave, through the archive index: each
// archive is listed "completed" by the parser of its own format, and no
// other parser is tried on it.
#include "zolto/log/commands/viewcore/async.hpp"
#include "tests/zolto/log/commands/archiveindex/index_env.hpp"
#include "tests/zolto/log/commands/viewyaml/hostile.hpp"

namespace zolto::test {
namespace {

using commands::viewcore::List;
using commands::viewcore::Map;
using commands::viewcore::run_until_complete;
using commands::viewcore::Value;
using commands::archiveindex::ArchiveManager;

// Both roots come from build-time macros naming the test data and tests directories.
const fs::path kExamples = fs::path(ZOLTO_TEST_DATA_DIR) / "runs";
const fs::path kParserFixtures = fs::path(ZOLTO_TESTS_DIR) / "zolto" / "log" / "commands" / "parser";

// Zip members from files, and from every file of a directory, by file name.
std::map<std::string, std::string> members_of(const std::vector<fs::path>& sources) {
    std::map<std::string, std::string> members;
    for (const fs::path& source : sources) {
        // Only the files directly in a directory become members. A later source of the same file
        // name replaces an earlier one's bytes.
        if (fs::is_directory(source)) {
            for (const auto& e : fs::directory_iterator(source)) members[e.path().filename().string()] = read_file(e.path());
        } else {
            members[source.filename().string()] = read_file(source);
        }
    }
    return members;
}

class FormatsTest : public IndexEnv {
protected:
    // Only lines starting with the parse-failure phrase are counted, out of everything the archive
    // logger captured.
    std::vector<std::string> parse_failures() {
        std::vector<std::string> out;
        for (const auto& line : archive_log.messages())
            if (line.starts_with("Exception encountered when parsing file")) out.push_back(line);
        return out;
    }

    // Captures the "zolto.log.commands.archive" logger at DEBUG, apart from the index logger that
    // IndexEnv captures.
    tests::support::LoggerCapture archive_log{"zolto.log.commands.archive", facility::logging::DEBUG};
};

// One row per results format: the archive's members, the format word its
// job record carries and the parser class that must read it.
struct Format {
    const char* zip;
    std::vector<fs::path> members;
    const char* format;
    const char* parser;
    // Fixtures kept under another name: zip member name -> file.
    std::map<std::string, fs::path> renamed = {};
};

const std::vector<Format>& formats() {
    // The function-local static builds the rows on first use, after the namespace-scope path
    // constants already hold their values.
    static const std::vector<Format> rows = {
        {"json.zip", {kExamples / "nightly"}, "yaml", "YamlResultParser"},
        {"yaml.zip", {kExamples / "smoke"}, "yaml", "YamlResultParser"},
        {"clean.zip",
         {kParserFixtures / "scruboreader" / "fixtures" / "CleanResultsDetails.yaml", kExamples / "logs-only"},
         "scrubo", "ScruboParser"},
        {"report.zip",
         {kParserFixtures / "reportxml" / "fixtures" / "ResultsDetails.xml", kExamples / "logs-only"},
         "veska", "VeskaXMLResultParser"},
        {"xunit.zip", {kExamples / "logs-only"}, "xunit", "XunitParser",
         {{"xunit.xml", kParserFixtures / "xunitreader" / "fixtures" / "pytest-xunit2.xml"}}},
        {"robot.zip", {kExamples / "logs-only"}, "robot", "RobotParser",
         {{"output.xml", kParserFixtures / "robotreader" / "fixtures" / "directory" / "output.xml"}}},
        {"logs-only.zip", {kExamples / "logs-only"}, "raw", "RawParser"},
    };
    return rows;
}

TEST_F(FormatsTest, EachArchiveIsReadByItsOwnParserAndNoOther) {
    // mtime goes 1010, 1020 and so on in table order. Row i therefore becomes archive_index[i],
    // with identifier LOG000000(i+1).
    long mtime = 1000;
    for (const Format& f : formats()) {
        auto members = members_of(f.members);
        // Renamed fixtures are added after members_of, so they override any member of the same
        // name.
        for (const auto& [name, source] : f.renamed) members[name] = read_file(source);
        zip_at(user_root() / f.zip, mtime += 10, std::move(members));
    }
    ArchiveManager m;
    ASSERT_EQ(m.size(), formats().size());
    const Value page = run_until_complete(m.get_archives(Value(), 0, 100));
    const List& results = page.at("results").as_list();
    ASSERT_EQ(results.size(), formats().size());
    for (size_t i = 0; i < formats().size(); ++i) {
        const Format& f = formats()[i];
        SCOPED_TRACE(f.zip);
        // Newest first: the page runs the table backwards.
        const Value& entry = results[results.size() - 1 - i];
        const auto& archive = *m.archive_index[i].second;
        EXPECT_EQ(archive.file(), (user_root() / f.zip).string());
        EXPECT_EQ(entry.at("status"), Value("completed"));
        EXPECT_EQ(entry.as_map().get("result_format"), Value(f.format));
        EXPECT_EQ(archive._result_parser(), f.parser);
    }
    // An empty list means no parser raised on any archive, so none was tried on a format it does
    // not read.
    EXPECT_EQ(parse_failures(), std::vector<std::string>{});
}

TEST_F(FormatsTest, LogsOnlyArchiveListsThePlaceholderWithTheLoginName) {
    // A logs-only run has no job record. The entry therefore shows the index identifier, the login
    // name as user, a null start time and zero tasks.
    const auto zip = zip_at(user_root() / "logs.zip", 1000, sample_run("logs-only"));
    ArchiveManager m;
    const Value page = run_until_complete(m.get_archives());
    const Map& entry = page.at("results").as_list().at(0).as_map();
    EXPECT_EQ(entry.at("status"), Value("completed"));
    EXPECT_EQ(entry.at("result_id"), Value("LOG0000001"));
    EXPECT_EQ(entry.at("user"), Value(utils::login::login_name()));
    EXPECT_EQ(entry.at("archive_location"), Value(zip.string()));
    EXPECT_EQ(entry.at("start_time"), Value());
    EXPECT_EQ(entry.at("summary").at("total_tasks"), Value(0));
}

TEST_F(FormatsTest, HostileDeviceCleanFilesErrorTheArchiveWithTheLoadersError) {
    // Each zip holds only a hostile CleanResultsDetails.yaml, so the loader's failure is the
    // archive's only outcome.
    zip_at(user_root() / "bomb.zip", 1000, {{"CleanResultsDetails.yaml", commands::viewyaml::testing::alias_bomb()}});
    zip_at(user_root() / "deep.zip", 2000, {{"CleanResultsDetails.yaml", commands::viewyaml::testing::deep_nesting()}});
    ArchiveManager m;
    const Value page = run_until_complete(m.get_archives());
    for (const Value& entry : page.at("results").as_list()) {
        SCOPED_TRACE(entry.at("archive_location").as_string());
        EXPECT_EQ(entry.at("status"), Value("errored"));
    }
    const auto failures = parse_failures();
    // One failure line per archive. Each names the member followed by " | " and carries the YAML
    // loader's message.
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& line : failures) {
        EXPECT_NE(line.find("CleanResultsDetails.yaml | "), std::string::npos) << line;
        EXPECT_NE(line.find("YAML"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace zolto::test
