#include "zolto/log/commands/parser/resultsreader/resultsreader.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/jsonscan.hpp"
#include "zolto/log/commands/viewcore/regex.hpp"
#include "zolto/log/commands/parser/parsercore/records.hpp"
#include "zolto/log/commands/viewyaml/yaml.hpp"

namespace zolto::log::commands::parser::resultsreader {

using viewcore::FileNotFoundError;
using viewcore::List;
using viewcore::Map;
using viewcore::Regex;
using viewcore::TypeError;
using viewcore::Value;
using viewcore::append_text_form;
using viewcore::kind_name;
using viewyaml::load_yaml_file;
using viewcore::parse_json;
using viewcore::text_form;
using viewcore::truthy;

using namespace parsercore;

namespace {

constexpr const char* kMissingFiles = "Cannot find results.json or reuslts.yaml";

// The reader's own file-not-found error: its message is the one callers
// have always seen, without an errno prefix or a path.
class ResultsFileMissing : public FileNotFoundError {
public:
    ResultsFileMissing() : FileNotFoundError("") {}
    const char* what() const noexcept override { return kMissingFiles; }
};

// The report entry of a decoded file; the top level must be a map.
Value report_of(Value top) {
    if (!top.is_map()) throw TypeError("results file holds " + std::string(kind_name(top.kind())) + ", not a map");
    Value* report = top.as_map().find("report");
    if (!report) return Value(Map{});
    return std::move(*report);
}

// A parent record counts when it is given and not empty.
bool present(const Map* parent) { return parent && !parent->empty(); }

// result / result_reason / result_data of a task or plugin record: the
// result's value as text when the input's result is a map.
void script_result(const Value& element, Map& record) {
    const Value* result = find(element, "result");
    if (!result || !result->is_map()) {
        record.set("result", Value(""));
        return;
    }
    record.set("result", Value(text_form(opt(*result, "value", Value("")))));
    record.set("result_reason", opt(*result, "reason"));
    record.set("result_data", opt(*result, "data"));
}

// "{parent}.{own}" of a full identifier under its parent.
Value dotted(const Value& parent_fullid, const Value& section_id) {
    std::string out;
    append_text_form(parent_fullid, out);
    out += '.';
    append_text_form(section_id, out);
    return Value(std::move(out));
}

// Appends `items` (moved) to `out`.
void append(List& out, List&& items) {
    for (auto& v : items) out.push_back(std::move(v));
}

const Regex& result_id_pattern() {
    static const Regex re(R"(\d{6,})");
    return re;
}

}  // namespace

// ---------------------------------------------------------------- loading

Value YamlResultParser::get_json_data() {
    return report_of(parse_json(viewcore::read_text_file((archive().dir() / "results.json").string()).view()));
}

Value YamlResultParser::get_yaml_data() {
    return report_of(load_yaml_file((archive().dir() / "results.yaml").string()));
}

void YamlResultParser::build_results() {
    // A path that cannot be examined counts as absent.
    auto present_file = [this](const char* name) {
        std::error_code ec;
        return std::filesystem::exists(archive().dir() / name, ec);
    };
    // The builders take the decoded report by mutable reference; it is
    // freed here, on the worker, when they are done.
    Value report;
    if (present_file("results.json")) report = get_json_data();
    else if (present_file("results.yaml")) report = get_yaml_data();
    else throw ResultsFileMissing();
    _parse_job_info(report);
    _parse_job_summary(report);
    _parse_job(report);
}

// ---------------------------------------------------------------- value rules

Value YamlResultParser::_parse_result_id(const Value& str_) {
    // A numeric identifier is searched in its decimal form rather than
    // failing the whole parse.
    if (!str_.is_string() && !str_.is_int() && !str_.is_real())
        throw TypeError("expected text for the result id, got " + std::string(kind_name(str_.kind())));
    std::string text = str_.is_string() ? std::string(str_.as_string()) : text_form(str_);
    if (auto m = result_id_pattern().search(text)) return Value(std::string(*m->group(0)));
    return Value(std::move(text));
}

Value YamlResultParser::_process_runtime(Value runtime) { return runtime; }

Value YamlResultParser::_process_datetime(const Value& dt) { return datetime_text(dt); }

// ---------------------------------------------------------------- job record

void YamlResultParser::_parse_job_info(const Value& root) {
    Map info;
    const Value& name = req(root, "name");
    info.set("suite_name", opt(root, "suite_name", name));
    info.set("result_id", !result_id.empty() ? Value(result_id) : _parse_result_id(req(root, "id")));
    info.set("result_format", Value("yaml"));
    info.set("submitter", req(root, "submitter"));
    info.set("user", opt(root, "user", Value("")));
    info.set("testbed", opt(map_or_empty(root, "extra"), "testbed"));
    info.set("run_time", _process_runtime(req(root, "runtime")));
    info.set("start_time", _process_datetime(req(root, "starttime")));
    info.set("stop_time", _process_datetime(req(root, "stoptime")));
    info.set("qor_tree", opt(root, "zoltopath", Value("")));
    info.set("exec_host", opt(root, "host", Value("")));
    info.set("extra", opt(root, "extra"));
    info.set("job", req(root, "name"));
    info.set("result", Value(""));
    if (const Value* result = find(root, "result"); result && result->is_map()) {
        info.set("result", Value(text_form(opt(*result, "value", Value("")))));
        info.set("result_reason", opt(*result, "reason"));
        info.set("result_data", opt(*result, "data"));
    }
    info.set("jobfile", opt(root, "jobfile", Value("")));
    if (truthy_at(root, "jobfile_hash")) info.set("jobfile_hash", req(root, "jobfile_hash"));
    if (truthy_at(root, "job_type")) info.set("job_type", req(root, "job_type"));
    info.set("archive_location", Value(archive().file()));
    info.set("totaltasks", opt(root, "totaltasks"));
    info.set("related_id", Value(related_id));
    for (const char* key : {"component", "branch", "image", "release", "label", "request_id", "backend"})
        info.set(key, opt(map_or_empty(root, "extra"), key));
    info.set("created_by", Value(created_by));
    info.set("meta_info", Value(meta_info));
    if (truthy_at(map_or_empty(root, "xref"), "git")) info.set("git_info", req(req(root, "xref"), "git"));
    results()["meta"] = Value(std::move(info));
}

// ---------------------------------------------------------------- summaries

Value YamlResultParser::_parse_summary(Value& element) {
    Map& in = element.as_map();
    Map out;
    static constexpr std::pair<const char*, const char*> kCounters[] = {
        {"pass", "passed"},   {"passx", "passx"},     {"fail", "failed"}, {"skip", "skipped"},
        {"unknown", "unknown"}, {"block", "blocked"}, {"abort", "aborted"}, {"error", "errored"},
        {"success_rate", "success_rate"}, {"never_run", "never_run"}};
    for (const auto& [to, from] : kCounters) out.set(to, in.get(from, Value(0)));
    if (!in.contains("total")) {
        Value sum(0);
        for (const auto& [k, v] : in)
            if (k != "success_rate") sum = number_add(sum, v);
        in.set("total", std::move(sum));
    }
    out.set("total_tasks", in.at("total"));
    out.set("applicable_tasks", number_sub(out.at("total_tasks"), out.at("skip")));
    return Value(std::move(out));
}

Value YamlResultParser::summary_with_fallback(Value& element) {
    Value summary = _parse_summary(req(element, "summary"));
    try {
        if (equals_zero(summary.at("total_tasks"))) summary = _parse_summary(req(element, "pluginsummary"));
    } catch (const std::exception&) {
        // A missing or unusable plugin summary leaves the summary as it is.
    }
    return summary;
}

void YamlResultParser::_parse_job_summary(Value& element) { results()["summary"] = summary_with_fallback(element); }

// ---------------------------------------------------------------- scripts and job plugins

namespace {

// The `pre` or `post` plugin list of an element's `plugins`: none when
// either is absent; a present value must be a map / a list.
List* plugin_list(Value& element, std::string_view which) {
    Value* plugins = find(element, "plugins");
    if (!plugins) return nullptr;
    Value* list = find(*plugins, which);
    return list ? &list->as_list() : nullptr;
}

}  // namespace

void YamlResultParser::_parse_job(Value& root) {
    Value& scripts = results()["scripts"];
    scripts = Value(List{});
    auto job_plugins = [&](std::string_view which) {
        if (List* list = plugin_list(root, which))
            for (auto& plugin : *list) scripts.as_list().push_back(_parse_job_plugins(plugin));
    };
    job_plugins("pre");
    if (Value* tasks = find(root, "tasks")) {
        for (auto& task : tasks->as_list()) {
            Map entry;
            entry.set("meta", _parse_script_info(task));
            entry.set("sections", Value(_parse_script(task)));
            entry.set("summary", summary_with_fallback(task));
            scripts.as_list().push_back(Value(std::move(entry)));
        }
    }
    job_plugins("post");
}

Value YamlResultParser::_parse_job_plugins(Value& element) {
    Map entry;
    entry.set("meta", Value(Map{{"task_id", opt(element, "name", Value(""))},
                                {"name", opt(element, "logfile", Value(""))},
                                {"path", Value("")}}));
    if (truthy_at(element, "sections")) entry.set("sections", Value(_parse_top_level_plugin(element)));
    if (truthy_at(element, "summary")) entry.set("summary", _parse_summary(req(element, "summary")));
    return Value(std::move(entry));
}

Value YamlResultParser::_parse_script_info(const Value& task) {
    Map info;
    info.set("task_id", req(task, "id"));
    std::string name(req(task, "name").as_string());
    if (!name.ends_with(".py")) name += ".py";
    info.set("name", Value(std::move(name)));
    // The directory part, without trailing slashes unless it is all slashes.
    std::string path;
    if (const Value* script = find(task, "testscript")) path = std::string(script->as_string());
    size_t slash = path.rfind('/');
    std::string head = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    info.set("path", Value(std::move(head)));
    return Value(std::move(info));
}

// The first keys of a task's or a plugin's record: times, run time, name
// and id (the name when there is no id).
Map YamlResultParser::script_record_head(const Value& element) {
    Map rec;
    rec.reserve(28);
    rec.set("start_time", _process_datetime(req(element, "starttime")));
    rec.set("stop_time", _process_datetime(req(element, "stoptime")));
    rec.set("run_time", _process_runtime(req(element, "runtime")));
    const Value& name = req(element, "name");
    rec.set("section_name", name);
    rec.set("section_id", opt(element, "id", name));
    return rec;
}

List YamlResultParser::_parse_script(Value& task) {
    Map rec = script_record_head(task);
    rec.set("section_type", Value("testscript"));
    if (truthy_at(task, "script_type")) rec.set("testscript_type", req(task, "script_type"));
    rec.set("log_file", opt(task, "logfile", Value("")));
    rec.set("log_start", Value(0));
    rec.set("log_size", Value(-1));
    script_result(task, rec);
    rec.set("description", opt(task, "description", Value("")));
    rec.set("parent_id", Value());
    rec.set("parents", Value(List{}));
    rec.set("fullid", truthy_at(task, "fullid") ? req(task, "fullid") : rec.at("section_id"));
    rec.set("source_file", opt(task, "testscript", Value("")));
    rec.set("source_line", Value(0));
    if (truthy_at(task, "testscript_hash")) rec.set("source_hash", req(task, "testscript_hash"));
    RecordNumber n = number_record();
    rec.set("sequence_number", Value(n.sequence_number));
    rec.set("id", Value(std::move(n.id)));
    rec.set("params", opt(task, "params"));
    rec.set("extra", opt(task, "extra"));
    if (truthy_at(map_or_empty(task, "xref"), "git")) rec.set("git_info", req(req(task, "xref"), "git"));

    List out;
    out.push_back(Value(std::move(rec)));
    // Boxed: the record keeps its address while `out` grows.
    Map* script = &out.back().as_map();
    if (List* pre = plugin_list(task, "pre"))
        for (auto& plugin : *pre) append(out, _parse_top_level_plugin(plugin, script));
    append(out, _flat_sections(task, script));
    if (List* post = plugin_list(task, "post"))
        for (auto& plugin : *post) append(out, _parse_top_level_plugin(plugin, script));
    return out;
}

List YamlResultParser::_parse_top_level_plugin(Value& element, Map* parent) {
    Map rec = script_record_head(element);
    rec.set("section_type", Value(lower(req(element, "type"))));
    rec.set("log_file", opt(element, "logfile", Value("")));
    rec.set("log_start", Value(0));
    rec.set("log_size", Value(-1));
    script_result(element, rec);
    rec.set("description", opt(element, "description", Value("")));
    // Nothing below can fail, so the record is numbered where its links go.
    RecordNumber n = number_record(parent);
    rec.set("parents", Value(std::move(n.parents)));
    rec.set("parent_id", std::move(n.parent_id));
    rec.set("fullid", truthy_at(element, "fullid") ? req(element, "fullid") : rec.at("section_id"));
    rec.set("source_file", opt(element, "testscript", Value("")));
    rec.set("source_line", Value(0));
    rec.set("sequence_number", Value(n.sequence_number));
    rec.set("steps", Value(List{}));
    rec.set("params", opt(element, "params"));
    rec.set("extra", opt(element, "extra"));
    rec.set("id", Value(std::move(n.id)));

    List out;
    out.push_back(Value(std::move(rec)));
    if (truthy_at(element, "sections")) append(out, _flat_plugin_sections(element, &out.front().as_map()));
    return out;
}

// ---------------------------------------------------------------- section tree

namespace {

// The `pre` or `post` entry of an element's processors (an empty map
// standing in for absent processors); null when absent.
Value* processor_list(Value& element, std::string_view which) {
    Value* processors = find(element, "processors");
    if (!processors) return nullptr;
    return find(*processors, which);
}

}  // namespace

List YamlResultParser::_flat_sections(Value& element, Map* parent) {
    List out;
    const std::string_view type = req(element, "type").as_string();
    std::string low = lower(req(element, "type"));
    bool transparent = type == "Task" || low == "prejobplugin" || low == "postjobplugin" || low == "standalone";
    Map* current = parent;
    if (!transparent) {
        out.push_back(_parse_section(element, parent));
        current = &out.back().as_map();
    } else if (!current) {
        throw TypeError("a transparent element needs a parent record");
    }
    current->set("processors", Value(Map{}));
    auto processors = [&](std::string_view which) {
        Value* list = processor_list(element, which);
        if (!list) return;
        Value done = _parse_processor(*list, current);
        if (truthy(done)) append(out, std::move(done.as_list()));
    };
    processors("pre");
    if (truthy_at(element, "sections"))
        for (auto& child : req(element, "sections").as_list()) append(out, _flat_sections(child, current));
    processors("post");
    return out;
}

List YamlResultParser::_flat_plugin_sections(Value& element, Map* parent) {
    List out;
    std::string low = lower(req(element, "type"));
    bool transparent = low.ends_with("plugin") || low == "standalone";
    Map* current = parent;
    auto processors = [&](std::string_view which) {
        Value* list = processor_list(element, which);
        if (!list) return;
        Value done = _parse_processor(*list, current);
        if (truthy(done)) append(out, std::move(done.as_list()));
    };
    if (!transparent) {
        out.push_back(_parse_section(element, parent));
        current = &out.back().as_map();
        current->set("processors", Value(Map{}));
        processors("pre");
    }
    if (truthy_at(element, "sections"))
        for (auto& child : req(element, "sections").as_list()) append(out, _flat_plugin_sections(child, current));
    if (present(current)) processors("post");
    return out;
}

Value YamlResultParser::_parse_section(Value& element, const Map* parent) {
    // Values move from the element into the record: the flattening reads
    // only the element's type, processors and sections afterwards.
    Value* result = find(element, "result");
    Value* logs = find(element, "logs");
    Value* xref = find(element, "xref");
    const bool use_result = result && result->is_map() && !result->as_map().empty();
    const bool use_logs = logs && logs->is_map() && !logs->as_map().empty();
    const bool use_xref = xref && xref->is_map() && !xref->as_map().empty();
    // Room for every key the record can get, and no more: a document holds
    // tens of thousands of records, and spare room in each adds up.
    // 14 keys always; result_reason/data, the log window, the source, its
    // hash and git, testcase_type and parent_id when present; processors
    // and the viewer link, added by the flattening and the log section.
    // Each key below is set once, so none is searched for first.
    Value made = Value::map_with_room(14 + (use_result ? 2 : 0) + (use_logs ? 3 : 0) + (use_xref ? 2 : 0) +
                                      (xref ? 2 : 0) + 1 + (present(parent) ? 1 : 0) + 2);
    Map& rec = made.as_map();
    if (use_result) {
        rec.append_new("result", take(*result, "value", Value("")));
        rec.append_new("result_reason", take(*result, "reason"));
        rec.append_new("result_data", take(*result, "data"));
    } else {
        rec.append_new("result", Value(""));
    }
    if (use_logs) {
        rec.append_new("log_file", std::move(req(*logs, "file")));
        rec.append_new("log_start", take(*logs, "begin", Value(0)));
        rec.append_new("log_size", take(*logs, "size", Value(-1)));
    }
    if (use_xref) {
        rec.append_new("source_file", take(*xref, "file", Value("")));
        rec.append_new("source_line", take(*xref, "line", Value(0)));
    }
    if (xref) {
        if (truthy_at(*xref, "source_hash")) rec.append_new("source_hash", take(*xref, "source_hash"));
        if (truthy_at(*xref, "git")) rec.append_new("git_info", take(*xref, "git"));
    }
    rec.append_new("start_time", datetime_text(std::move(req(element, "starttime"))));
    rec.append_new("stop_time", datetime_text(std::move(req(element, "stoptime"))));
    rec.append_new("run_time", _process_runtime(std::move(req(element, "runtime"))));
    rec.append_new("description", take(element, "description", Value("")));
    // Filled when the record is numbered, last: a record that fails on a
    // required key takes no number.
    rec.append_new("parents", Value());
    rec.append_new("details", take(element, "details"));
    rec.append_new("extra", take(element, "extra"));
    std::string type = lower(req(element, "type"));
    rec.append_new("section_type", Value(type));
    rec.append_new("section_id", element.as_map().contains("id") ? take(element, "id") : req(element, "name"));
    rec.append_new("section_name", std::move(req(element, "name")));
    if (type == "testcase" && truthy_at(element, "testcase_type"))
        rec.append_new("testcase_type", take(element, "testcase_type"));
    Value fullid = take(element, "fullid", Value(""));
    if (!truthy(fullid) && present(parent))
        fullid = dotted(parent->at("fullid"), rec.at("section_id"));
    rec.append_new("fullid", std::move(fullid));
    RecordNumber n = number_record(parent);
    rec.at("parents") = Value(std::move(n.parents));
    if (n.enclosed) rec.append_new("parent_id", std::move(n.parent_id));
    rec.append_new("sequence_number", Value(n.sequence_number));
    rec.append_new("id", Value(std::move(n.id)));
    return made;
}

Value YamlResultParser::_parse_processor(Value& element, const Map* parent) {
    if (!truthy(element)) return Value(Map{});
    // A processor record names its parent only under a numbered one.
    const bool numbered_parent = present(parent) && truthy(parent->get("sequence_number"));
    for (auto& item_value : element.as_list()) {
        Map& in = item_value.as_map();
        // The keys the edit removes are taken out first and the item is
        // rebuilt once in its own order: erasing from a large map one key
        // at a time costs far more. New keys are appended, as set() does.
        auto pull = [&](std::string_view key) {
            Value* found = in.find(key);
            Value v = found ? std::move(*found) : Value("");
            return std::pair(found != nullptr, std::move(v));
        };
        auto [had_start, starttime] = pull("starttime");
        auto [had_stop, stoptime] = pull("stoptime");
        auto [had_run, runtime] = pull("runtime");
        auto [had_type, type] = pull("type");
        auto [had_name, name] = pull("name");
        const Value* logs_in = in.find("logs");
        bool use_logs = logs_in && logs_in->is_map() && !logs_in->as_map().empty();
        Value logs = use_logs ? std::move(*in.find("logs")) : Value();
        // Room for what is kept and every key added below (times 3, log
        // window, parent_id, parents, result 3, names and numbers 6, the
        // viewer link), as for a section record.
        const size_t removed = had_start + had_stop + had_run + had_type + had_name + use_logs;
        Value made = Value::map_with_room(in.size() - removed + 3 + (use_logs ? 3 : 0) + (numbered_parent ? 1 : 0) +
                                          1 + 3 + 6 + 1);
        Map& item = made.as_map();
        for (auto& [key, v] : in) {
            bool removed = (had_start && key == "starttime") || (had_stop && key == "stoptime") ||
                           (had_run && key == "runtime") || (had_type && key == "type") ||
                           (had_name && key == "name") || (use_logs && key == "logs");
            if (!removed) item.append_new(key, std::move(v));
        }
        item.set("start_time", datetime_text(std::move(starttime)));
        item.set("stop_time", datetime_text(std::move(stoptime)));
        item.set("run_time", _process_runtime(std::move(runtime)));
        if (use_logs) {
            item.set("log_file", std::move(req(logs, "file")));
            item.set("log_start", take(logs, "begin", Value(0)));
            item.set("log_size", take(logs, "size", Value(-1)));
        }
        // Filled when the record is numbered below.
        if (numbered_parent) item.set("parent_id", Value());
        item.set("parents", Value());
        if (Value* result = item.find("result"); result && result->is_map() && !result->as_map().empty()) {
            Value r = std::move(*result);
            item.set("result_reason", take(r, "reason"));
            item.set("result_data", take(r, "data"));
            item.set("result", take(r, "value", Value("")));
        } else {
            item.set("result", Value(""));
        }
        item.set("section_type", Value(lower(type)));
        item.set("section_name", std::move(name));
        item.set("section_id", item.contains("id") ? item.at("id") : item.at("section_name"));
        RecordNumber n = number_record(parent);
        if (numbered_parent) item.at("parent_id") = std::move(n.parent_id);
        item.at("parents") = Value(std::move(n.parents));
        item.set("sequence_number", Value(n.sequence_number));
        item.set("id", Value(std::move(n.id)));
        item.set("fullid", item.get("fullid", Value("")));
        if (present(parent) && !truthy(item.at("fullid")))
            item.set("fullid", dotted(parent->at("fullid"), item.at("section_id")));
        item_value = std::move(made);
    }
    // The edited items move on into the records; the input keeps null.
    Value out = std::move(element);
    element = Value();
    return out;
}

}  // namespace zolto::log::commands::parser::resultsreader
