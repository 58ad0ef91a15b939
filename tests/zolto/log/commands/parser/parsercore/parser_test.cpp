/*
 * Tests of BaseResultsParser and LogSection over small result documents built in memory, with a
 * directory archive rooted at /w. Each document holds scripts, and each script holds a list of
 * section records. The parser indexes those records by their text id on first need. The tests
 * check when that index is built, and that a document kept partly as JSON text answers as if
 * decoded whole. They also cover decoding on the worker pool under cancellation, replacement and
 * parse-memory accounting, how numbering assigns ids and parents, and sections outliving document
 * changes and their archive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "zolto/log/commands/viewcore/async.hpp"

#include "tests/zolto/log/commands/viewcore/print.hpp"
#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "tests/support/coro.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/jsonscan.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::parsercore {

using namespace viewcore;
namespace {

using testing::DirArchive;
using tests::support::run;

// Builds section record n with section_id "secN", the text of n as its id and n as its
// sequence_number. Only n == 1 is typed testscript; every other number is a testcase. The log_file
// is empty, so a test must set it where a section is to ask the archive for a file.
Value record(int n, Value parent = nullptr) {
    Map r;
    r.set("section_id", "sec" + std::to_string(n));
    r.set("section_type", n == 1 ? "testscript" : "testcase");
    r.set("log_file", "");
    r.set("parent_id", std::move(parent));
    r.set("sequence_number", n);
    r.set("id", std::to_string(n));
    return r;
}

// `tasks` tasks of `per_task` records each, numbered from 1 across tasks.
Value document(int tasks, int per_task) {
    List scripts;
    // The counter runs across tasks, so document(2, 3) holds ids 1 to 3 in task0 and 4 to 6 in
    // task1. This is why tests look up "4" or "5" to reach the second task.
    int n = 0;
    for (int t = 0; t < tasks; ++t) {
        List sections;
        for (int i = 0; i < per_task; ++i) sections.push_back(record(++n));
        // Each script names its task "taskT" and carries a summary counting one task.
        scripts.push_back(Map{{"meta", Map{{"task_id", "task" + std::to_string(t)}, {"name", "t.py"}, {"path", ""}}},
                              {"sections", std::move(sections)},
                              {"summary", Map{{"total_tasks", 1}, {"applicable_tasks", 1}}}});
    }
    // The top-level meta's exec_host becomes every section's host, and the top summary counts all
    // tasks.
    return Map{{"meta", Map{{"suite_name", "suite"}, {"result_id", "R"}, {"exec_host", "testhost"}}},
               {"scripts", std::move(scripts)},
               {"summary", Map{{"total_tasks", tasks}, {"applicable_tasks", tasks}}}};
}

// The archive lives in the fixture so it outlives every parser and section a test makes from it.
class ParserBase : public ::testing::Test {
protected:
    DirArchive archive{"/w"};
};

TEST_F(ParserBase, OptionsAndDefaults) {
    BaseResultsParser plain(archive);
    EXPECT_EQ(plain.uuid, "");
    EXPECT_EQ(plain.related_id, "N/A");
    EXPECT_EQ(plain.component, "N/A");
    EXPECT_EQ(plain.branch, "N/A");
    EXPECT_EQ(plain.created_by, "");
    EXPECT_TRUE(plain.meta_info.empty());
    EXPECT_FALSE(plain.store_results);
    EXPECT_EQ(plain.BLANK, "");
    EXPECT_EQ(plain._sequence_number, 0);
    EXPECT_EQ(plain.results(), Value(Map{}));
    EXPECT_FALSE(plain.parsed());

    // With no uuid option, uuid takes the result_id.
    BaseResultsParser by_result(archive, Map{{"result_id", "42"}});
    EXPECT_EQ(by_result.uuid, "42");
    // An explicit uuid wins over result_id, and meta_info is taken as given.
    BaseResultsParser both(archive, Map{{"result_id", "42"}, {"uuid", "U"}, {"meta_info", Map{{"k", 1}}}});
    EXPECT_EQ(both.uuid, "U");
    EXPECT_EQ(both.result_id, "42");
    EXPECT_EQ(both.meta_info.at("k"), Value(1));

    // An unknown option and wrongly typed values are refused: a numeric result_id is not turned
    // into text, and meta_info must be a map.
    EXPECT_THROW(BaseResultsParser(archive, Map{{"colour", "red"}}), TypeError);
    EXPECT_THROW(BaseResultsParser(archive, Map{{"result_id", 42}}), TypeError);
    EXPECT_THROW(BaseResultsParser(archive, Map{{"meta_info", "x"}}), TypeError);
}

TEST_F(ParserBase, CachedDocumentParsesLazilyOnce) {
    BaseResultsParser parser(archive);
    // set_results alone does not parse; the first get_section builds the index.
    parser.set_results(document(2, 3));
    auto s2 = parser.get_section("2");
    ASSERT_NE(s2, nullptr);
    EXPECT_TRUE(parser.parsed());
    EXPECT_EQ(s2->at("section_id"), Value("sec2"));
    // The same pointer back shows the index was kept rather than rebuilt.
    EXPECT_EQ(parser.get_section("2"), s2);  // no second parse
    // Two tasks of three records give six indexed sections; id 7 is past them and yields null
    // rather than an error.
    EXPECT_EQ(parser.sections_dict().size(), 6u);
    EXPECT_EQ(parser.get_section("7"), nullptr);
    EXPECT_EQ(s2->host, Value("testhost"));
}

// A document whose scripts are still text answers its overview without
// decoding them, and every first need of the whole document then answers
// as the document decoded at once.
TEST_F(ParserBase, PartlyDecodedDocumentAnswersAsTheWholeOne) {
    // The eager parser decodes the same text whole and serves as the reference every partly
    // decoded parser is compared with.
    const std::string text = to_json(document(3, 4));
    BaseResultsParser eager(archive);
    eager.set_results(parse_json(text));
    eager.parse();
    // The kept text, watched: it is let go once decoded.
    std::weak_ptr<const KeptText> watched;
    auto partly = [&](BaseResultsParser& parser) {
        // As the asserts check, this scan decodes meta but keeps scripts as text.
        ScannedJson scanned = scan_json(TextBuffer(text), 200);
        ASSERT_TRUE(scanned.kept);
        ASSERT_TRUE(scanned.kept->contains("scripts"));
        ASSERT_FALSE(scanned.kept->contains("meta"));
        // The weak pointer does not keep the text alive, so its expiry shows the parser dropped
        // its last owner.
        watched = scanned.kept;
        // Handing over the decoded part with the kept text lets parse() succeed without decoding
        // scripts; parsed() is then true while fully_decoded() is false.
        parser.set_results(std::move(scanned.value), std::move(scanned.kept));
        parser.parse();
    };
    // Each case is one entry point that, used first, must force the remaining decode.
    struct Case {
        const char* need;
        std::function<void(BaseResultsParser&)> use;
    } cases[] = {
        {"results", [](BaseResultsParser& p) { (void)p.results(); }},
        {"const results", [](const BaseResultsParser& p) { (void)p.results(); }},
        {"get_section", [](BaseResultsParser& p) { (void)p.get_section("5"); }},
        {"sections_dict", [](const BaseResultsParser& p) { (void)p.sections_dict(); }},
        {"get_task_names", [](BaseResultsParser& p) { (void)p.get_task_names(); }},
        {"scripts", [](const BaseResultsParser& p) { (void)p.scripts(); }},
        {"complete", [](BaseResultsParser& p) { run(p.complete()); }},
    };
    // A fresh parser per case makes each entry point the first need.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.need);
        BaseResultsParser parser(archive);
        partly(parser);
        EXPECT_TRUE(parser.parsed());
        // The overview comes from the decoded meta alone and still matches the eager one.
        EXPECT_EQ(to_json(parser.get_overview()), to_json(eager.get_overview()));
        EXPECT_FALSE(parser.fully_decoded());
        EXPECT_FALSE(watched.expired());
        c.use(parser);
        EXPECT_TRUE(parser.fully_decoded());
        EXPECT_TRUE(watched.expired());
        EXPECT_TRUE(parser.parsed());
        // After the need, the results re-serialize to exactly the original text, and every eager
        // section has a counterpart with the same record and host.
        EXPECT_EQ(to_json(parser.results()), text);
        ASSERT_EQ(parser.sections_dict().size(), eager.sections_dict().size());
        for (const auto& [id, section] : eager.sections_dict()) {
            auto mine = parser.get_section(id);
            ASSERT_NE(mine, nullptr) << id;
            EXPECT_EQ(mine->record_json(), section->record_json());
            EXPECT_EQ(mine->host, section->host);
        }
    }
}

// The index of a document kept partly as text is built beside its
// decoding, on the worker pool: the loop never makes a section.
TEST_F(ParserBase, CompletingBuildsTheIndexOffTheLoop) {
    // WatchedArchive records which threads call into it.
    testing::WatchedArchive watched("/w");
    BaseResultsParser parser(watched);
    // Records with a log file: a section asks the archive where it is.
    Value doc = document(3, 4);
    // Giving every record a log file makes section construction call the archive, so the calling
    // threads reveal where sections were made.
    for (Value& script : doc.at("scripts").as_list())
        for (Value& r : script.at("sections").as_list()) r.as_map().set("log_file", "task.log");
    ScannedJson scanned = scan_json(TextBuffer(to_json(doc)), 200);
    ASSERT_TRUE(scanned.kept && scanned.kept->contains("scripts"));
    parser.set_results(std::move(scanned.value), std::move(scanned.kept));
    parser.parse();
    // Calls made so far are cleared so that only those during complete() are counted.
    watched.forget();
    run(parser.complete());
    EXPECT_EQ(parser.sections_dict().size(), 12u);
    // Some archive calls happened, and none on the test's own thread, so sections were built on
    // the pool.
    const auto threads = watched.threads();
    EXPECT_FALSE(threads.empty());
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// Needs that meet a decoding under way on the worker pool: awaiters share
// it, a need on the loop meanwhile decodes at once (the pool's work is then
// dropped), and a document replaced meanwhile stays.
TEST_F(ParserBase, DecodingUnderWayMeetsOtherNeeds) {
    const std::string text = to_json(document(2, 3));
    auto partly = [&](BaseResultsParser& parser) {
        ScannedJson scanned = scan_json(TextBuffer(text), 200);
        parser.set_results(std::move(scanned.value), std::move(scanned.kept));
        parser.parse();
    };
    boost::asio::io_context ioc;
    // use_future lets get() rethrow any exception the coroutine ended with.
    auto spawn = [&](boost::asio::awaitable<void> aw) { return boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future); };

    // Two awaiters of one parser's complete() share a single decoding, and both finish with the
    // full index.
    BaseResultsParser shared(archive);
    partly(shared);
    auto a = spawn(shared.complete());
    auto b = spawn(shared.complete());
    ioc.run();
    a.get();
    b.get();
    EXPECT_TRUE(shared.fully_decoded());
    EXPECT_EQ(shared.sections_dict().size(), 6u);

    // A get_section on the loop while complete() waits on the pool decodes at once. The pool's
    // result is then dropped, so the section taken first stays the indexed one.
    BaseResultsParser met(archive);
    partly(met);
    std::shared_ptr<LogSection> held;
    auto c = spawn(met.complete());
    auto take = [&]() -> boost::asio::awaitable<void> {
        held = met.get_section("4");
        co_return;
    };
    auto d = spawn(take());
    // run() returned when work ran out, which leaves the io_context stopped, so restart() is
    // needed before running it again.
    ioc.restart();
    ioc.run();
    c.get();
    d.get();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(met.get_section("4"), held);
    EXPECT_EQ(to_json(met.results()), text);

    // A document set while the decoding is under way is not overwritten by that decoding's result:
    // only the one-record document remains.
    BaseResultsParser replaced(archive);
    partly(replaced);
    auto e = spawn(replaced.complete());
    auto replace = [&]() -> boost::asio::awaitable<void> {
        replaced.set_results(document(1, 1));
        co_return;
    };
    auto f = spawn(replace());
    ioc.restart();
    ioc.run();
    e.get();
    f.get();
    EXPECT_EQ(replaced.results(), document(1, 1));
    EXPECT_EQ(replaced.get_section("4"), nullptr);
    EXPECT_NE(replaced.get_section("1"), nullptr);
}

// A decoding whose awaiter is cancelled (its client gone) while the work
// waits for a worker, and one whose document is replaced meanwhile: the
// values it decodes and drops leave the parser's room in the parse memory
// bound with them.
TEST_F(ParserBase, DecodedValuesNotTakenLeaveTheParsersRoom) {
    ParseMemory& memory = ParseMemory::shared();
    // The shared bound must start empty so the final check shows nothing was left behind.
    ASSERT_EQ(memory.used(), 0);
    // Its big member kept as text is not the records: no index is built
    // beside the decoding.
    Value doc = document(1, 2);
    // The 5000-line attachment makes a big member that the scan keeps as text, while scripts is
    // decoded, as the asserts check.
    List attachment;
    for (int k = 0; k < 5000; ++k) attachment.push_back("line " + std::to_string(k));
    doc.as_map().set("attachment", std::move(attachment));
    const std::string text = to_json(doc);
    // The same run is done once with the awaiter cancelled and once with the document replaced.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "document replaced" : "awaiter cancelled");
        {
            // Both workers busy until released: the decoding waits its turn.
            WorkerPool pool(2);
            // Both posted jobs block on this condition until release is set, so the decoding that
            // complete() queues cannot start.
            std::mutex mutex;
            std::condition_variable changed;
            int busy = 0;
            bool release = false;
            for (int k = 0; k < 2; ++k)
                boost::asio::post(worker_pool(), [&] {
                    std::unique_lock lock(mutex);
                    ++busy;
                    changed.notify_all();
                    changed.wait(lock, [&] { return release; });
                });
            {
                std::unique_lock lock(mutex);
                // The parser starts only once both workers are certainly occupied.
                changed.wait(lock, [&] { return busy == 2; });
            }
            BaseResultsParser parser(archive);
            ScannedJson scanned = scan_json(TextBuffer(text), 4096);
            ASSERT_TRUE(scanned.kept && scanned.kept->contains("attachment"));
            ASSERT_FALSE(scanned.kept->contains("scripts"));
            parser.set_results(std::move(scanned.value), std::move(scanned.kept));
            parser.parse();
            // own_room makes the parser account its held bytes in the parse memory; before is that
            // amount.
            parser.own_room();
            const std::int64_t before = parser.held_bytes();
            ASSERT_GT(before, 0);
            boost::asio::io_context ioc;
            boost::asio::cancellation_signal cancel;
            bool ended = false;
            std::exception_ptr failure;
            // The completion handler notes that the coroutine ended and with which exception, if
            // any.
            auto record = [&ended, &failure](std::exception_ptr e) {
                ended = true;
                failure = e;
            };
            // The cancellation slot ties the signal to this coroutine, so emit reaches the
            // awaiting complete().
            boost::asio::co_spawn(ioc, parser.complete(), boost::asio::bind_cancellation_slot(cancel.slot(), record));
            // Until the decoding has its room and is queued for a worker.
            while (memory.used() == before) ASSERT_EQ(ioc.poll_one(), 1u);
            if (replaced)
                parser.set_results(parse_json(text));
            else
                cancel.emit(boost::asio::cancellation_type::terminal);
            {
                // Freeing the workers lets the queued decoding run and its unwanted result be
                // dropped.
                std::lock_guard lock(mutex);
                release = true;
                changed.notify_all();
            }
            ioc.run();
            ASSERT_TRUE(ended);
            // A cancelled awaiter ends with an exception; a replaced document ends normally.
            EXPECT_EQ(failure != nullptr, !replaced);
            EXPECT_FALSE(parser.fully_decoded() && !replaced);
            // The room taken for the dropped values is given back: both the parser's held bytes
            // and the shared total return to before.
            EXPECT_EQ(parser.held_bytes(), before);
            EXPECT_EQ(memory.used(), before);
        }
        // Once the parser and pool are destroyed, the shared bound is back to zero.
        EXPECT_EQ(memory.used(), 0);
    }
}

TEST_F(ParserBase, TaskNamesAndOverview) {
    BaseResultsParser parser(archive);
    Value doc = document(3, 2);
    // The old meta summary keeps its key position, but the overview fills it with the document's
    // top-level summary.
    doc["meta"]["summary"] = "old";  // keeps its place, takes the document's summary
    doc["meta"]["job"] = "j";
    parser.set_results(doc);
    // Task names follow script order, and sequence_number is the zero-based position: 0, 1, 2
    // here.
    Value tasks = parser.get_task_names();
    ASSERT_EQ(tasks.as_list().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tasks.as_list()[i].at("task_id"), Value("task" + std::to_string(i)));
        EXPECT_EQ(tasks.as_list()[i].at("sequence_number"), Value(i));
    }
    Value overview = parser.get_overview();
    std::vector<std::string> keys;
    for (const auto& [k, v] : overview.as_map()) keys.push_back(k.str());
    // Key order is the meta's own, with no summary appended at the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"suite_name", "result_id", "exec_host", "summary", "job"}));
    EXPECT_EQ(overview.at("summary"), doc.at("summary"));
    // The overview is a copy: editing it changes neither the stored result_id nor the stored
    // summary.
    overview["result_id"] = "LOG0000001";
    EXPECT_EQ(parser.results().at("meta").at("result_id"), Value("R"));
    EXPECT_EQ(parser.results().at("meta").at("summary"), Value("old"));
}

TEST_F(ParserBase, RawDocument) {
    BaseResultsParser parser(archive);
    Map zeros{{"pass", 0}, {"fail", 0}, {"total_tasks", 0}, {"applicable_tasks", 0}};
    // A raw document with no scripts yields no tasks and no sections, and its summary passes
    // through as is.
    parser.set_results(Map{{"meta", Map{{"result_format", "raw"}, {"exec_host", ""}}},
                           {"scripts", List{}},
                           {"summary", zeros}});
    EXPECT_TRUE(parser.get_task_names().as_list().empty());
    EXPECT_TRUE(parser.sections_dict().empty());
    EXPECT_EQ(parser.get_overview().at("summary"), Value(zeros));
}

TEST_F(ParserBase, IndexKeysAndReplacement) {
    BaseResultsParser parser(archive);
    Value doc = document(2, 2);
    // The second task's first record takes the id of the first task's first.
    doc["scripts"].as_list()[1]["sections"].as_list()[0]["id"] = "1";
    // A numeric id is not indexed, so only "1" (now sec3) and "2" (sec2) remain: two entries.
    doc["scripts"].as_list()[1]["sections"].as_list()[1]["id"] = 4;  // not text
    // A task without sections contributes nothing.
    doc["scripts"].as_list().push_back(Map{{"meta", Map{{"task_id", "empty"}}}});
    parser.set_results(doc);
    ASSERT_NE(parser.get_section("1"), nullptr);
    EXPECT_EQ(parser.get_section("1")->at("section_id"), Value("sec3"));
    EXPECT_EQ(parser.get_section("4"), nullptr);
    EXPECT_EQ(parser.sections_dict().size(), 2u);
    // The replaced id keeps its first place.
    EXPECT_EQ(parser.sections_dict().begin()->first, "1");
}

TEST_F(ParserBase, ParseAgainMakesNewSections) {
    BaseResultsParser parser(archive);
    parser.set_results(document(1, 2));
    parser.parse();
    auto first = parser.get_section("1");
    // An explicit second parse builds new section objects, so a pointer held from before no longer
    // matches the index.
    parser.parse();
    EXPECT_NE(parser.get_section("1"), nullptr);
    EXPECT_NE(parser.get_section("1"), first);
}

TEST_F(ParserBase, SectionSharesItsRecordWithTheDocument) {
    BaseResultsParser parser(archive);
    parser.set_results(document(1, 2));
    auto s = parser.get_section("2");
    // A write through the section lands in the document's record, showing the two share storage.
    s->set("written", true);
    EXPECT_EQ(parser.results().at("scripts").as_list()[0].at("sections").as_list()[1].at("written"), Value(true));
    Value& rec = parser.results()["scripts"].as_list()[0]["sections"].as_list()[1];
    // A second LogSection over the same record reference sees writes made by either one, compares
    // equal by content, and is still a distinct object.
    LogSection other(archive, rec, nullptr);
    other.set("also", 1);
    EXPECT_EQ(s->at("also"), Value(1));
    EXPECT_TRUE(*s == other);
    EXPECT_NE(s.get(), &other);
}

// Sections callers hold stay readable and writable whatever later happens
// to the document: replaced whole, its scripts reassigned, parsed again.
TEST_F(ParserBase, HeldSectionsOutliveDocumentChanges) {
    // Each change drops or replaces the record under section 5 in a different way.
    struct Case {
        const char* what;
        std::function<void(BaseResultsParser&)> change;
    } cases[] = {
        {"set_results", [](BaseResultsParser& p) { p.set_results(document(1, 1)); }},
        {"scripts assigned", [](BaseResultsParser& p) { p.results()["scripts"] = List{}; }},
        {"document cleared", [](BaseResultsParser& p) { p.results() = Value(); }},
        {"parsed again", [](BaseResultsParser& p) {
             p.results()["scripts"] = document(1, 1).at("scripts");
             p.parse();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BaseResultsParser parser(archive);
        parser.set_results(document(2, 3));
        auto s = parser.get_section("5");
        ASSERT_NE(s, nullptr);
        c.change(parser);
        EXPECT_EQ(s->at("section_id"), Value("sec5"));
        s->set("seen", true);
        EXPECT_EQ(s->get("seen"), Value(true));
        // Seven keys: the six from record() plus "seen".
        EXPECT_EQ(s->size(), 7u);
    }
}

// Sections and executions kept past their archive report it instead of
// reading freed memory.
TEST(ArchiveLifetime, SectionsAndExecutionsOutlivingTheArchive) {
    testing::TempDir tmp;
    // The section and the execution must fail cleanly, not read freed memory, once the archive
    // leaves its scope.
    tmp.write("task.log", "line\n");
    std::shared_ptr<LogSection> section;
    std::optional<LogExecute> execution;
    {
        DirArchive archive(tmp.path());
        Value rec = Map{{"id", "1"}, {"log_file", "task.log"}};
        section = std::make_shared<LogSection>(archive, rec, "h");
        execution.emplace(archive);
        execution->logfile = (tmp.path() / "task.log").string();
        EXPECT_EQ(run_until_complete(section->read_logs()).at("count"), Value(5));
    }
    // The record itself stays readable, but every call that needs the archive throws Error.
    EXPECT_EQ(section->at("id"), Value("1"));
    EXPECT_THROW(section->archive(), Error);
    EXPECT_THROW(run_until_complete(section->read_logs()), Error);
    EXPECT_THROW(run_until_complete(section->read_log_lines()), Error);
    EXPECT_THROW(run_until_complete(section->all_executions()), Error);
    EXPECT_THROW(run_until_complete(execution->read_logs()), Error);
}

// Numbering as a parser does it: per task, the task's record, a test case
// under it and a section under the test case; the counter runs across tasks.
TEST_F(ParserBase, NumberingAndParents) {
    BaseResultsParser parser(archive);
    List records;
    // Numbers a record under the given enclosing record and stores it, so it can enclose the next
    // call's record.
    auto make = [&](const Map* enclosing) -> const Map& {
        auto n = parser.number_record(enclosing);
        records.push_back(Map{{"parent_id", n.parent_id}, {"parents", n.parents},
                              {"sequence_number", n.sequence_number}, {"id", n.id}});
        return records.back().as_map();
    };
    for (int task = 0; task < 2; ++task) {
        Map own = make(nullptr);
        Map testcase = make(&own);
        make(&testcase);
    }
    // A child's parent_id is the enclosing id, and its parents are the enclosing parents followed
    // by the enclosing sequence number. Example: record 3 under 2, whose parents are [1], gets [1,
    // 2].
    struct Want {
        int number;
        Value parent_id;
        List parents;
    } want[] = {
        {1, nullptr, {}}, {2, "1", {1}}, {3, "2", {1, 2}},
        {4, nullptr, {}}, {5, "4", {4}}, {6, "5", {4, 5}},
    };
    ASSERT_EQ(records.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const Value& r = records[i];
        EXPECT_EQ(r.at("sequence_number"), Value(want[i].number));
        EXPECT_EQ(r.at("id"), Value(std::to_string(want[i].number)));
        EXPECT_EQ(r.at("parent_id"), want[i].parent_id);
        EXPECT_EQ(r.at("parents"), Value(want[i].parents));
    }
    // The counter advanced once per call, six in all across both tasks.
    EXPECT_EQ(parser._sequence_number, 6);
}

// What counts as an enclosing record: the rule the reader's records and
// every other parser's share.
TEST_F(ParserBase, NumberingUnderUnusualEnclosingRecords) {
    BaseResultsParser parser(archive);
    struct Case {
        const char* what;
        std::optional<Map> enclosing;
        bool enclosed;
        Value parent_id;
        List parents;
    } cases[] = {
        {"none", std::nullopt, false, nullptr, {}},
        {"empty record", Map{}, false, nullptr, {}},
        {"no id", Map{{"parents", List{3}}, {"sequence_number", 4}}, true, nullptr, {3, 4}},
        {"unnumbered", Map{{"id", "x"}, {"parents", List{3}}}, true, "x", {}},
        {"number 0", Map{{"id", "x"}, {"parents", List{3}}, {"sequence_number", 0}}, true, "x", {}},
        {"no parents", Map{{"id", "9"}, {"sequence_number", 9}}, true, "9", {9}},
    };
    // The counter grows by one per call, whatever the enclosing record looks like.
    std::int64_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the table, an empty map counts as no enclosing record. Without an id, parent_id is
        // null but the parents are still extended. Without a sequence number, or with 0, the
        // parents come out empty even when the enclosing record lists some.
        auto n = parser.number_record(c.enclosing ? &*c.enclosing : nullptr);
        EXPECT_EQ(n.sequence_number, ++expected);
        EXPECT_EQ(n.id, std::to_string(expected));
        EXPECT_EQ(n.enclosed, c.enclosed);
        EXPECT_EQ(n.parent_id, c.parent_id);
        EXPECT_EQ(Value(n.parents), Value(c.parents));
    }
}

// A failed index build leaves no index: every later call fails again
// instead of answering from a partial index.
TEST_F(ParserBase, FailedParseLeavesNoIndex) {
    struct Case {
        const char* what;
        Value doc;
        const char* kind;
    };
    // Each broken document fails the index build with a different error kind.
    Value no_id = document(1, 3);
    no_id["scripts"].as_list()[0]["sections"].as_list()[2].as_map().erase("id");
    Value null_meta = document(1, 1);
    null_meta["meta"] = nullptr;
    Value bad_window = document(1, 2);
    bad_window["scripts"].as_list()[0]["sections"].as_list()[1]["log_start"] = nullptr;
    Case cases[] = {{"empty document", Map{}, "TypeError"}, {"record without id", no_id, "KeyError"},
                    {"null meta", null_meta, "TypeError"}, {"bad window", bad_window, "TypeError"}};
    for (auto& c : cases) {
        // Decoded whole, or with every member still text: a parse that
        // waited for the decoding fails there as the eager one fails.
        for (bool waits : {false, true}) {
            SCOPED_TRACE(waits ? "members kept as text" : "decoded");
            BaseResultsParser parser(archive);
            if (waits) {
                // Scanning with 0 keeps every member as text, so the failure surfaces only when
                // the deferred decode runs.
                ScannedJson scanned = scan_json(TextBuffer(to_json(c.doc)), 0);
                // An empty document has nothing to keep: it fails eagerly.
                const bool kept = scanned.kept != nullptr;
                parser.set_results(std::move(scanned.value), std::move(scanned.kept));
                // With kept text, parse() itself succeeds and the error comes at the first need.
                if (kept) parser.parse();
            } else {
                parser.set_results(c.doc);
            }
            // The first need raises the expected kind; afterwards the parser is unparsed with an
            // empty index, and later calls fail again.
            EXPECT_EQ(error_kind([&] { parser.get_section("1"); }), c.kind) << c.what;
            EXPECT_FALSE(parser.parsed()) << c.what;
            EXPECT_TRUE(parser.sections_dict().empty()) << c.what;
            EXPECT_THROW(parser.get_section("1"), Error) << c.what;
            EXPECT_THROW(parser.get_overview(), Error) << c.what;
        }
    }
    BaseResultsParser parser(archive);
    parser.set_results(no_id);
    // On a decoded document, an explicit parse() raises the build's error directly.
    EXPECT_THROW(parser.parse(), KeyError);
}

TEST_F(ParserBase, TaskListAndOverviewFailures) {
    BaseResultsParser parser(archive);
    Value doc = document(2, 1);
    // A script missing task_id makes the task list fail instead of skipping that script.
    doc["scripts"].as_list()[1]["meta"].as_map().erase("task_id");
    parser.set_results(doc);
    EXPECT_THROW(parser.get_task_names(), KeyError);

    BaseResultsParser no_meta(archive);
    no_meta.set_results(Map{{"scripts", List{}}, {"summary", Map{}}});
    // A document without meta has no overview and throws TypeError.
    EXPECT_THROW(no_meta.get_overview(), TypeError);
}

}  // namespace
}  // namespace zolto::log::commands::parser::parsercore
