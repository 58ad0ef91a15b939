#include "zolto/log/commands/parser/robotreader/robotreader.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::parser::robotreader {

using viewcore::Error;
using viewcore::List;
using viewcore::Map;
using viewcore::Value;
using viewcore::ValueError;

namespace {

// Child-step paths ("suite/status") over element names as written: result
// files use no namespaces, and resolving one for each match climbs to the
// root, which deep nesting would make quadratic. Recursion goes one level
// per step of the (literal) path.
template <class F>
bool walk(Element at, std::string_view path, F& found) {
    size_t slash = path.find('/');
    std::string_view step = path.substr(0, slash);
    for (Element c : at.children()) {
        if (step != c.node().name()) continue;
        if (slash == std::string_view::npos ? found(c) : walk(c, path.substr(slash + 1), found)) return true;
    }
    return false;
}

// The first element that `path` reaches from `from`, in document order.
Element first(Element from, std::string_view path) {
    Element out;
    auto stop = [&out](Element e) {
        out = e;
        return true;
    };
    walk(from, path, stop);
    return out;
}

// Every element that `path` reaches from `from`, in document order.
std::vector<Element> all(Element from, std::string_view path) {
    std::vector<Element> out;
    auto keep = [&out](Element e) {
        out.push_back(e);
        return false;
    };
    walk(from, path, keep);
    return out;
}

std::string attribute(Element e, std::string_view name) { return std::string(e.attribute_at(name)); }

Map empty_summary() {
    Map m;
    for (const char* key : {"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
                            "skip", "total_tasks", "unknown"})
        m.set(key, 0);
    return m;
}

// pass, fail and skip of a statistics entry, then the totals. Skipped tests
// count in the totals too; older result files carry no `skip` count.
Value summary_of(Element stat) {
    Map summary = empty_summary();
    std::int64_t pass = 0, fail = 0, skip = 0;
    if (stat) {
        pass = xmltools::int_from_text(stat.attribute_at("pass"));
        fail = xmltools::int_from_text(stat.attribute_at("fail"));
        if (auto s = stat.attribute("skip")) skip = xmltools::int_from_text(*s);
    }
    std::int64_t total = 0;
    if (__builtin_add_overflow(pass, fail, &total) || __builtin_add_overflow(total, skip, &total))
        throw ValueError("statistics counts out of range");
    summary.set("pass", static_cast<long long>(pass));
    summary.set("fail", static_cast<long long>(fail));
    summary.set("skip", static_cast<long long>(skip));
    summary.set("total_tasks", static_cast<long long>(total));
    summary.set("applicable_tasks", static_cast<long long>(total));
    return Value(std::move(summary));
}

Element statistics_of(Element root) {
    Element stats = first(root, "statistics");
    if (!stats) throw Error("list index out of range: no statistics element");
    return stats;
}

// The suites that become script entries, in document order: every suite
// with tests of its own, at any depth, so that a run of a directory of test
// files loses none of them; a top-level suite without any test below it
// stays listed as itself.
std::vector<Element> script_suites(Element top) {
    std::vector<Element> out;
    // Depth-first with an explicit stack: the nesting depth comes from the
    // input.
    std::vector<Element> stack{top};
    while (!stack.empty()) {
        Element suite = stack.back();
        stack.pop_back();
        if (first(suite, "test")) out.push_back(suite);
        std::vector<Element> inner = all(suite, "suite");
        stack.insert(stack.end(), inner.rbegin(), inner.rend());
    }
    if (out.empty()) out.push_back(top);
    return out;
}

// The newest output schema read: version 4 (Robot Framework 6) and the
// ones before it keep a status's times as `starttime` and `endtime`.
// Version 5 (Robot Framework 7) writes `start` and `elapsed` instead; such
// a file is refused as a whole, saying so, rather than failing on the
// first missing time.
constexpr std::int64_t kNewestSchema = 4;

void check_schema(Element root) {
    const std::string newest = std::to_string(kNewestSchema);
    if (auto written = root.attribute("schemaversion")) {
        std::int64_t version = 0;
        auto [end, ec] = std::from_chars(written->data(), written->data() + written->size(), version);
        if (ec == std::errc() && end == written->data() + written->size() && version > kNewestSchema)
            throw ValueError("robot output schema version " + std::string(*written) +
                             " is not read (only versions up to " + newest + ")");
    }
    // A file without the version (or naming an older one) that still
    // writes the newer times.
    Element status = first(root, "suite/status");
    if (status && !status.attribute("starttime") && (status.attribute("start") || status.attribute("elapsed")))
        throw ValueError("robot output with status times as 'start' and 'elapsed' (schema version 5 and later) "
                         "is not read (only versions up to " + newest + ")");
}

struct Timing {
    std::string start_time, stop_time, run_time;
};

// Times of an element's status: its start and stop as date-time text and
// the run time between them.
Timing timing_of(Element element) {
    std::string start = RobotParser::_get_attrib(element, "status", "starttime");
    std::string stop = RobotParser::_get_attrib(element, "status", "endtime");
    return {detail::robot_time_text(start), detail::robot_time_text(stop), detail::robot_run_time(start, stop)};
}

std::string result_of(Element element) {
    return detail::result_word(RobotParser::_get_attrib(element, "status", "status"));
}

}  // namespace

