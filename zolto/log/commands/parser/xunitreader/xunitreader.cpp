/*
 * Turns an xunit XML file from the archive into a results document in two passes. The reading pass
 * builds one Script per testsuite element, nested ones included and each after its parent, holding
 * a TestSuite of seeded TestCases and the TestResult they were replayed into. The organising pass
 * then writes summary, meta and scripts into results(). Summary counters prefer the root's
 * attributes and fall back to the replayed counts. Each script gets a meta record, a suite section
 * record followed by one per test case, and its own summary; durations become whole seconds
 * through to_timedelta.
 */
#include "zolto/log/commands/parser/xunitreader/xunitreader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/parser/parsercore/duration.hpp"
#include "zolto/log/commands/parser/parsercore/records.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::parser::xunitreader {

using viewcore::Error;
using viewcore::Kind;
using viewcore::List;
using viewcore::Map;
using viewcore::TypeError;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::kind_name;
using viewcore::truthy;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";
constexpr const char* kNoDuration = "00:00:00";

// Example: " a b\n" gives "a b"; an empty or all-blank input gives an empty view placed at its
// end.
std::string_view strip(std::string_view s) {
    auto b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return s.substr(s.size());
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

bool non_empty(const std::optional<std::string_view>& t) { return t && !t->empty(); }

OptText text_of(std::optional<std::string_view> t) {
    if (!t) return std::nullopt;
    return std::string(*t);
}

// A missing text becomes a null Value, not an empty text.
Value value_of(const OptText& t) { return t ? Value(*t) : Value(); }

// The stripped text of an output element, none when it has no text.
OptText output_text(Element el) {
    OptText text = el.text();
    if (text) {
        std::string_view kept = strip(*text);
        // The offset of the kept part within the owned string; the tail is erased before the head
        // so that start + kept.size() still indexes the original layout. Example: "  hi \n" gives
        // start 2 and keeps "hi". An all-blank text becomes "", which is still a present text, not
        // none.
        const size_t start = static_cast<size_t>(kept.data() - text->data());
        text->erase(start + kept.size());
        text->erase(0, start);
    }
    return text;
}

// Whole seconds whose microseconds fit 64 bits, so every duration the
// reader makes has a duration text.
constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000);

OptSeconds seconds_of(double d) {
    // NaN means no duration, infinity is refused, and anything else is truncated toward zero: 2.9
    // gives 2 s and -2.9 gives -2 s.
    if (std::isnan(d)) return std::nullopt;
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    double whole = std::trunc(d);
    // kMaxSeconds is 9223372036854, so 1e13 seconds is refused while 9e12 fits.
    if (std::fabs(whole) > kMaxSeconds) throw ValueError("duration out of range: " + std::to_string(whole) + " seconds");
    return std::chrono::seconds(static_cast<std::int64_t>(whole));
}

std::string run_time_of(const OptSeconds& t) {
    // A missing and a zero duration both show as "00:00:00" without going through duration_text.
    if (!t || t->count() == 0) return kNoDuration;
    return parsercore::duration_text(*t);
}

bool is(Element el, std::string_view local) { return el.is("", local); }

// The value of an integer counter attribute of the root.
std::int64_t counter(std::string_view text) { return xmltools::int_from_text(text); }

}  // namespace

// ---------------------------------------------------------------- durations

OptSeconds to_timedelta(std::optional<std::string_view> val) {
    if (!val) return std::nullopt;
    // Example: " -2.5 " strips to "-2.5", the sign is taken off by hand, from_chars reads 2.5 and
    // seconds_of gets -2.5, giving -2 s. "+-1", "", "nan(x)" and "1.5s" are refused, with the
    // unstripped input quoted in the error. "nan" gives none and "inf" throws. "1e400" becomes
    // infinity through strtod and throws, while "1e-400" becomes 0 s.
    std::string_view s = strip(*val);
    auto refuse = [&]() -> ValueError {
        return ValueError("could not convert string to float: '" + std::string(*val) + "'");
    };
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // from_chars takes a leading minus but no plus, and "nan(...)" forms
    // that are no decimal numeral.
    if (digits.empty() || digits[0] == '+' || digits[0] == '-' || digits.find('(') != std::string_view::npos)
        throw refuse();
    double d = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d, std::chars_format::general);
    if (end != digits.data() + digits.size()) throw refuse();
    // A numeral past the range of a real is infinite, or zero when it is
    // too small; from_chars leaves the value unset then, strtod gives it.
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(digits).c_str(), nullptr);
    else if (ec != std::errc()) throw refuse();
    return seconds_of(negative ? -d : d);
}

