#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/parser/registry/registry.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>
#include <future>
#include "tests/support/coro.hpp"
#include "tests/zolto/log/commands/archive/document_bytes.hpp"
#include "tests/zolto/log/commands/archiveindex/index_env.hpp"

namespace zolto::test {
namespace {

using commands::viewcore::List;
using commands::viewcore::Map;
using commands::viewcore::run_until_complete;
using commands::viewcore::Value;
using commands::archiveindex::archive_identifier;
using commands::archiveindex::ArchiveManager;

std::vector<std::string> ids_of(const Value& page) {
    std::vector<std::string> ids;
    for (const Value& entry : page.at("results").as_list()) ids.emplace_back(entry.at("result_id").as_string());
    return ids;
}

// Puts the parse memory bound and the grace of left work back as they
// were, for a test that lowers them.
struct BoundAndGrace {
    std::int64_t bound = commands::settings::MAX_PARSE_MEMORY;
    std::int64_t grace = commands::settings::LEFT_WORK_GRACE_MS;
    ~BoundAndGrace() {
        commands::settings::MAX_PARSE_MEMORY = bound;
        commands::settings::LEFT_WORK_GRACE_MS = grace;
    }
};

class ManagerTest : public IndexEnv {
protected:
    // Three archives t1 < t2 < t3 spread over the roots.
    void three_archives() {
        a1 = zip_at(user_root() / "one.zip", 1000);
        a2 = zip_at(shared_root() / "deep" / "two.zip", 2000);
        a3 = zip_at(root / "conf" / "three.zip", 3000);
        configure(root / "conf");
    }
    Value page(ArchiveManager& m, std::int64_t offset = 0, std::int64_t limit = 10, Value filters = {}) {
        return run_until_complete(m.get_archives(std::move(filters), offset, limit));
    }
    fs::path a1, a2, a3;
};

TEST_F(ManagerTest, EmptyIndexAnswersCountZero) {
    ArchiveManager m;
    EXPECT_EQ(page(m), Value(Map{{"count", 0}, {"results", List{}}}));
}

TEST_F(ManagerTest, IdentifiersFollowModificationTimeAndLaterArchivesComeFirst) {
    three_archives();
    ArchiveManager m;
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.archive_index[0].first, "LOG0000001");
    EXPECT_EQ(m.archive_index[0].second->file(), a1.string());
    EXPECT_EQ(m.archive_index[2].second->file(), a3.string());
    EXPECT_EQ(ids_of(page(m)), (std::vector<std::string>{"LOG0000003", "LOG0000002", "LOG0000001"}));

    // Older than all of them on disk, yet added later: listed first.
    const auto a4 = zip_at(root / "late" / "four.zip", 10);
    EXPECT_EQ(m.add_archive(a4), "LOG0000004");
    EXPECT_EQ(ids_of(page(m)).front(), "LOG0000004");

    // The same path again: its identifier, no second Archive.
    const commands::archive::Archive* first = m.archive_index[1].second.get();
    EXPECT_EQ(m.add_archive(a2), "LOG0000002");
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(m.archive_index[1].second.get(), first);
    EXPECT_EQ(m.cur_index, 5);

    // Indexing again adds only the new archives, oldest first, after the rest.
    const auto a5 = zip_at(user_root() / "five.zip", 5000);
    const auto a6 = zip_at(user_root() / "six.zip", 4000);
    m.index_archives();
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m.rev_archive_lookup.at(a6), "LOG0000005");
    EXPECT_EQ(m.rev_archive_lookup.at(a5), "LOG0000006");
    EXPECT_EQ(m.rev_archive_lookup.at(a1), "LOG0000001");
}

TEST_F(ManagerTest, PagingTable) {
    three_archives();
    ArchiveManager m;
    struct Case {
        std::int64_t offset, limit;
        std::vector<std::string> ids;
    } cases[] = {
        {0, 10, {"LOG0000003", "LOG0000002", "LOG0000001"}},
        {2, 10, {"LOG0000001"}},
        {3, 10, {}},
        {0, 0, {}},
        {1, 1, {"LOG0000002"}},
        {2, -1, {}},  // end before start: empty, not an error
        {50, 5, {}},
        {0, std::numeric_limits<std::int64_t>::max(), {"LOG0000003", "LOG0000002", "LOG0000001"}},
    };
    for (const auto& tc : cases) {
        const Value p = page(m, tc.offset, tc.limit);
        EXPECT_EQ(p.at("count"), Value(3)) << tc.offset << "," << tc.limit;
        EXPECT_EQ(ids_of(p), tc.ids) << tc.offset << "," << tc.limit;
    }
    for (auto [offset, limit] : {std::pair<std::int64_t, std::int64_t>{-1, 10}, {2, -3}})
        EXPECT_THROW(page(m, offset, limit), commands::viewcore::ValueError) << offset << "," << limit;
    EXPECT_EQ(page(m, 0, 10, Value("any filter")), page(m));
}

TEST_F(ManagerTest, ArchiveWithoutResultsIsErroredOthersComplete) {
    const auto good = zip_at(user_root() / "good.zip", 1000);
    // No registered results file, not even a task log.
    const auto bad = zip_at(user_root() / "bad.zip", 2000, {{"notes.txt", "nothing to read"}});
    const auto broken = user_root() / "broken.zip";
    std::ofstream(broken) << "not a zip";
    set_mtime(broken, 3000);
    ArchiveManager m;
    const Value p = page(m);
    const List& results = p.at("results").as_list();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], Value(Map{{"result_id", "LOG0000003"}, {"archive_location", broken.string()}, {"status", "errored"}}));
    EXPECT_EQ(results[1], Value(Map{{"result_id", "LOG0000002"}, {"archive_location", bad.string()}, {"status", "errored"}}));

    const Map& done = results[2].as_map();
    EXPECT_EQ(done.at("result_id"), Value("LOG0000001"));  // not the run's own identifier
    EXPECT_EQ(done.at("suite_name"), Value("Nightly regression"));
    EXPECT_EQ(done.at("archive_location"), Value(good.string()));
    EXPECT_EQ((done.end() - 1)->first, "status");
    EXPECT_EQ((done.end() - 1)->second, Value("completed"));
    EXPECT_EQ((done.end() - 2)->first, "summary");
    // "result_id" keeps its place among the run's keys.
    EXPECT_EQ(done.begin()->first, "suite_name");
    EXPECT_EQ((done.begin() + 1)->first, "result_id");
}

TEST_F(ManagerTest, OverviewFailureErrorsOnlyThatEntry) {
    three_archives();
    ArchiveManager m;
    // A cached document without a job record: it parses, but has no overview.
    std::ofstream(m.archive_index[1].second->dir() / commands::settings::CACHED_RESULT_FILE)
        << R"({"meta": 1, "scripts": [], "summary": {}})";
    const Value p = page(m);
    const List& results = p.at("results").as_list();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].at("status"), Value("completed"));
    EXPECT_EQ(results[1], Value(Map{{"result_id", "LOG0000002"}, {"archive_location", a2.string()}, {"status", "errored"}}));
    EXPECT_EQ(results[2].at("status"), Value("completed"));
    ASSERT_EQ(capture->messages.size(), 1u);
    EXPECT_NE(capture->messages[0].find("No overview of LOG0000002"), std::string::npos) << capture->messages[0];
}