// ---------------------------------------------------------------- reading

std::unique_ptr<xmltools::Document> RobotParser::get_root() const {
    // Blank texts carry nothing in a result file; the lean tree is about a
    // third smaller on files that run to hundreds of megabytes.
    return xmltools::load_file(archive().dir() / "output.xml", settings::MAX_XML_SIZE, {.blank_texts = false});
}

void RobotParser::build_results() {
    std::unique_ptr<xmltools::Document> doc = get_root();
    const Element root = doc->root();
    check_schema(root);
    _parse_job_info(root, "robot");
    _parse_job(root);
    _parse_job_summary(root);
}

std::string RobotParser::_get_attrib(Element element, std::string_view path, std::string_view attrib,
                                     std::string fallback) {
    Element found = first(element, path);
    if (!found) return fallback;
    std::string_view value = found.attribute_at(attrib);
    return value.empty() ? fallback : std::string(value);
}

std::string RobotParser::_get_text(Element element, std::string_view path, std::string fallback) {
    Element found = first(element, path);
    if (!found) return fallback;
    return found.text().value_or(std::move(fallback));
}

// ---------------------------------------------------------------- job

void RobotParser::_parse_job_info(Element root_element, std::string_view format) {
    Map meta;
    meta.set("suite_name", _get_attrib(root_element, "suite", "name"));
    meta.set("result_id", result_id);
    meta.set("result_format", format);
    meta.set("submitter", BLANK);
    meta.set("testbed", BLANK);
    std::string start = _get_attrib(root_element, "suite/status", "starttime");
    meta.set("start_time", detail::robot_time_text(start));
    std::string stop = _get_attrib(root_element, "suite/status", "endtime");
    meta.set("stop_time", detail::robot_time_text(stop));
    meta.set("run_time", detail::robot_run_time(start, stop));
    meta.set("qor_tree", BLANK);
    meta.set("exec_host", BLANK);
    meta.set("archive_location", archive().file());
    meta.set("job", meta.at("suite_name"));
    set_caller_identity(meta);
    meta.set("meta_info", meta_info);
    results()["meta"] = std::move(meta);
}

void RobotParser::_parse_job(Element root_element) {
    std::vector<Element> suites = all(root_element, "suite");
    Element stats = statistics_of(root_element);
    Value& scripts = results()["scripts"];
    scripts = List{};
    for (Element top : suites) {
        for (Element suite : script_suites(top)) {
            Map entry;
            entry.set("meta", _parse_script_info(suite));
            entry.set("sections", _parse_script(suite));
            entry.set("summary", _parse_script_summary(stats, suite.attribute_at("id")));
            scripts.as_list().push_back(std::move(entry));
        }
    }
}

Value RobotParser::_parse_script_info(Element script_element) {
    Map info;
    info.set("task_id", attribute(script_element, "id"));
    info.set("name", attribute(script_element, "name"));
    info.set("path", attribute(script_element, "source"));
    return info;
}

