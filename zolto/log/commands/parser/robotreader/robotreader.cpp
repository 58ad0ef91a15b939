#include "zolto/log/commands/parser/robotreader/robotreader.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "zolto/log/commands/common/async.hpp"
#include "zolto/log/commands/common/errors.hpp"

namespace zolto::log::commands::parser::robotreader {

namespace {

// A document stands for its root element.
pugi::xml_node context_of(pugi::xml_node node) {
    if (node.type() != pugi::node_document) return node;
    return node.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; });
}

// The first element, in document order, that the child steps of `path`
// reach from `node`.
pugi::xml_node first_match(pugi::xml_node node, std::string_view path) {
    size_t slash = path.find('/');
    std::string step(path.substr(0, slash));
    for (pugi::xml_node c = node.child(step.c_str()); c; c = c.next_sibling(step.c_str())) {
        if (slash == std::string_view::npos) return c;
        if (pugi::xml_node found = first_match(c, path.substr(slash + 1))) return found;
    }
    return {};
}

std::string required_attribute(pugi::xml_node node, const char* name) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) throw KeyError(name);
    return a.value();
}

// Character data before the element's first child element.
std::string leading_text(pugi::xml_node node) {
    std::string text;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) break;
        text += c.value();
    }
    return text;
}

// Decimal integer text of a statistics count, blanks around it allowed.
std::int64_t count_of(pugi::xml_node stat, const char* name) {
    std::string text = required_attribute(stat, name);
    std::string_view s = text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    bool neg = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    auto bad = [&] { return ValueError(std::string("invalid literal for int() with base 10: '") + text + "'"); };
    if (s.empty()) throw bad();
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') throw bad();
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) throw bad();
    }
    return neg ? -v : v;
}

Map empty_summary() {
    Map m;
    for (const char* key : {"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx",
                            "skip", "total_tasks", "unknown"})
        m.set(key, 0);
    return m;
}

// Fills pass, fail and skip from a statistics entry. Skipped tests count in
// the totals too; older result files carry no `skip` count.
void count_stat(Map& summary, pugi::xml_node stat) {
    std::int64_t pass = count_of(stat, "pass");
    std::int64_t fail = count_of(stat, "fail");
    std::int64_t skip = stat.attribute("skip") ? count_of(stat, "skip") : 0;
    summary.set("pass", static_cast<long long>(pass));
    summary.set("fail", static_cast<long long>(fail));
    summary.set("skip", static_cast<long long>(skip));
}

Value finish_summary(Map summary) {
    std::int64_t total = summary.at("pass").as_int() + summary.at("fail").as_int() + summary.at("skip").as_int();
    summary.set("total_tasks", static_cast<long long>(total));
    summary.set("applicable_tasks", static_cast<long long>(total));
    return Value(std::move(summary));
}

pugi::xml_node statistics_of(pugi::xml_node root) {
    pugi::xml_node stats = context_of(root).child("statistics");
    if (!stats) throw Error("list index out of range: no statistics element");
    return stats;
}

// The suites that become script entries, in document order: every suite
// with tests of its own, at any depth, so that a run of a directory of test
// files loses none of them; a top-level suite without any test below it
// stays listed as itself.
std::vector<pugi::xml_node> script_suites(pugi::xml_node top) {
    std::vector<pugi::xml_node> out;
    // Depth-first over suite elements with an explicit stack: nesting
    // depth comes from the input.
    std::vector<pugi::xml_node> stack{top};
    while (!stack.empty()) {
        pugi::xml_node suite = stack.back();
        stack.pop_back();
        if (suite.child("test")) out.push_back(suite);
        std::vector<pugi::xml_node> inner;
        for (pugi::xml_node s = suite.child("suite"); s; s = s.next_sibling("suite")) inner.push_back(s);
        stack.insert(stack.end(), inner.rbegin(), inner.rend());
    }
    if (out.empty()) out.push_back(top);
    return out;
}

// Start, stop, run time and result word of an element's status.
struct Timing {
    std::string start_time, stop_time, run_time;
};

Timing timing_of(pugi::xml_node element) {
    std::string start = RobotParser::_get_attrib(element, "status", "starttime");
    std::string stop = RobotParser::_get_attrib(element, "status", "endtime");
    return {detail::robot_time_text(start), detail::robot_time_text(stop), detail::robot_run_time(start, stop)};
}

std::string result_of(pugi::xml_node element) {
    return detail::result_word(RobotParser::_get_attrib(element, "status", "status"));
}

}  // namespace

// ---------------------------------------------------------------- reading

std::unique_ptr<pugi::xml_document> RobotParser::get_root() const {
    std::string path = (archive().dir() / "output.xml").string();
    auto doc = std::make_unique<pugi::xml_document>();
    errno = 0;
    // pugixml expands no external entities and reads nothing but the file.
    pugi::xml_parse_result res = doc->load_file(path.c_str(), pugi::parse_default);
    if (res) return doc;
    if (res.status == pugi::status_file_not_found) throw_file_error(errno ? errno : ENOENT, path);
    if (res.status == pugi::status_io_error || res.status == pugi::status_out_of_memory)
        throw_file_error(errno ? errno : EIO, path);
    throw ValueError(path + ": " + res.description() + " at offset " + std::to_string(res.offset));
}

boost::asio::awaitable<BaseResultsParser*> RobotParser::async_parse() {
    // Bound to a named local: g++ 12 miscompiles capturing lambdas written
    // inside a co_await expression.
    auto read = [this] { return get_root(); };
    std::unique_ptr<pugi::xml_document> doc = co_await run_blocking(std::move(read));
    _parse_job_info(*doc, "robot");
    _parse_job(*doc);
    _parse_job_summary(*doc);
    co_return &parse();
}