OptSeconds to_timedelta(const Value& val) {
    // A boolean counts as 1 or 0 seconds; any kind other than null, boolean, number or text throws
    // TypeError naming the kind.
    switch (val.kind()) {
        case Kind::null: return std::nullopt;
        case Kind::boolean: return seconds_of(val.as_bool() ? 1.0 : 0.0);
        case Kind::integer: return seconds_of(static_cast<double>(val.as_int()));
        case Kind::real: return seconds_of(val.as_real());
        case Kind::text: return to_timedelta(std::optional<std::string_view>(val.as_string()));
        default: throw TypeError("a duration must be a number or text, not " + std::string(kind_name(val.kind())));
    }
}

// ---------------------------------------------------------------- reading

std::unique_ptr<xmltools::Document> XunitParser::get_root() const {
    // The file name is fixed within the archive's directory, and settings::MAX_XML_SIZE is passed
    // as the size limit.
    return xmltools::load_file(archive().dir() / "xunit.xml", settings::MAX_XML_SIZE);
}

void XunitParser::build_results() {
    std::unique_ptr<xmltools::Document> doc = get_root();
    // root is taken from doc, which stays in scope until organize_result, the last use of root,
    // has returned.
    Element root = doc->root();
    SuiteList suites = parse_root(root);
    organize_result(root, suites, "xunit");
}

XunitParser::SuiteList XunitParser::parse_root(Element root) {
    SuiteList out;
    // Under a testsuites root every child must be a testsuite, since parse_testsuite throws Error
    // on any other tag; any other root must itself be a testsuite.
    if (is(root, "testsuites")) {
        for (Element child : root.children()) parse_testsuite(child, out);
    } else {
        parse_testsuite(root, out);
    }
    return out;
}

void XunitParser::parse_testsuite(Element root, SuiteList& out, int depth) {
    // The tag is checked before the depth, so a wrong tag reports Error even past MAX_SUITE_DEPTH.
    if (!is(root, "testsuite")) throw Error("xunit: expected a testsuite element, found '" + root.tag() + "'");
    if (depth > MAX_SUITE_DEPTH) throw ValueError("xunit: test suites nested too deeply");
    // The slot keeps the suite before the suites nested in it; the suite is
    // built aside since nested suites grow the list.
    const size_t slot = out.size();
    out.emplace_back();
    Script script;
    TS_CLASS& suite = script.suite;
    suite.name = text_of(root.attribute("name"));
    suite.package = text_of(root.attribute("package"));
    auto timestamp = root.attribute("timestamp");
    // An empty timestamp attribute counts as absent and leaves the timestamp none.
    if (non_empty(timestamp)) suite.timestamp = std::string(*timestamp);

    // Children with other tags are ignored; a repeated system-out or system-err replaces the
    // earlier text, and whitespace-only output is kept as an empty text.
    for (Element child : root.children()) {
        if (is(child, "testcase")) {
            parse_testcase(child, suite);
        } else if (is(child, "properties")) {
            parse_properties(child, suite);
        } else if (is(child, "system-out")) {
            if (auto text = output_text(child)) suite.stdout_ = std::move(text);
        } else if (is(child, "system-err")) {
            if (auto text = output_text(child)) suite.stderr_ = std::move(text);
        } else if (is(child, "testsuite")) {
            // Read as a suite of its own rather than losing its tests.
            parse_testsuite(child, out, depth + 1);
        }
    }
    // The replay runs after all children are read, so the result counts every case of this suite
    // and none of the nested suites, which have Scripts of their own.
    suite.get_tr(script.result);
    // A missing or NaN time attribute leaves the time none; text that cannot be parsed throws
    // ValueError.
    script.result.time = to_timedelta(root.attribute("time"));
    // The placeholder at slot is filled only now, so this suite stays ahead of every suite nested
    // in it.
    out[slot] = std::move(script);
}

