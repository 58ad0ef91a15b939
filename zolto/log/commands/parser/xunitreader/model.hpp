// The small test model the xunit reader rebuilds a file into before it
// writes the results document: one TestSuite per suite element holding one
// TestCase per test case element, each seeded with the outcome the file
// reports, and one TestResult per suite into which the suite's test cases
// are replayed, so the result holds the number of tests run and the lists
// of errors, failures and skips. Nothing is executed: `run` only replays
// the seeded outcome.
//
// The three classes extend a small unit-test base of our own (the Base*
// classes below). Outcome words: "success", "fail", "error" and "skip",
// the words the reader seeds; any other word is kept but recorded as run
// only.
//
// Used by XunitParser on one thread within one reading of one file; not
// thread-safe. A TestResult points at the test cases replayed into it: the
// suite that owns them must outlive it. Errors come from the viewing half's
// family (errors.hpp): asking for an outcome of a case that was never
// seeded throws KeyError("result"); `basename` without a class name throws
// TypeError.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::parser::xunitreader {

using viewcore::Map;

using OptText = std::optional<std::string>;
// A duration in whole seconds, or none.
using OptSeconds = std::optional<std::chrono::seconds>;

class BaseTestCase;

// The exception information an error or failure is recorded with: its
// items (type name, message text), each text or none.
using ErrInfo = std::vector<OptText>;

// ---------------------------------------------------------------- unit base

// Records outcomes: the number of tests started and, per kind, pairs of the
// test case and a text.
class BaseTestResult {
public:
    using Entry = std::pair<const BaseTestCase*, std::string>;

    BaseTestResult() = default;
    BaseTestResult(const BaseTestResult&) = default;
    BaseTestResult(BaseTestResult&&) noexcept = default;
    BaseTestResult& operator=(const BaseTestResult&) = default;
    BaseTestResult& operator=(BaseTestResult&&) noexcept = default;
    virtual ~BaseTestResult() = default;

    std::int64_t testsRun = 0;
    std::vector<Entry> errors;
    std::vector<Entry> failures;
    std::vector<Entry> skipped;

    void startTest(const BaseTestCase& test);
    void stopTest(const BaseTestCase& test);
    void addSuccess(const BaseTestCase& test);
    void addSkip(const BaseTestCase& test, std::string reason);
    void addError(const BaseTestCase& test, const ErrInfo& err);
    void addFailure(const BaseTestCase& test, const ErrInfo& err);

protected:
    // The text an error or failure is recorded with: "Type: value" with a
    // missing item written "None".
    virtual std::string _exc_info_to_string(const ErrInfo& err, const BaseTestCase& test) const;
};

class BaseTestCase {
public:
    virtual ~BaseTestCase() = default;
    virtual void setUp() = 0;
    virtual void tearDown() = 0;
    virtual void runTest() = 0;
};

// An ordered collection of owned tests, in the order of adding.
template <class Test>
class BaseTestSuite {
public:
    void addTest(std::unique_ptr<Test> test) { tests_.push_back(std::move(test)); }
    std::size_t size() const { return tests_.size(); }
    bool empty() const { return tests_.empty(); }
    // Iterates the tests themselves (not their owners).
    struct const_iterator {
        using iterator_category = std::forward_iterator_tag;
        using value_type = Test;
        using difference_type = std::ptrdiff_t;
        using pointer = const Test*;
        using reference = const Test&;
        typename std::vector<std::unique_ptr<Test>>::const_iterator it;
        const Test& operator*() const { return **it; }
        const Test* operator->() const { return it->get(); }
        const_iterator& operator++() {
            ++it;
            return *this;
        }
        const_iterator operator++(int) { return {it++}; }
        bool operator==(const const_iterator&) const = default;
    };
    const_iterator begin() const { return {tests_.begin()}; }
    const_iterator end() const { return {tests_.end()}; }

private:
    std::vector<std::unique_ptr<Test>> tests_;
};

// ---------------------------------------------------------------- model

class TestResult : public BaseTestResult {
public:
    // The suite's duration, set by the reader after the replay.
    OptSeconds time;

protected:
    // The non-empty items joined by ": "; empty when none is.
    std::string _exc_info_to_string(const ErrInfo& err, const BaseTestCase& test) const override;
};

class TestCase : public BaseTestCase {
public:
    using TR_CLASS = TestResult;

    TestCase(OptText classname, std::string methodname);

    OptText classname;
    std::string methodname;
    // The outcome word; none until seeded.
    OptText result;
    // Type name, message and detail text of the reported outcome, kept
    // unchanged (a trailing underscore where the name is a C++ keyword or a
    // C library macro).
    OptText typename_;
    OptText message;
    OptText trace;
    OptSeconds time;
    // Captured output.
    OptText stdout_;
    OptText stderr_;

    // Replaces the outcome and its texts.
    void seed(std::string word, OptText type = std::nullopt, OptText text = std::nullopt,
              OptText detail = std::nullopt);

    // Replays the seeded outcome into `tr` and returns it.
    BaseTestResult& run(BaseTestResult& tr) const;
    // Replays into a fresh result of TR_CLASS.
    TR_CLASS run() const;

    // message and trace, the non-empty ones, joined by a blank line.
    OptText _textMessage() const;
    // "typename: message" (the non-empty ones), then that and trace joined
    // by a blank line; none when empty.
    OptText alltext() const;
    // stdout and stderr, the non-empty ones, joined by "\n".
    std::string stdall() const;
    // classname after its last ".".
    std::string basename() const;

    bool success() const;
    bool skipped() const;
    bool failed() const;
    bool errored() const;
    bool good() const { return skipped() || success(); }
    bool bad() const { return !good(); }

    // "classname.methodname".
    std::string id() const;
    // "methodname (classname)".
    std::string str() const;
    // "<classname testMethod=methodname>".
    std::string repr() const;
    // From the concrete class, classname and methodname.
    std::size_t hash() const;

    void setUp() override {}
    void tearDown() override {}
    void runTest() override;

private:
    const std::string& outcome() const;
};

class TestSuite : public BaseTestSuite<TestCase> {
public:
    OptText name;
    OptText package;
    OptText timestamp;
    // Property name to value text, in the order read.
    Map properties;
    OptText stdout_;
    OptText stderr_;

    // The value of a property, or null when the suite has none.
    std::optional<std::string_view> property(std::string_view key) const;

    // Replays every test case into `tr`, in the order of adding.
    void get_tr(BaseTestResult& tr) const;
};

}  // namespace zolto::log::commands::parser::xunitreader