std::string RobotParser::_get_attrib(pugi::xml_node element, std::string_view path, const char* attrib,
                                     std::string fallback) {
    pugi::xml_node found = first_match(context_of(element), path);
    if (!found) return fallback;
    std::string value = required_attribute(found, attrib);
    return value.empty() ? fallback : value;
}

std::string RobotParser::_get_text(pugi::xml_node element, std::string_view path, std::string fallback) {
    pugi::xml_node found = first_match(context_of(element), path);
    if (!found) return fallback;
    std::string text = leading_text(found);
    return text.empty() ? fallback : text;
}

// ---------------------------------------------------------------- job

void RobotParser::_parse_job_info(pugi::xml_node root_element, std::string_view format) {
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
    meta.set("related_id", related_id);
    meta.set("component", component);
    meta.set("branch", branch);
    meta.set("created_by", created_by);
    meta.set("meta_info", meta_info);
    results()["meta"] = std::move(meta);
}

void RobotParser::_parse_job(pugi::xml_node root_element) {
    pugi::xml_node root = context_of(root_element);
    pugi::xml_node stats = statistics_of(root);
    Value& scripts = results()["scripts"];
    scripts = List{};
    for (pugi::xml_node top = root.child("suite"); top; top = top.next_sibling("suite")) {
        for (pugi::xml_node suite : script_suites(top)) {
            Map entry;
            entry.set("meta", _parse_script_info(suite));
            entry.set("sections", _parse_script(suite));
            entry.set("summary", _parse_script_summary(stats, required_attribute(suite, "id")));
            scripts.as_list().push_back(std::move(entry));
        }
    }
}

Value RobotParser::_parse_script_info(pugi::xml_node script_element) {
    Map info;
    info.set("task_id", required_attribute(script_element, "id"));
    info.set("name", required_attribute(script_element, "name"));
    info.set("path", required_attribute(script_element, "source"));
    return info;
}

void RobotParser::_parse_job_summary(pugi::xml_node root_element) {
    results()["summary"] = _parse_summary(statistics_of(root_element));
}

Value RobotParser::_parse_summary(pugi::xml_node statistics) {
    Map summary = empty_summary();
    pugi::xml_node total = statistics.child("total");
    if (!total) throw Error("list index out of range: no statistics/total element");
    for (pugi::xml_node c = total.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (leading_text(c) == "All Tests") {
            count_stat(summary, c);
            break;
        }
    }
    return finish_summary(std::move(summary));
}

Value RobotParser::_parse_script_summary(pugi::xml_node statistics, std::string_view id) {
    Map summary = empty_summary();
    bool found = false;
    for (pugi::xml_node suite = statistics.child("suite"); suite && !found; suite = suite.next_sibling("suite")) {
        for (pugi::xml_node stat = suite.child("stat"); stat; stat = stat.next_sibling("stat")) {
            if (required_attribute(stat, "id") == id) {
                count_stat(summary, stat);
                found = true;
                break;
            }
        }
    }
    return finish_summary(std::move(summary));
}

// ---------------------------------------------------------------- sections

List RobotParser::_parse_script(pugi::xml_node element) {
    List out;
    Map record;
    Timing t = timing_of(element);
    record.set("start_time", std::move(t.start_time));
    record.set("stop_time", std::move(t.stop_time));
    record.set("run_time", std::move(t.run_time));
    record.set("section_name", required_attribute(element, "name"));
    record.set("section_id", required_attribute(element, "id"));
    record.set("section_type", "testscript");
    record.set("log_file", BLANK);
    record.set("log_start", 0);
    record.set("log_size", 0);
    record.set("result", result_of(element));
    record.set("description", BLANK);
    record.set("parent_id", nullptr);
    record.set("parents", List{});
    record.set("source_file", required_attribute(element, "source"));
    record.set("source_line", 0);
    RecordNumber n = number_record();
    record.set("sequence_number", static_cast<long long>(n.sequence_number));
    record.set("id", std::move(n.id));
    out.push_back(std::move(record));
    // Maps live in their own box: the reference holds while `out` grows.
    const Map& suite = out.front().as_map();
    for (pugi::xml_node test = element.child("test"); test; test = test.next_sibling("test")) {
        List records = _parse_testcase(test, suite);
        for (Value& r : records) out.push_back(std::move(r));
    }
    return out;
}

List RobotParser::_parse_testcase(pugi::xml_node element, const Map& parent) {
    List out;
    Map testcase = _parse_section(element, parent, "testcase");
    List keywords = _parse_testsections(element, testcase);
    out.reserve(keywords.size() + 1);
    out.push_back(std::move(testcase));
    for (Value& k : keywords) out.push_back(std::move(k));
    return out;
}

List RobotParser::_parse_testsections(pugi::xml_node element, const Map& parent) {
    List out;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && child.child("doc")) out.push_back(_parse_section(child, parent));
    }
    return out;
}

Map RobotParser::_parse_section(pugi::xml_node element, const Map& parent, std::string_view section_type) {
    Map record;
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
    for (auto& [key, value] : _parse_init_info(element, section_type)) record.set(key, std::move(value));
    return record;
}

Map RobotParser::_parse_init_info(pugi::xml_node element, std::string_view section_type) {
    Map info;
    info.set("section_name", required_attribute(element, "name"));
    // Keywords carry no id in a usual result file: their name stands in.
    pugi::xml_attribute id = element.attribute("id");
    info.set("section_id", id ? Value(id.value()) : info.at("section_name"));
    info.set("section_type", section_type);
    info.set("description", _get_text(element, "doc"));
    info.set("log_file", "");
    info.set("log_start", 0);
    info.set("log_size", 0);
    info.set("source_file", "");
    info.set("source_line", 0);
    return info;
}

}  // namespace zolto::log::commands::parser::robotreader