void XunitParser::parse_testcase(Element el, TS_CLASS& ts) {
    auto classname_attr = el.attribute("classname");
    // An absent or empty classname falls back to the suite name, which may itself be none.
    OptText classname = non_empty(classname_attr) ? OptText(std::string(*classname_attr)) : ts.name;
    std::string name(el.attribute_at("name"));
    auto current = std::make_unique<TC_CLASS>(classname, name);
    // Until an outcome child appears, the case is a success whose trace is the test case element's
    // own text.
    current->seed("success", std::nullopt, std::nullopt, el.text());
    // Parsed once and given to every replacement case, so each one keeps the test case's time.
    const OptSeconds time = to_timedelta(el.attribute("time"));
    current->time = time;

    // Carried from one outcome child to the next.
    OptText message;
    OptText trace;
    for (Element child : el.children()) {
        const char* word = is(child, "failure") ? "fail"
                           : is(child, "error") ? "error"
                           : is(child, "skipped") ? "skip"
                                                  : nullptr;
        if (word) {
            // Each outcome child replaces the case, so the last one decides the outcome. Message
            // and trace carry over when a later child lacks them, but the type does not. Example:
            // a failure with message "a" followed by an error with type "E" and no message gives
            // an error case with type "E" and message "a".
            current = std::make_unique<TC_CLASS>(classname, name);
            OptText type = text_of(child.attribute("type"));
            auto msg = child.attribute("message");
            if (non_empty(msg)) message = std::string(*msg);
            if (auto text = child.text()) trace = std::move(text);
            current->seed(word, std::move(type), message, trace);
            current->time = time;
        } else if (is(child, "system-out")) {
            // Output goes to whichever case is current when it is read; a later outcome child
            // starts a fresh case without it.
            if (auto text = output_text(child)) current->stdout_ = std::move(text);
        } else if (is(child, "system-err")) {
            if (auto text = output_text(child)) current->stderr_ = std::move(text);
        }
    }
    // Only the final case is added, so each test case element yields exactly one TestCase.
    ts.addTest(std::move(current));
}

void XunitParser::parse_properties(Element el, TS_CLASS& ts) {
    for (Element child : el.children()) {
        // Only property children count; a repeated name throws Error rather than replacing the
        // earlier value.
        if (!is(child, "property")) continue;
        std::string_view name = child.attribute_at("name");
        if (ts.properties.contains(name)) throw Error("xunit: property '" + std::string(name) + "' given twice");
        ts.properties.set(name, Value(child.attribute_at("value")));
    }
}

// ---------------------------------------------------------------- organising