TEST_F(ManagerTest, UnknownIdentifierFailsNamingIt) {
    three_archives();
    ArchiveManager m;
    EXPECT_FALSE(run_until_complete(m.archive_exists("LOG9999999")));
    EXPECT_FALSE(run_until_complete(m.archive_exists("log0000001")));
    EXPECT_TRUE(run_until_complete(m.archive_exists("LOG0000001")));
    try {
        run_until_complete(m.get_archive("LOG9999999"));
        FAIL() << "no error";
    } catch (const commands::viewcore::KeyError& e) {
        EXPECT_EQ(e.key(), "LOG9999999");
    }
    EXPECT_THROW(run_until_complete(m.get_results("LOG9999999")), commands::viewcore::KeyError);

    auto parser = run_until_complete(m.get_results("LOG0000003"));
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->results().at("meta").at("archive_location"), Value(a3.string()));
}

TEST_F(ManagerTest, IdentifierGrowsPastSevenDigits) {
    EXPECT_EQ(archive_identifier(1), "LOG0000001");
    EXPECT_EQ(archive_identifier(9999999), "LOG9999999");
    EXPECT_EQ(archive_identifier(10000000), "LOG10000000");
    ArchiveManager m;
    m.cur_index = 10000000;
    EXPECT_EQ(m.add_archive(zip_at(user_root() / "x.zip", 1000)), "LOG10000000");
}

TEST_F(ManagerTest, FailedArchiveLeavesIndexUnchanged) {
    three_archives();
    const fs::path unzip = root / "unzip";
    fs::create_directories(unzip);
    ArchiveManager::Options options;
    options.unzip_dir = unzip;
    ArchiveManager m(options);
    const auto extra = zip_at(root / "extra.zip", 1000);
    fs::remove_all(unzip);  // no working directory can be made
    EXPECT_ANY_THROW(m.add_archive(extra));
    fs::create_directories(unzip);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.cur_index, 4);
    EXPECT_FALSE(m.rev_archive_lookup.contains(extra));
    EXPECT_EQ(m.add_archive(extra), "LOG0000004");
}

// At start-up, entries that are no directory where runs' folders belong
// (a link, a plain file) are set aside: every run is indexed and served.
TEST_F(ManagerTest, EntriesInRunFoldersPlacesKeepNoServerFromStarting) {
    three_archives();
    const fs::path unzip = root / "unzip";
    fs::create_directories(root / "elsewhere");
    fs::create_directories(unzip);
    fs::create_directory_symlink(root / "elsewhere", unzip / "one");
    std::ofstream(unzip / "two") << "a file";
    ArchiveManager::Options options;
    options.unzip_dir = unzip;
    std::unique_ptr<ArchiveManager> m;
    ASSERT_NO_THROW(m = std::make_unique<ArchiveManager>(options));
    ASSERT_EQ(m->size(), 3u);
    const Value answer = page(*m);
    for (const Value& entry : answer.at("results").as_list())
        EXPECT_EQ(entry.at("status"), Value("completed")) << entry.at("result_id").as_string();
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(unzip / "one.set-aside-1"));
    EXPECT_TRUE(fs::is_regular_file(unzip / "two.set-aside-1"));
}

// The results list's text: the same as get_archives' answer, made without
// parsing the archives whose last parse still stands.
class PageTextTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // Working directories in a directory of this test's own.
        fs::create_directories(root / "tmp");
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        ManagerTest::TearDown();
    }
    std::string text(ArchiveManager& m, std::int64_t offset = 0, std::int64_t limit = 10) {
        return run_until_complete(m.page_json(offset, limit));
    }
    std::vector<std::uint64_t> parses(const ArchiveManager& m) {
        std::vector<std::uint64_t> out;
        for (const auto& entry : m.archive_index) out.push_back(entry.second->parses_started());
        return out;
    }
    // The bound's room in use once it is `expected` (a minute at most): a
    // big run's room is given back on the thread that frees it, right
    // after the free.
    static std::int64_t used_once_back(std::int64_t expected) {
        const auto& memory = commands::viewcore::ParseMemory::shared();
        for (int k = 0; k < 6000 && memory.used() != expected; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return memory.used();
    }
    // The nightly sample run whose job has `n` parameters ("p0" to
    // "p{n-1}"): a document of a few MB.
    static std::map<std::string, std::string> nightly_with_params(int n) {
        auto members = sample_run("nightly");
        std::string params;
        for (int i = 0; i < n; ++i) params += (i ? ", \"p" : "\"p") + std::to_string(i) + "\": \"value\"";
        std::string& document = members.at("results.json");
        const std::string small = R"("params": {"rounds": 2})";
        EXPECT_NE(document.find(small), std::string::npos);
        if (document.find(small) != std::string::npos)
            document.replace(document.find(small), small.size(), "\"params\": {" + params + "}");
        return members;
    }
    std::size_t working_dirs() { return std::distance(fs::directory_iterator(root / "tmp"), fs::directory_iterator()); }
    // three_archives() and, older than them all (LOG0000001), a zip that is none.
    void three_archives_after_a_broken_one() {
        three_archives();
        const auto broken = user_root() / "broken.zip";
        std::ofstream(broken) << "not a zip";
        set_mtime(broken, 500);
    }
};

TEST_F(PageTextTest, SecondPageParsesNothing) {
    three_archives_after_a_broken_one();
    ArchiveManager m;
    // No working directory before an archive is used.
    EXPECT_EQ(working_dirs(), 0u);
    EXPECT_EQ(text(m, 0, 1), commands::viewcore::to_json(page(m, 0, 1)));
    EXPECT_EQ(working_dirs(), 1u);

    const std::string first = text(m);
    EXPECT_EQ(first, commands::viewcore::to_json(page(m)));
    const std::string again = text(m);  // fills what get_archives' parse made stale
    const auto before = parses(m);
    EXPECT_EQ(text(m), first);
    EXPECT_EQ(text(m, 1, 1), commands::viewcore::to_json(page(m, 1, 1)));
    const auto after = parses(m);
    EXPECT_EQ(again, first);
    // LOG0000001 is the broken zip: listed errored, and not parsed again.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[3], before[3]);
    EXPECT_NE(first.find(R"("result_id": "LOG0000001", "archive_location": )"), std::string::npos) << first;
    for (const auto& entry : m.archive_index) EXPECT_FALSE(fs::exists(entry.second->dir() / ".parsing"));
}

