/*
 * Reads the scrubo results YAML file in the archive's working directory into the common results
 * document. build_results decodes the file once and hands the same value to three builders, which
 * fill meta, scripts and summary in that order. Each task becomes a script entry: a flat list with
 * its script record first, then one testcase record per device, each followed by that device's
 * step records. Records are numbered through number_record from their parent, so ids and parents
 * chain down the list. A missing required key throws through at(), except that step failures are
 * logged and only drop steps.
 */
#include "zolto/log/commands/parser/scruboreader/scruboreader.hpp"

#include <utility>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/parser/parsercore/records.hpp"
#include "zolto/log/commands/viewyaml/yaml.hpp"

namespace zolto::log::commands::parser::scruboreader {

using viewcore::Error;
using viewcore::List;
using viewcore::Map;
using viewcore::Value;
using viewyaml::load_yaml_file;
using viewcore::text_form;
using viewcore::truthy;

using parsercore::number_add;
using parsercore::opt;

namespace {

// The function-local static is initialised once, on first use, and C++ makes that initialisation
// thread-safe.
facility::logging::Logger& logger() {
    static facility::logging::Logger& l = facility::logging::getLogger(std::string(LOGGER_NAME));
    return l;
}

// The counters of every summary, in their order; all but four stay 0.
Map zero_summary() {
    Map out;
    for (const char* key : {"abort", "applicable_tasks", "block", "error", "fail", "never_ran", "pass", "passx", "skip",
                            "total_tasks", "unknown"})
        out.set(key, Value(0));
    return out;
}

// The log window keys of a record, from a `logfile` map; the line-window
// key names differ between device and step records.
void log_window(const Value& element, Map& rec, const char* start_line_key, const char* size_line_key) {
    // at() throws when `logfile` or any of its five keys is missing. For a step that error is
    // caught in _parse_step_info; for a task or device it ends the parse.
    const Value& logfile = element.at("logfile");
    rec.set("log_file", logfile.at("name"));
    rec.set("log_start", logfile.at("begin"));
    rec.set("log_size", logfile.at("size"));
    rec.set(start_line_key, logfile.at("begin_lines"));
    rec.set(size_line_key, logfile.at("size_lines"));
}

}  // namespace

// ---------------------------------------------------------------- loading

Value ScruboParser::get_yaml_data() { return load_yaml_file((archive().dir() / RESULTS_FILE).string()); }

void ScruboParser::build_results() {
    const Value document = get_yaml_data();
    _parse_job_info(document, "scrubo");
    _parse_job(document);
    _parse_job_summary(document);
}

// ---------------------------------------------------------------- job record

void ScruboParser::_parse_job_info(const Value& dataMap, std::string_view _format) {
    // Each call looks `initinfo` up afresh. It is required, because submitter, cli and host are
    // read without a default.
    auto initinfo = [&]() -> const Value& { return dataMap.at("initinfo"); };
    Map info;
    info.set("suite_name", Value(""));
    // A result id given by the caller wins; with an empty one, initinfo's `resultid` is used.
    info.set("result_id", !result_id.empty() ? Value(result_id) : initinfo().at("resultid"));
    info.set("result_format", Value(_format));
    const Value& submitter = initinfo().at("submitter");
    // A submitter that truthy() rejects is stored as empty text rather than as its raw value.
    info.set("submitter", truthy(submitter) ? submitter : Value(""));
    info.set("user", opt(initinfo(), "user", Value("")));
    info.set("cli", initinfo().at("cli"));
    info.set("start_time", dataMap.at("starttime"));
    info.set("stop_time", dataMap.at("stoptime"));
    info.set("run_time", dataMap.at("runtime"));
    info.set("testbed", opt(initinfo(), "testbed_name", Value("")));
    info.set("qor_tree", Value(""));
    info.set("exec_host", initinfo().at("host"));
    info.set("archive_location", Value(archive().file()));
    set_caller_identity(info);
    // `job` is copied after set_caller_identity, so it takes whatever `suite_name` holds at that
    // point.
    info.set("job", info.at("suite_name"));
    info.set("meta_info", Value(meta_info));
    results()["meta"] = Value(std::move(info));
}

// ---------------------------------------------------------------- scripts

void ScruboParser::_parse_job(const Value& dataMap) {
    // Without `tasks` the whole document is the one task, named after the
    // test bed. A `tasks` that is there but no map fails below: no fallback.
    const Map* top = dataMap.if_map();
    const Value* tasks = top ? top->find("tasks") : nullptr;
    results()["scripts"] = Value(List{});
    // Each entry is pushed through a fresh lookup of results()["scripts"], so no reference into
    // results is held across the builders.
    auto add_entry = [&](const std::string& task_id, const Value& task) {
        Map entry;
        entry.set("meta", _parse_script_info(task_id));
        entry.set("sections", Value(_parse_script(task_id, task)));
        entry.set("summary", _parse_script_summary(task));
        results().at("scripts").as_list().push_back(Value(std::move(entry)));
    };
    if (tasks) {
        // One entry per task, in the map's iteration order, named by its key's text.
        for (const auto& [task_id, task] : tasks->as_map()) add_entry(task_id.str(), task);
        return;
    }
    // Falls back to DUMMY_TESTBED unless initinfo is a map with a truthy `testbed_name`; a name of
    // "lab1" would make the single task "lab1".
    std::string testbed(DUMMY_TESTBED);
    const Value* initinfo = top ? top->find("initinfo") : nullptr;
    const Value* name = initinfo && initinfo->is_map() ? initinfo->as_map().find("testbed_name") : nullptr;
    if (name && truthy(*name)) testbed = text_form(*name);
    add_entry(testbed, dataMap);
}

Value ScruboParser::_parse_script_info(const std::string& script) {
    return Value(Map{{"task_id", Value(script)}, {"name", Value(script)}, {"path", Value("")}});
}

// ---------------------------------------------------------------- summaries

void ScruboParser::_parse_job_summary(const Value& element) {
    results()["summary"] = _parse_summary(element.at("summary"));
}

// The job total is taken as written, not recomputed; every counter besides pass, fail and the two
// totals stays 0.
Value ScruboParser::_parse_summary(const Value& summary_element) {
    Map out = zero_summary();
    out.set("pass", summary_element.at("pass"));
    out.set("fail", summary_element.at("fail"));
    out.set("total_tasks", summary_element.at("total"));
    out.set("applicable_tasks", out.at("total_tasks"));
    return Value(std::move(out));
}

Value ScruboParser::_parse_script_summary(const Value& element) {
    const Value& summary = element.at("summary");
    Map out = zero_summary();
    out.set("pass", summary.at("pass"));
    out.set("fail", summary.at("fail"));
    // A task's total is computed, not read: pass 3 and fail 2 give total_tasks 5.
    out.set("total_tasks", number_add(out.at("pass"), out.at("fail")));
    out.set("applicable_tasks", out.at("total_tasks"));
    return Value(std::move(out));
}

// ---------------------------------------------------------------- sections

List ScruboParser::_parse_script(const std::string& task_id, const Value& task) {
    Map rec;
    // Task times are copied as written, with no conversion.
    rec.set("start_time", task.at("starttime"));
    rec.set("stop_time", task.at("stoptime"));
    rec.set("run_time", task.at("runtime"));
    rec.set("section_name", Value(task_id));
    rec.set("section_id", Value(task_id));
    rec.set("section_type", Value("testscript"));
    log_window(task, rec, "log_start_line", "log_size_line");
    rec.set("result", task.at("result"));
    rec.set("description", Value(""));
    rec.set("parent_id", Value());
    rec.set("parents", Value(List{}));
    rec.set("source_file", Value(""));
    rec.set("source_line", Value(0));
    // Without a parent, number_record starts a new chain, which is why `parents` is an empty list.
    RecordNumber n = number_record();
    rec.set("sequence_number", Value(static_cast<long long>(n.sequence_number)));
    rec.set("id", Value(std::move(n.id)));

    // Maps live in their own heap box: the script record stays where it is
    // while the list grows.
    List out;
    out.push_back(Value(std::move(rec)));
    const Map& script = out.front().as_map();
    // `devices` is required and must be a map; each device adds its testcase record and then that
    // record's steps.
    for (const auto& [device_id, device] : task.at("devices").as_map())
        for (Value& r : _parse_testcase(device_id.str(), device, script)) out.push_back(std::move(r));
    return out;
}

List ScruboParser::_parse_testcase(const std::string& device_id, const Value& device, const Map& parent) {
    return _parse_section(device_id, device, parent, "testcase");
}

List ScruboParser::_parse_section(const std::string& device_id, const Value& element, const Map& parent,
                                  std::string_view section_type) {
    Map rec;
    // The parent must already be numbered, since its `id` becomes this record's parent_id.
    rec.set("parent_id", parent.at("id"));
    rec.set("start_time", element.at("starttime"));
    rec.set("stop_time", element.at("stoptime"));
    rec.set("run_time", element.at("runtime"));
    rec.set("result", element.at("result"));
    RecordNumber n = number_record(&parent);
    rec.set("parents", Value(std::move(n.parents)));
    rec.set("sequence_number", Value(static_cast<long long>(n.sequence_number)));
    rec.set("id", Value(std::move(n.id)));
    // The init keys differ from every key set above, so this only appends to the record.
    for (auto& [key, value] : _parse_init_info(device_id, element, section_type)) rec.set(key, std::move(value));

    List out;
    out.push_back(Value(std::move(rec)));
    const Map& device = out.front().as_map();
    // Steps are read under a guard: a step list that cannot be walked ends
    // the device's steps, the rest of the run is kept.
    const Value* steps = element.as_map().find("steps");
    // A device without `steps` contributes only its own record.
    if (!steps) return out;
    try {
        for (const auto& [step_id, step] : steps->as_map()) {
            Map record = _parse_step_info(step_id.str(), step, device);
            // An empty map marks a step that got no number; it is dropped, and the steps before it
            // stay.
            if (!record.empty()) out.push_back(Value(std::move(record)));
        }
    } catch (const Error& e) {
        // Any Error raised while walking the steps stops at this point, and steps already read are
        // kept.
        logger().debug("Steps of device %s not read: %s", device_id, std::string(e.what()));
    }
    return out;
}

Map ScruboParser::_parse_init_info(const std::string& device_id, const Value& element, std::string_view section_type) {
    Map rec;
    rec.set("section_id", Value(device_id));
    rec.set("section_name", Value(device_id));
    rec.set("section_type", Value(section_type));
    rec.set("description", Value(""));
    log_window(element, rec, "log_start_line", "log_size_line");
    rec.set("source_file", Value(""));
    rec.set("source_line", Value(0));
    return rec;
}

Map ScruboParser::_parse_step_info(const std::string& step_id, const Value& element, const Map& parent_dict) {
    Map rec;
    try {
        // The name is read before numbering, so a nameless step fails before it takes a sequence
        // number and is left out.
        const Value& name = element.at("name");
        rec.set("start_time", element.at("starttime"));
        rec.set("stop_time", element.at("stoptime"));
        rec.set("run_time", element.at("runtime"));
        rec.set("result", element.at("result"));
        // Once numbered, a step keeps its record even if later keys fail, since its sequence
        // number is already taken.
        RecordNumber n = number_record(&parent_dict);
        rec.set("sequence_number", Value(static_cast<long long>(n.sequence_number)));
        rec.set("id", Value(std::move(n.id)));
        rec.set("section_name", name);
        rec.set("section_id", name);
        // Here parent_id comes from the numbering result, not from parent_dict's `id`.
        rec.set("parent_id", std::move(n.parent_id));
        rec.set("parents", Value(std::move(n.parents)));
        // Steps use `log_line_start`/`log_line_size`, not the device keys
        // `log_start_line`/`log_size_line`.
        log_window(element, rec, "log_line_start", "log_line_size");
        rec.set("source_file", Value(""));
        // A step's source_line is empty text, while script and device records hold 0.
        rec.set("source_line", Value(""));
        rec.set("section_type", Value("step"));
    } catch (const Error& e) {
        // A record without an id would fail the whole index: such a step
        // is left out. One that has its number keeps what it got.
        bool numbered = rec.contains("id");
        logger().debug("Step %s of %s %s: %s", step_id, text_form(parent_dict.get("section_id")),
                       numbered ? "kept without its full log window" : "left out", std::string(e.what()));
        // The empty map tells _parse_section to skip this step.
        if (!numbered) return Map{};
    }
    return rec;
}

}  // namespace zolto::log::commands::parser::scruboreader