namespace detail {

std::string script_word(std::string_view property) {
    // Example: "  tools/run.py --fast " strips and cuts at the first blank, giving "tools/run.py";
    // a blank-only property throws ValueError.
    std::string_view s = strip(property);
    if (s.empty()) throw ValueError("xunit: the script property names no script");
    return std::string(s.substr(0, s.find_first_of(kBlanks)));
}

std::string file_name_of(std::string_view word) {
    // Example: "tools/run.py" gives "run.py", "run.py" stays whole and "tools/" gives an empty
    // name.
    auto slash = word.rfind('/');
    return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

std::string directory_of(std::string_view word) {
    auto slash = word.rfind('/');
    // A word with no slash has no directory.
    if (slash == std::string_view::npos) return "";
    // The head keeps its last slash, so that a head of slashes only ("/" of
    // "/job.py") is the directory itself.
    std::string_view head = word.substr(0, slash + 1);
    // Trailing slashes of the head are dropped: "a/b//run.py" has head "a/b//" and gives "a/b".
    auto last = head.find_last_not_of('/');
    if (last == std::string_view::npos) return std::string(head);
    return std::string(head.substr(0, last + 1));
}

}  // namespace detail

Map XunitParser::_init_summary() {
    // All ten counters start at zero; "never_ran", "block", "passx" and "unknown" are left at zero
    // by both summaries built here.
    return Map{{"error", 0},   {"fail", 0},    {"skip", 0},    {"pass", 0},        {"never_ran", 0},
               {"block", 0},   {"passx", 0},   {"unknown", 0}, {"total_tasks", 0}, {"applicable_tasks", 0}};
}

void XunitParser::organize_result(Element root, const SuiteList& test_suites_obj, std::string_view _format) {
    Map& results = this->results().as_map();
    results.set("summary", _organize_summary(root, test_suites_obj));
    results.set("meta", _organize_meta(root, test_suites_obj, _format));
    _organize_scripts(test_suites_obj);
}

Value XunitParser::_organize_summary(Element root, const SuiteList& test_suites_obj) {
    Map summary = _init_summary();
    // Adds one count over every Script, nested suites included; each result holds only its own
    // suite's cases, so no case is counted twice.
    auto sum = [&](auto size_of) {
        std::int64_t n = 0;
        for (const Script& s : test_suites_obj) n += static_cast<std::int64_t>(size_of(s.result));
        return n;
    };
    // With a tests attribute the root's counters win, and each missing one falls back to the
    // replay. Example: tests="5", failures="1", no errors or skip attributes and one replayed
    // error give total 5, error 1, fail 1, skip 0 and pass 3.
    if (auto tests = root.attribute("tests")) {
        summary.set("total_tasks", counter(*tests));
        // A counter the root does not carry is counted from the cases: left at
        // 0 it would show failing cases as passed. Most producers write
        // "skipped" rather than "skip"; GoogleTest's root carries no skip count.
        if (auto errors = root.attribute("errors")) summary.set("error", counter(*errors));
        else summary.set("error", sum([](const TR_CLASS& r) { return r.errors.size(); }));
        if (auto failures = root.attribute("failures")) summary.set("fail", counter(*failures));
        else summary.set("fail", sum([](const TR_CLASS& r) { return r.failures.size(); }));
        if (auto skip = root.attribute("skip")) summary.set("skip", counter(*skip));
        else if (auto skipped = root.attribute("skipped")) summary.set("skip", counter(*skipped));
        else summary.set("skip", sum([](const TR_CLASS& r) { return r.skipped.size(); }));
    } else {
        // Without a tests attribute every counter comes from the replay, and the root's other
        // counters are ignored.
        summary.set("total_tasks", sum([](const TR_CLASS& r) { return r.testsRun; }));
        summary.set("error", sum([](const TR_CLASS& r) { return r.errors.size(); }));
        summary.set("fail", sum([](const TR_CLASS& r) { return r.failures.size(); }));
        summary.set("skip", sum([](const TR_CLASS& r) { return r.skipped.size(); }));
    }
    summary.set("applicable_tasks", summary.at("total_tasks"));
    Value pass = summary.at("total_tasks");
    // Pass is total minus error, fail and skip, subtracted through number_sub on the stored
    // values.
    for (auto key : {"error", "fail", "skip"}) pass = parsercore::number_sub(pass, summary.at(key));
    summary.set("pass", std::move(pass));
    return Value(std::move(summary));
}

Value XunitParser::_organize_meta(Element root, const SuiteList& test_suites_obj, std::string_view _format) {
    Map meta;
    // Every key gets its default first, so the meta holds all of them even when the file supplies
    // nothing.
    meta.set("suite_name", BLANK);
    meta.set("result_id", result_id);
    meta.set("result_format", _format);
    meta.set("submitter", BLANK);
    meta.set("testbed", BLANK);
    meta.set("run_time", kNoDuration);
    meta.set("start_time", Value());
    meta.set("stop_time", Value());
    meta.set("qor_tree", BLANK);
    meta.set("exec_host", BLANK);
    meta.set("archive_location", archive().file());
    // Copies suite_name while it is still BLANK.
    meta.set("job", meta.at("suite_name"));
    meta.set("related_id", related_id);
    meta.set("component", component);
    meta.set("branch", branch);
    meta.set("created_by", created_by);
    meta.set("meta_info", meta_info);

    // No emptiness test here: a zero time gives "0:00:00".
    if (auto time = to_timedelta(root.attribute("time"))) meta.set("run_time", parsercore::duration_text(*time));
    // Suites are taken in order: start_time and submitter are set only while their current value
    // is not truthy, while stop_time is overwritten by every suite with the property, so the last
    // one wins.
    for (const Script& script : test_suites_obj) {
        const TS_CLASS& suite = script.suite;
        if (!truthy(meta.at("start_time")) && suite.timestamp) meta.set("start_time", *suite.timestamp);
        if (!truthy(meta.at("submitter")))
            if (const auto submitter = suite.property("submitter")) meta.set("submitter", *submitter);
        if (const auto stop = suite.property("stop_time")) meta.set("stop_time", *stop);
    }
    return Value(std::move(meta));
}

void XunitParser::_organize_scripts(const SuiteList& test_suites_obj) {
    // Any earlier "scripts" value is replaced by an empty list, which gets one entry per Script in
    // SuiteList order, so a nested suite follows its parent.
    List& scripts = results().as_map().set("scripts", List{}).as_list();
    scripts.reserve(test_suites_obj.size());
    for (const Script& script : test_suites_obj) {
        // Set one by one: an initializer list would copy every record.
        Map entry;
        entry.set("meta", _parse_script_meta(script));
        entry.set("sections", _parse_script_sections(script));
        entry.set("summary", _parse_script_summary(script));
        scripts.push_back(std::move(entry));
    }
}

Value XunitParser::_parse_script_meta(const Script& script) {
    const TS_CLASS& suite = script.suite;
    Map info;
    // task_id is null when the suite has no name.
    info.set("task_id", value_of(suite.name));
    // Example: a script property "tools/run.py -v" gives name "run.py" and path "tools"; without
    // the property both are BLANK.
    if (const auto property = suite.property("script")) {
        std::string word = detail::script_word(*property);
        info.set("name", detail::file_name_of(word));
        info.set("path", detail::directory_of(word));
    } else {
        info.set("path", BLANK);
        info.set("name", BLANK);
    }
    return Value(std::move(info));
}

namespace {

// What differs between a suite's record and a test case's.
struct RecordValues {
    Value start_time;
    Value stop_time;
    std::string run_time;
    Value section_name;
    Value section_id;
    const char* section_type;
    Value result;
    const char* description;
    // A suite record names its log file before its id, a test case record
    // after its type.
    bool log_file_early;
};

Map section_record(RecordValues v, const Value& log_file, const Value& source_file,
                   BaseResultsParser::RecordNumber number) {
    Map record;
    // Eighteen keys are set below, with log_file set exactly once in either position.
    record.reserve(18);
    record.set("start_time", std::move(v.start_time));
    record.set("stop_time", std::move(v.stop_time));
    record.set("run_time", std::move(v.run_time));
    record.set("section_name", std::move(v.section_name));
    if (v.log_file_early) record.set("log_file", log_file);
    record.set("section_id", std::move(v.section_id));
    record.set("section_type", v.section_type);
    if (!v.log_file_early) record.set("log_file", log_file);
    // log_start, log_size, source_line and steps hold the same fixed values in every record.
    record.set("log_start", 0);
    record.set("log_size", -1);
    record.set("result", std::move(v.result));
    record.set("description", v.description);
    record.set("parent_id", std::move(number.parent_id));
    record.set("parents", std::move(number.parents));
    record.set("source_file", source_file);
    record.set("source_line", 0);
    record.set("sequence_number", number.sequence_number);
    record.set("id", std::move(number.id));
    record.set("steps", "");
    return record;
}

}  // namespace

List XunitParser::_parse_script_sections(const Script& script) {
    const TS_CLASS& suite = script.suite;
    const auto script_property = suite.property("script");
    // The script word is the source_file of every record here, and its file name names the suite
    // section; both are BLANK without a script property.
    const Value word = script_property ? Value(detail::script_word(*script_property)) : Value(BLANK);
    const Value section_name = script_property ? Value(detail::file_name_of(word.as_string())) : Value(BLANK);
    const auto log_property = suite.property("log");
    const Value log_file = log_property ? Value(*log_property) : Value(BLANK);
    const auto stop_property = suite.property("stop_time");

    List sections;
    sections.reserve(suite.size() + 1);
    // The suite record comes first: the suite's timestamp, its stop_time property, the replayed
    // suite time, the suite name as section_id and a BLANK result.
    sections.push_back(section_record({value_of(suite.timestamp), stop_property ? Value(*stop_property) : Value(),
                                       run_time_of(script.result.time), section_name, value_of(suite.name),
                                       "testscript", BLANK, "Test Suite Section", true},
                                      log_file, word, number_record()));
    // The records live in their own boxes: this stays valid as the list grows.
    const Map& suite_record = sections.back().as_map();
    for (const TC_CLASS& test : suite) {
        // A success is written as "passed", and any other outcome keeps its seeded word, such as
        // "fail", "error" or "skip". Test records have null start and stop times and use
        // methodname as both name and id.
        Value result = test.success() ? Value("passed") : Value(*test.result);
        // Each test record is numbered under the suite record, which is passed to number_record as
        // the parent.
        sections.push_back(section_record({Value(), Value(), run_time_of(test.time), test.methodname,
                                           test.methodname, "testcase", std::move(result), "Test Case Section",
                                           false},
                                          log_file, word, number_record(&suite_record)));
    }
    return sections;
}

Value XunitParser::_parse_script_summary(const Script& script) {
    const TR_CLASS& r = script.result;
    Map summary = _init_summary();
    // Counts come only from this suite's replay, never from the root's attributes.
    const auto error = static_cast<std::int64_t>(r.errors.size());
    const auto fail = static_cast<std::int64_t>(r.failures.size());
    const auto skip = static_cast<std::int64_t>(r.skipped.size());
    summary.set("error", error);
    summary.set("fail", fail);
    summary.set("skip", skip);
    summary.set("total_tasks", r.testsRun);
    summary.set("applicable_tasks", r.testsRun);
    // Each replayed case lands in at most one of the three lists, so pass is never negative: 4 run
    // with 1 fail and 1 skip gives pass 2.
    summary.set("pass", r.testsRun - error - fail - skip);
    return Value(std::move(summary));
}

}  // namespace zolto::log::commands::parser::xunitreader