// A run listed errored stays so without a new parse while its zip stands
// (a failed parse of a big run costs seconds and a warning each time); a
// zip rewritten is parsed again.
TEST_F(PageTextTest, ErroredRunIsParsedAgainOnlyWhenItsZipChanges) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"not a zip", [](const fs::path& p) { std::ofstream(p) << "not a zip"; }},
        {"no results file", [](const fs::path& p) { write_zip(p, {{"notes.txt", "nothing to read"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveManager m;
        const fs::path zip = root / (std::string(c.name) + ".zip");
        c.spoil(zip);
        set_mtime(zip, 1000);
        m.add_archive(zip);
        const std::string errored = text(m);
        EXPECT_NE(errored.find(R"("status": "errored")"), std::string::npos) << errored;
        EXPECT_EQ(text(m), errored);
        EXPECT_EQ(text(m, 0, 1), errored);
        EXPECT_EQ(parses(m).back(), 1u);

        zip_at(zip, 2000);  // put right
        const std::string fixed = text(m);
        EXPECT_EQ(parses(m).back(), 2u);
        EXPECT_NE(fixed.find(R"("status": "completed")"), std::string::npos) << fixed;
        EXPECT_EQ(text(m), fixed);
        EXPECT_EQ(parses(m).back(), 2u);
    }
}

// A run opened for its document or its parser, completed or failed, is
// listed from that parse: a list page after it parses nothing.
TEST_F(PageTextTest, OpenedRunsAreListedWithoutAnotherParse) {
    three_archives_after_a_broken_one();
    ArchiveManager m;
    run_until_complete(m.document("LOG0000004"));
    run_until_complete(m.get_results("LOG0000003"));
    EXPECT_ANY_THROW(run_until_complete(m.document("LOG0000001")));
    const auto before = parses(m);
    const std::string newest = text(m, 0, 2);
    const std::string oldest = text(m, 3, 1);
    EXPECT_EQ(parses(m), before);
    EXPECT_EQ(newest, commands::viewcore::to_json(page(m, 0, 2)));
    EXPECT_EQ(oldest, commands::viewcore::to_json(page(m, 3, 1)));
    EXPECT_NE(oldest.find(R"("status": "errored")"), std::string::npos) << oldest;
}

TEST_F(PageTextTest, ReleasedResultsKeepTheirEntriesAndParseAgainWhenAskedFor) {
    three_archives();
    ArchiveManager::Options options;
    options.parsed_limit = 1;
    ArchiveManager m(options);
    auto held = [&m] {
        std::vector<bool> out;
        for (const auto& entry : m.archive_index) out.push_back(entry.second->results() != nullptr);
        return out;
    };
    const std::string first = text(m);
    // Only the last parsed keeps its parser.
    const std::vector<bool> listed = held();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), true), 1);
    const auto before = parses(m);
    EXPECT_EQ(text(m), first);
    EXPECT_EQ(parses(m), before);

    auto parser = run_until_complete(m.get_results("LOG0000003"));
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->results().at("meta").at("archive_location"), Value(a3.string()));
    EXPECT_EQ(held(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(text(m), first);

    // Fewer entries kept than a page holds: each page parses them all again.
    options.memo_limit = 2;
    ArchiveManager small(options);
    EXPECT_EQ(text(small), first);
    const auto small_before = parses(small);
    EXPECT_EQ(text(small), first);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(parses(small)[k], small_before[k] + 1) << k;
}

// A run a request still holds after the archive let go of it (the kept
// runs' release, for room or past the count) is shared with the next
// request for the run's sections or its document, and kept again, while
// the parse it came from stands; once the zip is replaced it is not.
TEST_F(PageTextTest, ARunARequestStillHoldsServesTheNextRequestUntilItsZipChanges) {
    using Parser = commands::parser::parsercore::BaseResultsParser;
    three_archives();
    struct Road {
        const char* name;
        // What the request was served, as a parser (null: none).
        std::function<std::shared_ptr<Parser>(ArchiveManager&)> ask;
        bool opens;  // parses when there is nothing to share
    } roads[] = {
        {"sections", [](ArchiveManager& m) { return run_until_complete(m.get_results("LOG0000003")); }, true},
        {"document",
         [](ArchiveManager& m) {
             const std::string text = document_bytes(run_until_complete(m.document("LOG0000003")));
             EXPECT_FALSE(text.empty());
             auto run = m.archive_index[2].second->shared_results();
             if (run) {
                 EXPECT_EQ(text, commands::viewcore::to_json(std::as_const(*run).results()));
             }
             return run;
         },
         true},
        {"a section page's lookup",
         [](ArchiveManager& m) { return run_until_complete(m.held_results("LOG0000003")); }, false},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        zip_at(a3, 3000);
        ArchiveManager m;
        commands::archive::Archive& archive = *m.archive_index[2].second;
        const std::shared_ptr<Parser> held = run_until_complete(m.get_results("LOG0000003"));
        ASSERT_TRUE(held);
        archive.let_go_of_run();
        ASSERT_EQ(archive.results(), nullptr);
        const std::uint64_t parsed = parses(m)[2];

        EXPECT_EQ(road.ask(m).get(), held.get());
        EXPECT_EQ(parses(m)[2], parsed);
        // The archive's again: kept, where the bound's reclaimer reaches it.
        EXPECT_EQ(archive.results(), held.get());

        archive.let_go_of_run();
        zip_at(a3, 4000);  // replaced
        const std::shared_ptr<Parser> after = road.ask(m);
        EXPECT_NE(after.get(), held.get());
        EXPECT_EQ(after != nullptr, road.opens);
        EXPECT_EQ(parses(m)[2], parsed + (road.opens ? 1 : 0));
    }
}

// Kept runs are bounded by memory as well as by count: with room for two
// runs' documents and texts in their share of the parse memory bound,
// opening a third lets go of the least recently used, which is served again
// (parsed anew) when asked for. What they hold is counted in the bound: a
// parse asking for room on the loop has kept runs let go of, one asking on
// a worker never touches them.
TEST_F(PageTextTest, KeptRunsAreBoundedByTheParseMemoryBound) {
    using commands::viewcore::ParseMemory;
    using commands::viewcore::ParseReservation;
    three_archives();
    const std::int64_t saved = commands::settings::MAX_PARSE_MEMORY;
    struct Restore {
        std::int64_t saved;
        ~Restore() { commands::settings::MAX_PARSE_MEMORY = saved; }
    } restore{saved};
    ParseMemory& memory = ParseMemory::shared();
    ASSERT_EQ(memory.used(), 0);
    {
        ArchiveManager m;
        auto open = [&m](const char* id) { return document_bytes(run_until_complete(m.document(id))); };
        auto results_of = [&m](std::size_t position) { return m.archive_index[position].second->results(); };
        const std::string third = open("LOG0000003");
        // One run's document and text, as counted.
        const std::int64_t one = memory.used();
        ASSERT_GT(one, static_cast<std::int64_t>(third.size()));
        // A share (half the bound) of room for two and a half such runs.
        commands::settings::MAX_PARSE_MEMORY = 5 * one;

        open("LOG0000002");
        EXPECT_NE(results_of(2), nullptr);
        open("LOG0000001");
        EXPECT_EQ(results_of(2), nullptr);  // the least recently used
        EXPECT_NE(results_of(1), nullptr);
        EXPECT_NE(results_of(0), nullptr);
        EXPECT_LE(memory.used(), commands::settings::MAX_PARSE_MEMORY / 2);

        open("LOG0000002");  // used again: now the most recently used
        const auto before = parses(m);
        EXPECT_EQ(open("LOG0000003"), third);
        EXPECT_EQ(parses(m)[2], before[2] + 1);
        EXPECT_EQ(parses(m)[1], before[1]);
        EXPECT_EQ(results_of(0), nullptr);
        EXPECT_NE(results_of(1), nullptr);
        EXPECT_NE(results_of(2), nullptr);

        // A worker's request for room lets nothing go.
        const std::int64_t kept = memory.used();
        bool taken = true;
        std::thread worker([&] { taken = memory.try_take(commands::settings::MAX_PARSE_MEMORY); });
        worker.join();
        EXPECT_FALSE(taken);
        EXPECT_EQ(memory.used(), kept);
        EXPECT_NE(results_of(1), nullptr);
        // The loop's does: every kept run goes.
        {
            ParseReservation all = run_until_complete(
                ParseReservation::make(commands::settings::MAX_PARSE_MEMORY, "Parsing everything"));
            EXPECT_EQ(results_of(1), nullptr);
            EXPECT_EQ(results_of(2), nullptr);
        }
        EXPECT_EQ(memory.used(), 0);
        EXPECT_EQ(open("LOG0000003"), third);

        // A page of more runs than fit lists each one, and keeps what fits.
        commands::settings::MAX_PARSE_MEMORY = 3 * one;
        const std::string listed = text(m);
        EXPECT_EQ(listed.find("errored"), std::string::npos) << listed;
        EXPECT_EQ((results_of(0) != nullptr) + (results_of(1) != nullptr) + (results_of(2) != nullptr), 1);
        EXPECT_LE(memory.used(), commands::settings::MAX_PARSE_MEMORY / 2);
    }
    // The index gone, its room is given back.
    EXPECT_EQ(memory.used(), 0);
}

// A parse waiting for room has no more kept runs let go of than make up
// what it lacks. When the runs that no request holds can give it now, the
// least recently used of those go, and the run a request still serves
// stays kept (letting it go gives nothing now), as do the runs after them.
// When they cannot, the served run goes too (its room comes back once its
// request ends), and the parse is granted once it has.
TEST_F(PageTextTest, TheReclaimerLetsGoOfNoMoreRunsThanMakeUpTheWant) {
    using commands::viewcore::ParseMemory;
    using commands::viewcore::ParseReservation;
    three_archives();
    ParseMemory& memory = ParseMemory::shared();
    struct Case {
        const char* what;
        bool now;  // the runs no request holds make up the want
    } cases[] = {{"room there now", true}, {"room only once the request ends", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(memory.used(), 0);
        {
            ArchiveManager m;
            // The least recently used run, which a request still serves.
            auto served = run_until_complete(m.get_results("LOG0000001"));
            run_until_complete(m.get_results("LOG0000002"));
            run_until_complete(m.get_results("LOG0000003"));
            auto results_of = [&m](std::size_t position) { return m.archive_index[position].second->results(); };
            const std::int64_t second = results_of(1)->held_bytes(), third = results_of(2)->held_bytes();
            ASSERT_GT(second, 0);
            // Short by the second run's room, or by more than both unheld runs give.
            const std::int64_t lacking = c.now ? second : second + third + 1;
            const std::int64_t bytes = memory.limit() - memory.used() + lacking;
            boost::asio::io_context ioc;
            bool granted = false;
            auto reserve = [&granted, bytes]() -> boost::asio::awaitable<void> {
                ParseReservation r = co_await ParseReservation::make(bytes, "Parsing a big run");
                granted = true;
            };
            boost::asio::co_spawn(ioc, reserve(), boost::asio::detached);
            ioc.poll();
            EXPECT_EQ(granted, c.now);
            EXPECT_EQ(results_of(0) != nullptr, c.now);
            if (c.now) {
                EXPECT_EQ(results_of(1), nullptr);
                EXPECT_NE(results_of(2), nullptr);
            }
            served.reset();
            ioc.run();
            EXPECT_TRUE(granted);
        }
        EXPECT_EQ(memory.used(), 0);
    }
}

// What a request still holds when the kept runs let its run go keeps its
// room in the bound until the request lets go of it: a text being sent, or
// the run a request serves (which stays whole). A reservation of the whole
// bound, for which every kept run goes, waits for it and is granted once
// it goes.
TEST_F(PageTextTest, WhatARequestHoldsStaysInTheBoundAfterTheListLetsItsRunGo) {
    using commands::viewcore::ParseMemory;
    using commands::viewcore::ParseReservation;
    three_archives();
    ParseMemory& memory = ParseMemory::shared();
    struct Case {
        const char* what;
        // Opens LOG0000003 as a request does and returns what it holds,
        // checking it is whole; `at_least` is what it must keep counted.
        std::function<std::shared_ptr<const void>(ArchiveManager&, std::int64_t& at_least)> open;
        std::function<void(const std::shared_ptr<const void>&)> still_whole;
        // Counted exactly as when it was opened (nothing else is left).
        bool exact;
    } cases[] = {
        {"a text being sent",
         [](ArchiveManager& m, std::int64_t& at_least) -> std::shared_ptr<const void> {
             std::shared_ptr<const std::string> text = run_until_complete(m.document("LOG0000003")).text;
             at_least = text ? static_cast<std::int64_t>(text->size()) : 1;
             return text;
         },
         [](const std::shared_ptr<const void>&) {}, false},
        {"a run being served",
         [&memory](ArchiveManager& m, std::int64_t& at_least) -> std::shared_ptr<const void> {
             auto parser = run_until_complete(m.get_results("LOG0000003"));
             at_least = memory.used();
             return parser;
         },
         [](const std::shared_ptr<const void>& held) {
             auto parser = std::static_pointer_cast<const commands::parser::parsercore::BaseResultsParser>(held);
             EXPECT_NE(const_cast<commands::parser::parsercore::BaseResultsParser&>(*parser).get_section("1"), nullptr);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(memory.used(), 0);
        {
            ArchiveManager m;
            std::int64_t at_least = 0;
            std::shared_ptr<const void> held = c.open(m, at_least);
            ASSERT_TRUE(held);
            EXPECT_GT(at_least, 0);

            boost::asio::io_context ioc;
            bool granted = false;
            auto reserve = [&memory, &granted]() -> boost::asio::awaitable<void> {
                ParseReservation all = co_await ParseReservation::make(memory.limit(), "Parsing everything");
                granted = true;
            };
            boost::asio::co_spawn(ioc, reserve(), boost::asio::detached);
            ioc.poll();
            EXPECT_EQ(m.archive_index[2].second->results(), nullptr);  // its run let go of by the list
            EXPECT_FALSE(granted);
            if (c.exact)
                EXPECT_EQ(memory.used(), at_least);
            else
                EXPECT_GE(memory.used(), at_least);
            c.still_whole(held);

            held.reset();
            ioc.run();
            EXPECT_TRUE(granted);
            EXPECT_EQ(memory.used(), 0);
        }
        EXPECT_EQ(memory.used(), 0);
    }
}

// Runs opened at once for their documents, from their caches, under a
// bound that holds one of them decoded: all are served and the room
// counted in use never passes the bound, whether or not a list page read
// their overviews first. (A cache's overview read first, then its
// decoding waiting for room while it held its text: with every byte in
// use held by such waiters, they could only go on past the bound.)
TEST_F(PageTextTest, RunsOpenedAtOnceFromTheirCachesAreServedInsideTheBound) {
    using commands::viewcore::ParseMemory;
    ParseMemory& memory = ParseMemory::shared();
    const auto members = nightly_with_params(40000);
    constexpr int kRuns = 6;
    for (int i = 0; i < kRuns; ++i) zip_at(user_root() / ("run" + std::to_string(i) + ".zip"), 1000 + i, members);
    ArchiveManager::Options options;
    options.unzip_dir = root / "unzip";
    options.result_store = true;
    fs::create_directories(options.unzip_dir);
    std::vector<std::string> ids;
    std::int64_t cache = 0, room = 0;
    {
        ArchiveManager m(options);
        for (const auto& entry : m.archive_index) {
            ids.push_back(entry.first);
            ASSERT_FALSE(document_bytes(run_until_complete(m.document(entry.first))).empty());
            room = std::max(room, entry.second->results()->held_bytes());
            cache = std::max<std::int64_t>(
                cache, fs::file_size(entry.second->dir() / commands::settings::CACHED_RESULT_FILE));
        }
    }
    const std::int64_t saved = commands::settings::MAX_PARSE_MEMORY;
    struct Restore {
        std::int64_t saved;
        ~Restore() { commands::settings::MAX_PARSE_MEMORY = saved; }
    } restore{saved};
    // Room for one decoded run beside its text, not for two.
    commands::settings::MAX_PARSE_MEMORY = room + 2 * cache;
    SCOPED_TRACE("cache " + std::to_string(cache) + ", run " + std::to_string(room));
    for (const bool listed_first : {false, true}) {
        SCOPED_TRACE(listed_first ? "after a list page" : "from the start");
        // Big runs are freed on the worker pool.
        ASSERT_EQ(used_once_back(0), 0);
        ArchiveManager m(options);
        if (listed_first) {
            ASSERT_EQ(commands::viewcore::parse_json(text(m)).at("results").as_list().size(), size_t{kRuns});
            EXPECT_GT(memory.used(), 0);  // overviews kept
        }
        int served = 0;
        std::atomic<bool> done{false};
        std::atomic<std::int64_t> most{0};
        std::thread watch([&] {
            while (!done) most = std::max(most.load(), memory.used());
        });
        boost::asio::io_context ioc;
        // Outlives the coroutines, which keep only their parameter.
        auto open = [&m, &served](std::string id) -> boost::asio::awaitable<void> {
            const std::string text = document_bytes(co_await m.document(id));
            if (text.find("\"p39999\"") != std::string::npos) ++served;
        };
        for (const std::string& id : ids)
            boost::asio::co_spawn(ioc, open(id), [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        ioc.run();
        done = true;
        watch.join();
        EXPECT_EQ(served, kRuns);
        EXPECT_LE(most.load(), memory.limit());
    }
}

// Clients that leave a run's open at any step (waiting for room, parsing,
// committing, writing the run's cache, writing its text), with no grace
// for the work they left, under a bound that holds one decoded run beside
// its cache's text, not two: three ask the run's document and one its
// sections, at once, as a browser's tabs do. The run is then asked again
// and answered, and once the index is gone the bound's room is all back.
// (A run its parse had made the archive's was held by the archive alone
// when the request was cancelled while its cache was written: the
// reclaimer could not give back its room, and the run's whole cache read
// waited for it for ever.)
TEST_F(PageTextTest, ARunWhoseClientsLeftAtAnyStepOfItsOpenIsServedWhenAskedAgain) {
    const auto members = nightly_with_params(20000);
    zip_at(user_root() / "run.zip", 1000, members);
    ArchiveManager::Options options;
    options.unzip_dir = root / "unzip";
    options.result_store = true;
    std::int64_t cache = 0, room = 0;
    fs::create_directories(options.unzip_dir);
    {
        ArchiveManager m(options);
        ASSERT_FALSE(document_bytes(run_until_complete(m.document("LOG0000001"))).empty());
        room = m.archive_index[0].second->results()->held_bytes();
        cache = static_cast<std::int64_t>(
            fs::file_size(m.archive_index[0].second->dir() / commands::settings::CACHED_RESULT_FILE));
    }
    const BoundAndGrace restore;
    commands::settings::MAX_PARSE_MEMORY = room + 2 * cache;
    // Work every client left is cancelled at once: what a client killed
    // leaves behind once the grace has passed.
    commands::settings::LEFT_WORK_GRACE_MS = 0;
    SCOPED_TRACE("cache " + std::to_string(cache) + ", run " + std::to_string(room));
    int steps = 1;
    for (bool ended_first = false; !ended_first; ++steps) {
        SCOPED_TRACE("clients gone after " + std::to_string(steps) + " steps of the loop");
        ASSERT_EQ(used_once_back(0), 0);
        // Each round from the zip: no cache, nothing extracted.
        fs::remove_all(options.unzip_dir);
        fs::create_directories(options.unzip_dir);
        ArchiveManager m(options);
        boost::asio::io_context ioc;
        std::vector<std::unique_ptr<boost::asio::cancellation_signal>> clients;
        int ended = 0;
        auto client = [&](boost::asio::awaitable<void> open) {
            clients.push_back(std::make_unique<boost::asio::cancellation_signal>());
            boost::asio::co_spawn(ioc, std::move(open),
                                  boost::asio::bind_cancellation_slot(clients.back()->slot(),
                                                                      [&ended](std::exception_ptr) { ++ended; }));
        };
        auto document = [&m]() -> boost::asio::awaitable<void> { co_await m.document("LOG0000001"); };
        auto sections = [&m]() -> boost::asio::awaitable<void> { co_await m.get_results("LOG0000001"); };
        for (int k = 0; k < 3; ++k) client(document());
        client(sections());
        for (int ran = 0; ran < steps && ended < 4;) {
            ioc.restart();
            ran += static_cast<int>(ioc.run_one_for(std::chrono::milliseconds(100)));
        }
        ended_first = ended == 4;
        for (auto& gone : clients) gone->emit(boost::asio::cancellation_type::terminal);
        auto again = boost::asio::co_spawn(ioc, m.document("LOG0000001"), boost::asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (again.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            ioc.restart();
            ioc.run_one_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "never answered";
        const std::string text = document_bytes(again.get());
        EXPECT_NE(text.find("\"p19999\""), std::string::npos);
        ioc.restart();
        ioc.run();
    }
    EXPECT_GT(steps, 10);
    EXPECT_EQ(used_once_back(0), 0);
}

TEST_F(PageTextTest, ArchiveAddedWhileThePageParsesIsCountedNotListed) {
    three_archives();
    ArchiveManager m;
    const fs::path extra = zip_at(root / "conf" / "four.zip", 4000);
    boost::asio::io_context ctx;
    auto answer = boost::asio::co_spawn(ctx, m.page_json(0, 10), boost::asio::use_future);
    // Runs while the page's parses wait for the worker pool.
    boost::asio::post(ctx, [&] { m.add_archive(extra); });
    ctx.run();
    const Value page = commands::viewcore::parse_json(answer.get());
    EXPECT_EQ(page.at("count"), Value(std::int64_t{4}));
    EXPECT_EQ(ids_of(page), (std::vector<std::string>{"LOG0000003", "LOG0000002", "LOG0000001"}));
}

TEST_F(PageTextTest, KeptEntryGoesWhenTheZipTheCacheOrTheHealthFileChanges) {
    using commands::viewcore::to_json;
    three_archives();
    // Writes the archive's document, renamed, as its cache.
    auto cache_renamed = [](std::string suite) {
        return [suite](commands::archive::Archive& a) {
            Value document = a.results()->results();
            document.as_map().at("meta").as_map().set("suite_name", suite);
            std::ofstream(a.dir() / commands::settings::CACHED_RESULT_FILE) << to_json(document);
        };
    };
    struct Case {
        const char* name;
        std::function<void(commands::archive::Archive&)> change;
        const char* shows;  // text the new page holds
    } cases[] = {
        {"zip replaced", [&](commands::archive::Archive& a) { zip_at(a.file(), 3000); }, "\"completed\""},
        {"cache written", cache_renamed("Renamed in the cache"), "Renamed in the cache"},
        {"cache rewritten", cache_renamed("Renamed again"), "Renamed again"},
        {"health written",
         [&](commands::archive::Archive& a) {
             std::ofstream(a.dir() / commands::settings::ZOLTO_HEALTH_FILE) << R"({"disk": "ok"})";
         },
         "Renamed again"},
        {"zip's folder replaced",
         [&](commands::archive::Archive& a) {
             const fs::path folder = fs::path(a.file()).parent_path();
             fs::rename(folder, folder.string() + ".old");
             zip_at(a.file(), 3000);
         },
         "\"completed\""},
        {"zip deleted", [&](commands::archive::Archive& a) { fs::remove(a.file()); }, "\"errored\""},
    };
    ArchiveManager m;
    commands::archive::Archive& a3_archive = *m.archive_index[2].second;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text(m);
        const auto before = parses(m);
        c.change(a3_archive);
        const std::string changed = text(m, 0, 1);
        EXPECT_EQ(parses(m)[2], before[2] + 1);
        EXPECT_NE(changed.find(c.shows), std::string::npos) << changed;
        // The other archives' entries stand.
        text(m);
        EXPECT_EQ(parses(m)[0], before[0]);
        EXPECT_EQ(parses(m)[1], before[1]);
    }
}

// A FIFO given in a zip's place is listed errored without a worker waiting
// on it, whether the working directory is temporary or kept.
TEST_F(PageTextTest, FifoInAZipsPlaceIsListedErroredWithoutWaiting) {
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept);
        ArchiveManager::Options options;
        if (kept) options.unzip_dir = root / "unzip";
        fs::create_directories(root / "unzip");
        ArchiveManager m(options);
        const fs::path fifo = root / (kept ? "kept.zip" : "temporary.zip");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        m.add_archive(fifo);
        auto answer = std::async(std::launch::async, [&] { return text(m); });
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the page waits on the FIFO";
            // A writer that comes and goes lets the blocked open end.
            while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            }
        }
        const Value page = commands::viewcore::parse_json(answer.get());
        ASSERT_EQ(page.at("results").as_list().size(), 1u);
        EXPECT_EQ(page.at("results").as_list()[0].at("status"), Value("errored"));
    }
}

// A run whose overview would hold a huge text is listed errored, with the
// reason logged, and lets go of its document; its entry stands while its
// zip does, so later pages do not parse it again. The others are listed
// as ever.
TEST_F(PageTextTest, OverviewOverTheBoundIsListedErroredWithTheReason) {
    auto members = sample_run("nightly");
    std::string& document = members.at("results.json");
    const std::string suite = "Nightly regression";
    document.replace(document.find(suite), suite.size(), std::string(5000, 'x'));
    const auto big = zip_at(user_root() / "big.zip", 2000, members);
    zip_at(user_root() / "good.zip", 1000);
    ArchiveManager::Options options;
    options.max_entry_bytes = 4000;
    ArchiveManager m(options);
    const Value errored = Map{{"result_id", "LOG0000002"}, {"archive_location", big.string()}, {"status", "errored"}};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const std::string answer = text(m);
        EXPECT_LT(answer.size(), 4000u);
        const Value p = commands::viewcore::parse_json(answer);
        const List& results = p.at("results").as_list();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0], errored);
        EXPECT_EQ(results[1].at("status"), Value("completed"));
    }
    EXPECT_EQ(parses(m)[1], 1u);
    EXPECT_EQ(m.archive_index[1].second->results(), nullptr);
    EXPECT_TRUE(std::any_of(capture->messages.begin(), capture->messages.end(), [](const std::string& line) {
        return line.find("Run LOG0000002 (") == 0 && line.find("more than 4000 bytes") != std::string::npos;
    })) << testing::PrintToString(capture->messages);
    EXPECT_EQ(page(m).at("results").as_list()[0], errored);
}


