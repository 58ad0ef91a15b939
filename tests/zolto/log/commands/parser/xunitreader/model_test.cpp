/*
 * Tests for a model in which each TestCase is seeded with an outcome word and an optional type,
 * message and trace, then replayed into a result. Replay always counts the run, then files the
 * case into errors, failures or skipped with text built from those parts. A TestSuite owns cases
 * and replays them in order into one shared TestResult. Reading an outcome before any seed raises
 * KeyError, while names and captured output work without one. The base result formats missing
 * parts as "None", whereas TestResult leaves them out.
 */
#include "zolto/log/commands/parser/xunitreader/model.hpp"

#include <gtest/gtest.h>

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::parser::xunitreader {

using viewcore::KeyError;
using viewcore::TypeError;
namespace {

// Holds the arguments for TestCase::seed: the word picks the outcome, and each of the three texts
// may be absent.
struct Seed {
    std::string word;
    OptText type{}, message{}, trace{};
};

// Fixed default class and method names let the naming tests below rely on "p.C" and "t".
TestCase seeded(const Seed& s, OptText classname = "p.C", std::string name = "t") {
    TestCase tc(std::move(classname), std::move(name));
    tc.seed(s.word, s.type, s.message, s.trace);
    return tc;
}

// One replay of each outcome: which list grows and with what text.
TEST(TestModel, ReplayRecordsTheSeededOutcome) {
    // The enumerator order matches the lists array built per case, so a List value indexes it
    // directly. List::none is 0, the nullptr slot the inner loop never touches.
    enum class List { none, errors, failures, skipped };
    struct Case {
        const char* label;
        Seed seed;
        List list;
        std::string text;
    } cases[] = {
        {"success", {"success", "T", "m", "tr"}, List::none, ""},
        {"error with all three", {"error", "E", "boom", "at line 3"}, List::errors, "E: boom\n\nat line 3"},
        {"failure, message only", {"fail", std::nullopt, "differs", std::nullopt}, List::failures, "differs"},
        {"failure, type only", {"fail", "AssertionError", std::nullopt, std::nullopt}, List::failures,
         "AssertionError"},
        {"failure, nothing", {"fail", std::nullopt, std::nullopt, std::nullopt}, List::failures, ""},
        {"failure, empty texts", {"fail", "", "", ""}, List::failures, ""},
        {"skip with message, no type", {"skip", std::nullopt, "no device", std::nullopt}, List::skipped,
         "None: no device"},
        {"skip, nothing", {"skip", std::nullopt, std::nullopt, std::nullopt}, List::skipped, "None: None"},
        {"skip with type and trace", {"skip", "pytest.skip", std::nullopt, "why"}, List::skipped, "pytest.skip: why"},
        // The words of a general unit-test model are not the reader's words.
        {"unknown word", {"passed", "T", "m", std::nullopt}, List::none, ""},
        {"word of another model", {"failure", "T", "m", std::nullopt}, List::none, ""},
        {"case matters", {"Skip", std::nullopt, std::nullopt, std::nullopt}, List::none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestCase tc = seeded(c.seed);
        TestResult tr = tc.run();
        EXPECT_EQ(tr.testsRun, 1);
        // Slot 0 is null because the loop starts at 1; it only keeps indices aligned with List.
        const std::vector<BaseTestResult::Entry>* lists[] = {nullptr, &tr.errors, &tr.failures, &tr.skipped};
        // Every list other than the expected one must stay empty, so each case lands in exactly
        // one list or, for unknown words, in none.
        for (int i = 1; i < 4; ++i) {
            if (i == static_cast<int>(c.list)) {
                ASSERT_EQ(lists[i]->size(), 1u);
                // The entry points at the case that ran, not a copy, so identity can be compared.
                EXPECT_EQ((*lists[i])[0].first, &tc);
                EXPECT_EQ((*lists[i])[0].second, c.text);
            } else {
                EXPECT_TRUE(lists[i]->empty()) << "list " << i;
            }
        }
    }
}

// The words are matched exactly and case-sensitively. good holds only for success and skip, bad is
// its negation, and an unknown word such as "passed" is bad without being failed or errored.
TEST(TestModel, OutcomePropertiesFollowTheWord) {
    struct Case {
        std::string word;
        bool success, skipped, failed, errored, good;
    } cases[] = {
        {"success", true, false, false, false, true},
        {"skip", false, true, false, false, true},
        {"fail", false, false, true, false, false},
        {"error", false, false, false, true, false},
        {"passed", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        TestCase tc = seeded({c.word});
        EXPECT_EQ(tc.success(), c.success);
        EXPECT_EQ(tc.skipped(), c.skipped);
        EXPECT_EQ(tc.failed(), c.failed);
        EXPECT_EQ(tc.errored(), c.errored);
        EXPECT_EQ(tc.good(), c.good);
        EXPECT_EQ(tc.bad(), !c.good);
    }
}

TEST(TestModel, Texts) {
    struct Case {
        const char* label;
        Seed seed;
        OptText text_message, alltext;
    } cases[] = {
        {"all three", {"fail", "T", "m", "tr"}, "m\n\ntr", "T: m\n\ntr"},
        {"type and trace", {"fail", "T", std::nullopt, "tr"}, "tr", "T\n\ntr"},
        {"message only", {"fail", std::nullopt, "m", std::nullopt}, "m", "m"},
        {"nothing", {"fail", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {"empty texts", {"fail", "", "", ""}, std::nullopt, std::nullopt},
        {"white-space trace counts", {"fail", std::nullopt, std::nullopt, "  "}, "  ", "  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestCase tc = seeded(c.seed);
        // _textMessage joins message and trace with a blank line, so "m" and "tr" give "m\n\ntr".
        // alltext puts "T: " before it, or just "T" plus a blank line when there is no message.
        // Empty strings count as absent and yield nullopt, while white space is kept.
        EXPECT_EQ(tc._textMessage(), c.text_message);
        EXPECT_EQ(tc.alltext(), c.alltext);
    }

    // stdall joins stdout and stderr with one newline, skips absent or empty parts, and gives ""
    // rather than nullopt when both are missing.
    struct Out {
        OptText out, err;
        std::string all;
    } outs[] = {{"o", std::nullopt, "o"}, {"o", "e", "o\ne"}, {std::nullopt, "e", "e"},
                {std::nullopt, std::nullopt, ""}, {"", "", ""}};
    for (const auto& o : outs) {
        TestCase tc(std::nullopt, "t");
        tc.stdout_ = o.out;
        tc.stderr_ = o.err;
        EXPECT_EQ(tc.stdall(), o.all);
    }
}

TEST(TestModel, NamesAndIdentity) {
    struct Case {
        std::string classname, basename;
    } cases[] = {{"a.b.C", "C"}, {"C", "C"}, {"a.b.", ""}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.classname);
        // basename keeps the text after the last dot, so "a.b." yields "" and a name without dots
        // is returned whole.
        EXPECT_EQ(TestCase(c.classname, "t").basename(), c.basename);
    }
    // An absent class name makes basename throw, yet id and str print it as "None".
    EXPECT_THROW(TestCase(std::nullopt, "t").basename(), TypeError);

    TestCase tc("p.C", "t");
    EXPECT_EQ(tc.id(), "p.C.t");
    EXPECT_EQ(tc.str(), "t (p.C)");
    EXPECT_EQ(tc.repr(), "<p.C testMethod=t>");
    TestCase nameless(std::nullopt, "t");
    EXPECT_EQ(nameless.id(), "None.t");
    EXPECT_EQ(nameless.str(), "t (None)");

    // The hash follows both class and method name, so equal names give equal hashes across
    // distinct objects.
    EXPECT_EQ(TestCase("p.C", "t").hash(), tc.hash());
    EXPECT_NE(TestCase("p.C", "u").hash(), tc.hash());
    EXPECT_NE(TestCase("p.D", "t").hash(), tc.hash());
}

TEST(TestModel, UnseededCaseFailsWhereTheOutcomeIsRead) {
    TestCase tc("p.C", "t");
    // Each outcome reader throws KeyError until seed has run, including replay and derived
    // predicates such as bad.
    EXPECT_THROW(tc.run(), KeyError);
    EXPECT_THROW(tc._textMessage(), KeyError);
    EXPECT_THROW(tc.alltext(), KeyError);
    EXPECT_THROW(tc.success(), KeyError);
    EXPECT_THROW(tc.bad(), KeyError);
    // Output and names need no outcome.
    EXPECT_EQ(tc.stdall(), "");
    EXPECT_EQ(tc.id(), "p.C.t");
}

TEST(TestModel, SeedReplacesEverything) {
    TestCase tc = seeded({"fail", "T", "m", "tr"});
    // Seeding with only a word resets the type, message and trace to their nullopt defaults
    // instead of keeping the earlier ones.
    tc.seed("success");
    EXPECT_TRUE(tc.success());
    EXPECT_EQ(tc.typename_, std::nullopt);
    EXPECT_EQ(tc.message, std::nullopt);
    EXPECT_EQ(tc.trace, std::nullopt);
}

// A suite replays its cases, in order, into one result; the counts are
// those of the words.
TEST(TestModel, SuiteReplaysIntoOneResult) {
    TestSuite empty;
    TestResult untouched;
    // An empty suite leaves the result untouched, with testsRun still 0.
    empty.get_tr(untouched);
    EXPECT_EQ(untouched.testsRun, 0);

    TestSuite suite;
    // Each method name equals its word, so entries can be told apart later. "other" counts in
    // testsRun but enters no list, giving 6 runs against 4 filed entries.
    for (auto word : {"success", "fail", "skip", "error", "fail", "other"}) {
        auto tc = std::make_unique<TestCase>("p.C", word);
        tc->seed(word);
        suite.addTest(std::move(tc));
    }
    TestResult tr;
    suite.get_tr(tr);
    EXPECT_EQ(tr.testsRun, 6);
    EXPECT_EQ(tr.errors.size(), 1u);
    ASSERT_EQ(tr.failures.size(), 2u);
    EXPECT_EQ(tr.skipped.size(), 1u);
    // In the order of the suite.
    EXPECT_EQ(tr.failures[0].first, &*std::next(suite.begin()));
    // Entries hold base-class pointers, hence the cast back to TestCase to read methodname.
    EXPECT_EQ(static_cast<const TestCase*>(tr.failures[1].first)->methodname, "fail");
    EXPECT_EQ(static_cast<const TestCase*>(tr.errors[0].first)->methodname, "error");
}

// The base result writes missing items as "None", the model's own skips
// empty ones.
TEST(TestModel, BaseResultKeepsItsOwnText) {
    TestCase tc = seeded({"error", std::nullopt, "m", std::nullopt});
    BaseTestResult base;
    tc.run(base);
    ASSERT_EQ(base.errors.size(), 1u);
    // The base result prints a missing type as "None", so the message "m" becomes "None: m".
    EXPECT_EQ(base.errors[0].second, "None: m");
}

}  // namespace
}  // namespace zolto::log::commands::parser::xunitreader
