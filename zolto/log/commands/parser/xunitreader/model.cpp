/*
 * Replays a test case's seeded outcome word into a result object without running anything.
 * TestCase::run calls startTest, then one of addSuccess, addSkip, addError or addFailure, then
 * stopTest, in that order. The result keeps the run count and, per kind, (case pointer, text)
 * pairs. The text of errors and failures comes from the virtual _exc_info_to_string, which
 * TestResult overrides to drop missing and empty items. Every query of a case's outcome throws
 * KeyError until seed has been called.
 */
#include "zolto/log/commands/parser/xunitreader/model.hpp"

#include <functional>
#include <typeinfo>

#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::parser::xunitreader {

using viewcore::KeyError;
using viewcore::TypeError;
using viewcore::Value;

namespace {

bool non_empty(const OptText& t) { return t && !t->empty(); }

// Returns a reference to a function-local static for a missing text, so the reference stays valid
// after the call; an empty text is returned as is, not as None.
const std::string& or_none(const OptText& t) {
    static const std::string none = "None";
    return t ? *t : none;
}

// The non-empty ones of `a` and `b` joined by `sep`.
std::string join_present(const OptText& a, const OptText& b, std::string_view sep) {
    std::string out;
    // Example: a = "x", b = "" gives "x"; a missing, b = "y" gives "y" with no separator; both
    // present gives "x", sep, "y".
    if (non_empty(a)) out = *a;
    if (non_empty(b)) {
        if (!out.empty()) out += sep;
        out += *b;
    }
    return out;
}

// Turns the empty join back into none, so callers see an all-empty text and a missing one alike.
OptText none_if_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

// ---------------------------------------------------------------- unit base

void BaseTestResult::startTest(const BaseTestCase&) { ++testsRun; }
void BaseTestResult::stopTest(const BaseTestCase&) {}
void BaseTestResult::addSuccess(const BaseTestCase&) {}
void BaseTestResult::addSkip(const BaseTestCase& test, std::string reason) {
    skipped.emplace_back(&test, std::move(reason));
}
void BaseTestResult::addError(const BaseTestCase& test, const ErrInfo& err) {
    errors.emplace_back(&test, _exc_info_to_string(err, test));
}
void BaseTestResult::addFailure(const BaseTestCase& test, const ErrInfo& err) {
    failures.emplace_back(&test, _exc_info_to_string(err, test));
}

// Only a missing item becomes None: {"E", none} gives "E: None", while {"E", ""} gives "E: ".
std::string BaseTestResult::_exc_info_to_string(const ErrInfo& err, const BaseTestCase&) const {
    std::string out;
    for (size_t i = 0; i < err.size(); ++i) {
        if (i) out += ": ";
        out += or_none(err[i]);
    }
    return out;
}

// ---------------------------------------------------------------- result

std::string TestResult::_exc_info_to_string(const ErrInfo& err, const BaseTestCase&) const {
    // Example: {"E", none} gives "E"; {none, "m"} gives "m"; a list of only missing or empty items
    // gives "".
    std::string out;
    for (const auto& item : err) {
        if (!non_empty(item)) continue;
        if (!out.empty()) out += ": ";
        out += *item;
    }
    return out;
}

// ---------------------------------------------------------------- test case

TestCase::TestCase(OptText classname, std::string methodname)
    : classname(std::move(classname)), methodname(std::move(methodname)) {}

// Every field is assigned, so reseeding with fewer arguments clears the earlier type, message and
// trace to none.
void TestCase::seed(std::string word, OptText type, OptText text, OptText detail) {
    result = std::move(word);
    typename_ = std::move(type);
    message = std::move(text);
    trace = std::move(detail);
}

const std::string& TestCase::outcome() const {
    if (!result) throw KeyError("result");
    return *result;
}

BaseTestResult& TestCase::run(BaseTestResult& tr) const {
    // The outcome is read before startTest, so an unseeded case throws KeyError and leaves tr's
    // count unchanged.
    const std::string& word = outcome();
    tr.startTest(*this);
    if (word == "success") {
        tr.addSuccess(*this);
    } else if (word == "skip") {
        // The skip reason is the type, then the message and trace: no type and message "m" gives
        // "None: m".
        std::string reason = or_none(typename_);
        reason += ": ";
        reason += or_none(_textMessage());
        tr.addSkip(*this, std::move(reason));
    } else if (word == "error") {
        // Errors and failures both pass two items, the type and then the joined message and trace,
        // to the result's _exc_info_to_string.
        tr.addError(*this, ErrInfo{typename_, _textMessage()});
    } else if (word == "fail") {
        tr.addFailure(*this, ErrInfo{typename_, _textMessage()});
    }
    tr.stopTest(*this);
    return tr;
}

TestCase::TR_CLASS TestCase::run() const {
    TR_CLASS tr;
    run(tr);
    return tr;
}

void TestCase::runTest() { run(); }

OptText TestCase::_textMessage() const {
    // Called only so that an unseeded case throws KeyError; the word itself is not used.
    outcome();
    return none_if_empty(join_present(message, trace, "\n\n"));
}

OptText TestCase::alltext() const {
    outcome();
    // Example: type "E", no message and trace "t" gives "E\n\nt"; all three missing or empty gives
    // none.
    return none_if_empty(join_present(none_if_empty(join_present(typename_, message, ": ")), trace, "\n\n"));
}

std::string TestCase::stdall() const { return join_present(stdout_, stderr_, "\n"); }

std::string TestCase::basename() const {
    if (!classname) throw TypeError("test case has no class name");
    auto dot = classname->rfind('.');
    // Example: "pkg.mod.Cls" gives "Cls"; a name with no dot is returned whole.
    return dot == std::string::npos ? *classname : classname->substr(dot + 1);
}

bool TestCase::success() const { return outcome() == "success"; }
bool TestCase::skipped() const { return outcome() == "skip"; }
bool TestCase::failed() const { return outcome() == "fail"; }
bool TestCase::errored() const { return outcome() == "error"; }

std::string TestCase::id() const { return or_none(classname) + "." + methodname; }
std::string TestCase::str() const { return methodname + " (" + or_none(classname) + ")"; }
std::string TestCase::repr() const { return "<" + or_none(classname) + " testMethod=" + methodname + ">"; }

std::size_t TestCase::hash() const {
    // Boost-style combination of the three parts.
    std::size_t h = typeid(*this).hash_code();
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    // A missing class name mixes a fixed constant in place of a string hash.
    mix(classname ? std::hash<std::string>{}(*classname) : 0x5bd1e995);
    mix(std::hash<std::string>{}(methodname));
    return h;
}

// ---------------------------------------------------------------- suite

std::optional<std::string_view> TestSuite::property(std::string_view key) const {
    const Value* v = properties.find(key);
    if (!v) return std::nullopt;
    return v->if_string();
}

void TestSuite::get_tr(BaseTestResult& tr) const {
    for (const TestCase& test : *this) test.run(tr);
}

}  // namespace zolto::log::commands::parser::xunitreader