// A results parser whose parses each wait at a gate the test opens, in
// the order they arrived, so two parses of one run can be made to end in
// the order a test needs.
class GatedParser : public commands::parser::parsercore::BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    void build_results() override {
        std::unique_lock lock(mutex);
        const int mine = arrived++;
        changed.notify_all();
        changed.wait(lock, [mine] { return opened > mine || opened_only == mine; });
        results() = Map{{"meta", Map{{"exec_host", "h"}, {"job", "gated " + std::to_string(mine)}}},
                        {"scripts", List{Map{{"meta", Map{{"task_id", "t"}}},
                                             {"sections", List{Map{{"id", "1"}, {"section_type", "testscript"},
                                                                   {"section_name", "one"}, {"log_file", ""}}}}}}},
                        {"summary", Map{{"passed", 1}}},
                        {"attachment", std::string(padding, 'x')}};
    }
    // The bytes of text the document carries besides its overview.
    static inline std::size_t padding = 0;
    static void reset() {
        std::lock_guard lock(mutex);
        arrived = 0;
        opened = 0;
        opened_only = -1;
    }
    static void wait_for(int parses) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [parses] { return arrived >= parses; });
    }
    // Lets the parse that arrived `n`th (from 0) through alone.
    static void open_only(int n) {
        std::lock_guard lock(mutex);
        opened_only = n;
        changed.notify_all();
    }
    static void open_all() {
        std::lock_guard lock(mutex);
        opened = 1 << 20;
        changed.notify_all();
    }
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline int arrived = 0, opened = 0, opened_only = -1;
};