void RobotParser::_parse_job_summary(Element root_element) {
    results()["summary"] = _parse_summary(statistics_of(root_element));
}

Value RobotParser::_parse_summary(Element statistics) {
    Element total = first(statistics, "total");
    if (!total) throw Error("list index out of range: no statistics/total element");
    for (Element stat : total.children())
        if (stat.text() == "All Tests") return summary_of(stat);
    return summary_of(Element());
}

Value RobotParser::_parse_script_summary(Element statistics, std::string_view id) {
    for (Element stat : all(statistics, "suite/stat"))
        if (stat.attribute_at("id") == id) return summary_of(stat);
    return summary_of(Element());
}

// ---------------------------------------------------------------- sections

// Records are sized up front: a run holds hundreds of thousands of them.
constexpr size_t kRecordKeys = 17;
constexpr size_t kInitInfoKeys = 9;

List RobotParser::_parse_script(Element element) {
    List out;
    Map record;
    record.reserve(kRecordKeys);
    Timing t = timing_of(element);
    record.set("start_time", std::move(t.start_time));
    record.set("stop_time", std::move(t.stop_time));
    record.set("run_time", std::move(t.run_time));
    record.set("section_name", attribute(element, "name"));
    record.set("section_id", attribute(element, "id"));
    record.set("section_type", "testscript");
    record.set("log_file", BLANK);
    record.set("log_start", 0);
    record.set("log_size", 0);
    record.set("result", result_of(element));
    record.set("description", BLANK);
    record.set("parent_id", nullptr);
    record.set("parents", List{});
    record.set("source_file", attribute(element, "source"));
    record.set("source_line", 0);
    RecordNumber n = number_record();
    record.set("sequence_number", static_cast<long long>(n.sequence_number));
    record.set("id", std::move(n.id));
    out.push_back(std::move(record));
    // Maps live in their own box: the reference holds while `out` grows.
    const Map& suite = out.front().as_map();
    for (Element test : all(element, "test")) {
        List records = _parse_testcase(test, suite);
        for (Value& r : records) out.push_back(std::move(r));
    }
    return out;
}

List RobotParser::_parse_testcase(Element element, const Map& parent) {
    List out;
    Map testcase = _parse_section(element, parent, "testcase");
    List keywords = _parse_testsections(element, testcase);
    out.reserve(keywords.size() + 1);
    out.push_back(std::move(testcase));
    for (Value& k : keywords) out.push_back(std::move(k));
    return out;
}

List RobotParser::_parse_testsections(Element element, const Map& parent) {
    List out;
    for (Element child : element.children())
        if (first(child, "doc")) out.push_back(_parse_section(child, parent));
    return out;
}

Map RobotParser::_parse_section(Element element, const Map& parent, std::string_view section_type) {
    Map record;
    record.reserve(kRecordKeys);
    record.set("parent_id", parent.at("id"));
    Timing t = timing_of(element);
    record.set("start_time", std::move(t.start_time));
    record.set("stop_time", std::move(t.stop_time));
    record.set("run_time", std::move(t.run_time));
    record.set("result", result_of(element));
    RecordNumber n = number_record(&parent);
    record.set("parents", std::move(n.parents));
    record.set("sequence_number", static_cast<long long>(n.sequence_number));
    record.set("id", std::move(n.id));
    add_init_info(record, element, section_type);
    return record;
}

Map RobotParser::_parse_init_info(Element element, std::string_view section_type) {
    Map info;
    info.reserve(kInitInfoKeys);
    add_init_info(info, element, section_type);
    return info;
}

void RobotParser::add_init_info(Map& info, Element element, std::string_view section_type) {
    info.set("section_name", attribute(element, "name"));
    // Keywords carry no id in a usual result file: their name stands in.
    auto id = element.attribute("id");
    info.set("section_id", id ? Value(*id) : Value(info.at("section_name")));
    info.set("section_type", section_type);
    info.set("description", _get_text(element, "doc"));
    info.set("log_file", "");
    info.set("log_start", 0);
    info.set("log_size", 0);
    info.set("source_file", "");
    info.set("source_line", 0);
}

}  // namespace zolto::log::commands::parser::robotreader