class GatedRunTest : public PageTextTest {
protected:
    void SetUp() override {
        PageTextTest::SetUp();
        saved_ = commands::parser::FILE2PARSER;
        commands::parser::FILE2PARSER.insert(
            commands::parser::FILE2PARSER.begin(),
            {"gate.txt", commands::parser::ParserClass::of<GatedParser>("GatedParser")});
        GatedParser::reset();
        zip_at(user_root() / "gated.zip", 1000, {{"gate.txt", "gate"}});
    }
    void TearDown() override {
        GatedParser::open_all();
        commands::parser::FILE2PARSER = saved_;
        PageTextTest::TearDown();
    }
    commands::parser::ParserRegistry saved_;
};

// Two opens of one run overlap (its sections and its document); the later
// parse ends first, and the kept runs let that run go before the earlier
// parse ends. Each open serves the run it parsed, whatever the list let go
// of meanwhile.
TEST_F(GatedRunTest, OverlappingOpensServeTheRunTheyParsedWhateverTheListLetsGo) {
    ArchiveManager m;
    boost::asio::io_context ioc;
    auto guard = boost::asio::make_work_guard(ioc);
    std::thread loop([&ioc] { ioc.run(); });
    // The run's sections asked for, then its document: two parses of it.
    auto earlier = boost::asio::co_spawn(ioc, m.get_results("LOG0000001"), boost::asio::use_future);
    GatedParser::wait_for(1);
    auto later = boost::asio::co_spawn(ioc, m.document("LOG0000001"), boost::asio::use_future);
    GatedParser::wait_for(2);
    GatedParser::open_only(1);
    ASSERT_FALSE(document_bytes(later.get()).empty());
    // What the kept runs do when the bound needs their room.
    boost::asio::post(ioc, boost::asio::use_future([&m] { m.archive_index[0].second->let_go_of_run(); })).get();
    GatedParser::open_all();
    std::shared_ptr<commands::parser::parsercore::BaseResultsParser> earlier_parser;
    EXPECT_NO_THROW(earlier_parser = earlier.get());
    guard.reset();
    loop.join();
    ASSERT_NE(earlier_parser, nullptr);
    EXPECT_NE(earlier_parser->get_section("1"), nullptr);
    EXPECT_EQ(earlier_parser->meta().at("job"), Value("gated 0"));
}

// Sections of one run asked for by several clients at once parse it once,
// and each gets that parse's run.
TEST_F(GatedRunTest, OverlappingOpensForItsResultsShareOneParse) {
    ArchiveManager m;
    boost::asio::io_context ioc;
    auto guard = boost::asio::make_work_guard(ioc);
    std::thread loop([&ioc] { ioc.run(); });
    auto open = [&] { return boost::asio::co_spawn(ioc, m.get_results("LOG0000001"), boost::asio::use_future); };
    auto first = open();
    GatedParser::wait_for(1);
    auto second = open();
    auto third = open();
    boost::asio::post(ioc, boost::asio::use_future([] {})).get();
    GatedParser::open_all();
    const auto parser = first.get();
    EXPECT_EQ(second.get(), parser);
    EXPECT_EQ(third.get(), parser);
    guard.reset();
    loop.join();
    EXPECT_EQ(GatedParser::arrived, 1);
    EXPECT_EQ(parses(m)[0], 1u);
}

// A client that gives up on a run (its own timeout) while the run is
// parsed and asks again at once joins the parse it left, which went on
// meanwhile, whether it asked for a list page, the run's sections or its
// document: the run is parsed once, and the second request is answered.
TEST_F(GatedRunTest, AClientThatLeftAndAsksAgainWithinTheGraceJoinsTheParseItLeft) {
    struct Restore {
        std::int64_t grace = commands::settings::LEFT_WORK_GRACE_MS;
        ~Restore() { commands::settings::LEFT_WORK_GRACE_MS = grace; }
    } restore;
    // Longer than any test: the client always asks again within it.
    commands::settings::LEFT_WORK_GRACE_MS = 600000;
    struct Bound {
        std::int64_t saved = commands::settings::MAX_PARSE_MEMORY;
        ~Bound() {
            commands::settings::MAX_PARSE_MEMORY = saved;
            GatedParser::padding = 0;
        }
    } bound;
    auto document = [](ArchiveManager& m) -> boost::asio::awaitable<void> { co_await m.document("LOG0000001"); };
    struct Road {
        const char* name;
        std::function<boost::asio::awaitable<void>(ArchiveManager&)> ask;
        // A run of 1 MB of text under a bound of 1.6 MB: its document's
        // text does not fit beside it, so it is written to a file.
        bool big = false;
    } roads[] = {
        {"list page", [](ArchiveManager& m) -> boost::asio::awaitable<void> { co_await m.page_json(0, 1); }},
        {"sections", [](ArchiveManager& m) -> boost::asio::awaitable<void> { co_await m.get_results("LOG0000001"); }},
        {"document", document},
        {"document sent from a file", document, true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        GatedParser::reset();
        GatedParser::padding = road.big ? std::size_t{1} << 20 : 0;
        commands::settings::MAX_PARSE_MEMORY = road.big ? std::int64_t{1600} << 10 : bound.saved;
        ArchiveManager m;
        boost::asio::io_context ioc;
        auto guard = boost::asio::make_work_guard(ioc);
        std::thread loop([&ioc] { ioc.run(); });
        boost::asio::cancellation_signal timeout;
        auto first = boost::asio::co_spawn(ioc, road.ask(m),
                                           boost::asio::bind_cancellation_slot(timeout.slot(), boost::asio::use_future));
        GatedParser::wait_for(1);
        boost::asio::post(ioc, [&timeout] { timeout.emit(boost::asio::cancellation_type::terminal); });
        EXPECT_THROW(first.get(), boost::system::system_error);
        auto again = boost::asio::co_spawn(ioc, road.ask(m), boost::asio::use_future);
        // Both requests are on the loop before the parse may end.
        boost::asio::post(ioc, boost::asio::use_future([] {})).get();
        GatedParser::open_all();
        EXPECT_NO_THROW(again.get());
        // A big run's grace in the kept runs would hold the loop for as long.
        boost::asio::post(ioc, boost::asio::use_future([&m] { m.archive_index[0].second->let_go_of_run(); })).get();
        guard.reset();
        loop.join();
        EXPECT_EQ(GatedParser::arrived, 1);
        EXPECT_EQ(parses(m)[0], 1u);
        if (road.big) EXPECT_EQ(commands::archive::DocumentFiles::shared().count(), 1u);
    }
}

// A results parser whose document holds a text of 6 MB, so its room in
// the parse memory bound is past what is freed on the spot, and which
// notes the thread each of its parsers is freed on.
class BigParser : public commands::parser::parsercore::BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    ~BigParser() override {
        std::lock_guard lock(mutex);
        freed_on.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    void build_results() override {
        results() = Map{{"meta", Map{{"exec_host", "h"}, {"job", "big"}}},
                        {"scripts", List{Map{{"meta", Map{{"task_id", "t"}}},
                                             {"sections", List{Map{{"id", "1"}, {"section_type", "testscript"},
                                                                   {"section_name", "one"}, {"log_file", ""}}}}}}},
                        {"summary", Map{{"passed", 1}}},
                        {"attachment", std::string(6 << 20, 'x')}};
    }
    static void reset() {
        std::lock_guard lock(mutex);
        freed_on.clear();
    }
    // The thread the first parser freed since reset() was freed on; none
    // when none is freed within a minute.
    static std::thread::id first_freed_on() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::minutes(1), [] { return !freed_on.empty(); })) return {};
        return freed_on.front();
    }
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::vector<std::thread::id> freed_on;
};

// LOG0000001 a run of BigParser, LOG0000002 the small sample run.
class BigRunTest : public PageTextTest {
protected:
    void SetUp() override {
        PageTextTest::SetUp();
        saved_ = commands::parser::FILE2PARSER;
        commands::parser::FILE2PARSER.insert(commands::parser::FILE2PARSER.begin(),
                                             {"big.txt", commands::parser::ParserClass::of<BigParser>("BigParser")});
        zip_at(user_root() / "big.zip", 1000, {{"big.txt", "big"}});
        zip_at(user_root() / "small.zip", 2000);
    }
    void TearDown() override {
        commands::parser::FILE2PARSER = saved_;
        PageTextTest::TearDown();
    }
    // What the runs the archives keep hold in the bound.
    static std::int64_t held_by_archives(const ArchiveManager& m) {
        std::int64_t held = 0;
        for (const auto& entry : m.archive_index)
            if (const auto* parser = entry.second->results()) held += parser->held_bytes();
        return held;
    }
    commands::parser::ParserRegistry saved_;
};

// A big run that the index lets go of while no request holds it is freed
// on the worker pool, not on the loop (freeing a big document held the
// loop for a good part of a second), whichever road lets go of it; its
// room in the bound goes back once it is freed.
TEST_F(BigRunTest, ARunTheIndexLetsGoOfIsFreedOffTheLoop) {
    using commands::viewcore::ParseMemory;
    using commands::viewcore::ParseReservation;
    ParseMemory& memory = ParseMemory::shared();
    struct Road {
        const char* name;
        std::size_t parsed_limit;
        std::function<void(ArchiveManager&)> let_go;
    } roads[] = {
        {"another run kept past the count", 1,
         [](ArchiveManager& m) { run_until_complete(m.get_results("LOG0000002")); }},
        {"the bound's reclaimer", 32,
         [&memory](ArchiveManager&) {
             ParseReservation all = run_until_complete(ParseReservation::make(memory.limit(), "Parsing everything"));
         }},
        {"a newer parse of the run", 32, [](ArchiveManager& m) { run_until_complete(m.get_results("LOG0000001")); }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_EQ(memory.used(), 0);
        {
            ArchiveManager::Options options;
            options.parsed_limit = road.parsed_limit;
            ArchiveManager m(options);
            {
                const auto big = run_until_complete(m.get_results("LOG0000001"));
                ASSERT_NE(dynamic_cast<BigParser*>(big.get()), nullptr);
                ASSERT_GT(big->held_bytes(), std::int64_t{6} << 20);
            }
            BigParser::reset();
            // Here the test's thread runs the loop.
            road.let_go(m);
            const std::thread::id freed_on = BigParser::first_freed_on();
            EXPECT_NE(freed_on, std::thread::id{}) << "the run was never freed";
            EXPECT_NE(freed_on, std::this_thread::get_id()) << "freed on the loop";
            EXPECT_EQ(used_once_back(held_by_archives(m)), held_by_archives(m));
        }
        EXPECT_EQ(used_once_back(0), 0);
        BigParser::reset();
    }
}

// A run alone over its share of the kept runs (half the parse memory
// bound) stays the archive's for the grace after a request used it: a
// client that gave up on its own timeout and asks again within it is
// served without a parse (each parse of a big run costs seconds). A parse
// waiting for room meanwhile has it let go of before any other run, and,
// unused, it goes once the grace has passed.
TEST_F(BigRunTest, ARunOverItsShareStaysForTheGraceAfterItsUse) {
    using commands::viewcore::ParseMemory;
    using commands::viewcore::ParseReservation;
    ParseMemory& memory = ParseMemory::shared();
    const BoundAndGrace restore;
    boost::asio::io_context ioc;
    // Runs a request on the loop until it is answered, the loop's other
    // work (a grace under way) left pending.
    auto ask = [&ioc](auto request) {
        auto answer = boost::asio::co_spawn(ioc, std::move(request), boost::asio::use_future);
        EXPECT_TRUE(tests::support::run_until(
            ioc, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::minutes(1)));
        return answer.get();
    };
    std::int64_t big = 0;
    {
        ArchiveManager m;
        big = ask(m.get_results("LOG0000001"))->held_bytes();
    }
    ASSERT_GT(big, std::int64_t{6} << 20);
    ASSERT_EQ(used_once_back(0), 0);
    // The big run alone is over half the bound, beside the small one within it.
    commands::settings::MAX_PARSE_MEMORY = big * 7 / 4;
    commands::settings::LEFT_WORK_GRACE_MS = 600000;  // longer than any test
    {
        ArchiveManager m;
        auto held = [&m](std::size_t position) { return m.archive_index[position].second->results() != nullptr; };
        ask(m.get_results("LOG0000002"));
        ask(m.get_results("LOG0000001"));  // the request ends: the test holds nothing
        EXPECT_TRUE(held(0));
        EXPECT_NE(ask(m.held_results("LOG0000001")), nullptr);
        EXPECT_EQ(parses(m)[0], 1u);

        // Short of a byte: one run no request holds makes it up.
        bool granted = false;
        const std::int64_t lacking = 1;
        const std::int64_t bytes = memory.limit() - memory.used() + lacking;
        auto reserve = [&granted, bytes]() -> boost::asio::awaitable<void> {
            ParseReservation r = co_await ParseReservation::make(bytes, "Parsing a big run");
            granted = true;
        };
        boost::asio::co_spawn(ioc, reserve(), boost::asio::detached);
        ioc.poll();
        EXPECT_FALSE(held(0));  // let go of first: the small run stays
        EXPECT_TRUE(held(1));
        EXPECT_TRUE(tests::support::run_until(ioc, [&] { return granted; }, std::chrono::minutes(1)));

        // Unused, it goes once the grace has passed.
        commands::settings::LEFT_WORK_GRACE_MS = 100;
        ask(m.get_results("LOG0000001"));
        EXPECT_TRUE(tests::support::run_until(ioc, [&] { return !held(0); }, std::chrono::minutes(1)));
        EXPECT_TRUE(held(1));
        EXPECT_EQ(used_once_back(held_by_archives(m)), held_by_archives(m));
    }
    ioc.run();
    EXPECT_EQ(used_once_back(0), 0);
}

// A run whose parse failed for the run itself is not parsed again while
// its files stand. Why is said at debug level by the list page that parsed
// it, not by the pages after, and at every open by identifier: whoever
// opens an errored run learns why then, not only from a line said before.
TEST_F(PageTextTest, AnErroredRunIsParsedOnceAndSaysWhyAtEachOpen) {
    facility::logging::getLogger(commands::archiveindex::LOGGER_NAME).setLevel(facility::logging::DEBUG);
    const fs::path zip = user_root() / "nothing.zip";
    write_zip(zip, {{"notes.txt", "nothing to read"}});
    set_mtime(zip, 1000);
    struct Road {
        const char* name;
        std::function<void(ArchiveManager&)> open;
    } roads[] = {
        {"results", [](ArchiveManager& m) { run_until_complete(m.get_results("LOG0000001")); }},
        {"document", [](ArchiveManager& m) { run_until_complete(m.document("LOG0000001")); }},
    };
    const auto said = [this] {
        return std::count_if(capture->messages.begin(), capture->messages.end(), [](const std::string& line) {
            return line.find("Run LOG0000001 (") == 0 && line.find("listed as errored") != std::string::npos;
        });
    };
    for (const auto& road : roads) {
        for (const bool listed_first : {false, true}) {
            SCOPED_TRACE(std::string(road.name) + (listed_first ? ", listed first" : ", opened first"));
            capture->messages.clear();
            ArchiveManager m;
            if (listed_first) {
                text(m);
                text(m);
                EXPECT_EQ(said(), 1) << testing::PrintToString(capture->messages);
            }
            for (int k = 0; k < 3; ++k) EXPECT_THROW(road.open(m), commands::viewcore::ParseError);
            EXPECT_EQ(parses(m).back(), 1u);
            EXPECT_EQ(said(), listed_first ? 4 : 3) << testing::PrintToString(capture->messages);
            text(m);
            EXPECT_EQ(said(), listed_first ? 4 : 3) << testing::PrintToString(capture->messages);
            zip_at(zip, 2000);  // put right
            EXPECT_NO_THROW(road.open(m));
            EXPECT_EQ(parses(m).back(), 2u);
            write_zip(zip, {{"notes.txt", "nothing to read"}});
            set_mtime(zip, 1000);
        }
    }
}

}  // namespace
}  // namespace zolto::test
