/*
 * Reads a run archive's ResultsDetails.xml into the results document. build_results loads the
 * file, then fills meta from the testsuite's initinfo and runtime elements, then the job summary,
 * then one scripts entry per testscript. Each script becomes a flat list of section records in a
 * fixed order: the script itself, its commonSetup and subsections, each testcase with its subtests
 * and result-bearing sections, and then commonCleanup. Records are linked by parent_id and
 * numbered by number_record. Tools, built once by tools(), holds the compiled paths and the
 * step-id generator. section_id_ and step_position_ are per-section state that _parse_section
 * resets before it flattens that section's steps.
 */
#include "zolto/log/commands/parser/reportxml/reportxml.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <algorithm>
#include <utility>
#include <vector>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/regex.hpp"
#include "zolto/log/commands/parser/parsercore/records.hpp"
#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::parser::reportxml {

using viewcore::Error;
using viewcore::List;
using viewcore::Map;
using viewcore::Regex;
using viewcore::Value;
using viewcore::ValueError;

namespace {

using parsercore::lower;

facility::logging::Logger& logger() {
    static facility::logging::Logger& l = facility::logging::getLogger("zolto.log.commands.parser.reportxml");
    return l;
}

const Regex& result_id_pattern() {
    // Matches a run of six or more digits anywhere in the text. _parse_result_id keeps the first
    // such run, so "job-0012345-a" gives "0012345".
    static const Regex re(R"(\d{6,})");
    return re;
}

// The first element `path` selects; Error when there is none (the report
// lacks an element the format requires).
Element first(Element from, const Path& path, const char* what) {
    Element e = path.find(from);
    if (!e) throw Error(std::string("the report has no ") + what + " element where one is required");
    return e;
}

// os.path.join of a directory and a name.
std::string join_path(std::string_view dir, std::string_view name) {
    std::string out;
    // An absolute name replaces the directory, and an empty directory yields the name alone. For
    // example, ("/a", "b") and ("/a/", "b") both give "/a/b", while ("/a", "/b") gives "/b".
    if (!dir.empty() && !name.starts_with('/')) {
        out.reserve(dir.size() + 1 + name.size());
        out.append(dir);
        if (!dir.ends_with('/')) out += '/';
    }
    out.append(name);
    return out;
}

}  // namespace

// Compiled once per parser: the namespace is a setting read when the parse
// starts.
struct VeskaXMLResultParser::Tools {
    // Every path uses the prefix x for the namespace in ns. The paths that begin at x:testsuite
    // are job-level. The rest are resolved relative to the script, section or step element they
    // are given.
    explicit Tools(const xmltools::PrefixMap& ns)
        : suite_name("./x:testsuite/x:initinfo/x:name", ns),
          jobid("./x:testsuite/x:initinfo/x:jobid", ns),
          submitter("./x:testsuite/x:initinfo/x:submitter", ns),
          user("./x:testsuite/x:initinfo/x:user", ns),
          testbed("./x:testsuite/x:initinfo/x:testbed", ns),
          job_runtime("./x:testsuite/x:runtime", ns),
          job_starttime("./x:testsuite/x:starttime", ns),
          job_stoptime("./x:testsuite/x:stoptime", ns),
          qor_tree("./x:testsuite/x:initinfo/x:qor/x:path", ns),
          host("./x:testsuite/x:initinfo/x:host", ns),
          testsuite("./x:testsuite", ns),
          testscripts("./x:testsuite/x:jobexecution/x:testscript", ns),
          taskid("./x:initinfo/x:taskid", ns),
          script_name("./x:initinfo/x:script/x:name", ns),
          script_path("./x:initinfo/x:script/x:path", ns),
          script_logfile("./x:initinfo/x:logfile", ns),
          script_description("./x:initinfo/x:description", ns),
          summary("./x:summary", ns),
          starttime("./x:starttime", ns),
          stoptime("./x:stoptime", ns),
          runtime("./x:runtime", ns),
          result("./x:result", ns),
          initinfo("./x:initinfo", ns),
          common_setup("./x:commonSetup", ns),
          common_cleanup("./x:commonCleanup", ns),
          testcase("./x:testcase", ns),
          subsection("./x:subSection", ns),
          subtest("./x:subtest", ns),
          name("./x:name", ns),
          id("./x:id", ns),
          description("./x:description", ns),
          logfile("./x:logfile", ns),
          xref("./x:xref", ns),
          file("./x:file", ns),
          line("./x:line", ns) {}

    Path suite_name, jobid, submitter, user, testbed, job_runtime, job_starttime, job_stoptime, qor_tree, host,
        testsuite, testscripts, taskid, script_name, script_path, script_logfile, script_description, summary,
        starttime, stoptime, runtime, result, initinfo, common_setup, common_cleanup, testcase, subsection, subtest,
        name, id, description, logfile, xref, file, line;
    // Step ids need uniqueness, not secrecy: a seeded generator spares a
    // system call per step.
    boost::uuids::random_generator_mt19937 uuids;
};

VeskaXMLResultParser::~VeskaXMLResultParser() = default;

xmltools::PrefixMap VeskaXMLResultParser::NS() { return {{"x", settings::RESULTS_DETAILS_NAMESPACE}}; }

VeskaXMLResultParser::Tools& VeskaXMLResultParser::tools() {
    // ns_ is recorded together with the compiled paths. This lets _remove_ns and local_tag_is
    // match the same namespace the paths were built with, even if the setting changes later.
    if (!tools_) {
        ns_ = settings::RESULTS_DETAILS_NAMESPACE;
        tools_ = std::make_shared<Tools>(NS());
    }
    return *tools_;
}

// ---------------------------------------------------------------- reading

std::unique_ptr<Document> VeskaXMLResultParser::get_root() {
    // Only the top-level ResultsDetails.xml of the archive directory is read. Nothing has been
    // written to results() before this call.
    return xmltools::load_file(archive().dir() / "ResultsDetails.xml");
}

void VeskaXMLResultParser::build_results() {
    // Tools come first so that ns_ is set before any tag comparison. A report that lacks testsuite
    // or summary throws only after meta has already been stored.
    tools();
    std::unique_ptr<Document> doc = get_root();
    _parse_job_info(*doc);
    _parse_job_summary(*doc);
    _parse_job(*doc);
}

// ---------------------------------------------------------------- text rules

Value VeskaXMLResultParser::_get_text(Element element, const Path& path, Value fallback) const {
    // Both a missing element and an element whose text() gives no value yield fallback.
    Element found = path.find(element);
    if (!found) return fallback;
    std::optional<std::string> text = found.text();
    if (!text) return fallback;
    return Value(std::move(*text));
}

std::string VeskaXMLResultParser::_remove_ns(std::string_view text) const {
    // Before tools() has run, the namespace comes straight from the setting. Every "{namespace}"
    // occurrence is cut out: with namespace urn:x, "{urn:x}summary" becomes "summary". Tags in any
    // other namespace keep their braces.
    const std::string brace = "{" + (tools_ ? ns_ : settings::RESULTS_DETAILS_NAMESPACE) + "}";
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = text.find(brace, at)) != std::string_view::npos; at = hit + brace.size())
        out.append(text.substr(at, hit - at));
    out.append(text.substr(at));
    return out;
}

std::string VeskaXMLResultParser::local_tag(Element e) const { return _remove_ns(e.tag()); }

bool VeskaXMLResultParser::local_tag_is(Element e, std::string_view local) const {
    // The same as local_tag(e) == local for a name without braces, without
    // building the tag.
    return e.is(ns_, local) || e.is("", local);
}

Value VeskaXMLResultParser::_parse_result_id(std::string_view str_) {
    // Without a run of six digits the whole string is kept, so "job-42" stays "job-42".
    if (auto m = result_id_pattern().search(str_)) return Value(std::string(*m->group(0)));
    return Value(str_);
}

// Turns "h:m:s" into seconds as a real, so "1:02:03.5" gives 3600 + 120 + 3.5 = 3723.5. Any other
// shape is returned unchanged as a string. That covers "45" and "" (one field each) and "1:2:3:4".
Value VeskaXMLResultParser::_process_runtime(std::string_view runtime) {
    // Split at every ":" without allocating: most runtimes are read once per
    // record.
    std::string_view parts[3];
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        size_t colon = runtime.find(':', at);
        // The check comes before the store, so a fourth field returns the original text instead of
        // writing past parts. For "1:2:3:4", three fields are stored, and the next pass returns at
        // once.
        if (count == 3) return Value(runtime);
        parts[count++] = runtime.substr(at, colon == std::string_view::npos ? colon : colon - at);
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    if (count != 3) return Value(runtime);
    // Seconds may carry a fraction ("0:00:01.5"); hours and minutes are
    // whole numbers.
    double hours = static_cast<double>(xmltools::int_from_text(parts[0]));
    double minutes = static_cast<double>(xmltools::int_from_text(parts[1]));
    double seconds = xmltools::real_from_text(parts[2]);
    return Value(hours * 3600 + minutes * 60 + seconds);
}

// ---------------------------------------------------------------- job level

void VeskaXMLResultParser::_parse_job_info(const Document& root) {
    Tools& t = tools();
    Map info;
    info.reserve(18);
    Value suite_name = _get_text(root, t.suite_name);
    Value jobid = _get_text(root, t.jobid);
    info.set("suite_name", suite_name);
    // A result_id given to the parser wins. Otherwise it is derived from the jobid text.
    info.set("result_id", !result_id.empty() ? Value(result_id) : _parse_result_id(jobid.as_string()));
    info.set("result_format", Value("veska"));
    info.set("submitter", _get_text(root, t.submitter));
    info.set("user", _get_text(root, t.user));
    info.set("testbed", _get_text(root, t.testbed));
    info.set("run_time", _process_runtime(_get_text(root, t.job_runtime).as_string()));
    info.set("start_time", _get_text(root, t.job_starttime));
    info.set("stop_time", _get_text(root, t.job_stoptime));
    info.set("qor_tree", _get_text(root, t.qor_tree));
    info.set("exec_host", _get_text(root, t.host));
    info.set("archive_location", Value(archive().file()));
    info.set("job", std::move(suite_name));
    set_caller_identity(info);
    info.set("meta_info", Value(meta_info));
    // The report's suite name serves as both suite_name and job.
    results().as_map().set("meta", Value(std::move(info)));
}

void VeskaXMLResultParser::_parse_job_summary(const Document& element) {
    // A report without a testsuite element throws Error here, after meta was stored.
    Element suite = first(element.root(), tools().testsuite, "testsuite");
    results().as_map().set("summary", _parse_summary(suite));
}

void VeskaXMLResultParser::_parse_job(const Document& root) {
    Tools& t = tools();
    Map& doc = results().as_map();
    doc.set("scripts", Value(List{}));
    // Each testscript yields one entry holding its meta, its flattened section records and its own
    // summary. A script without a summary element makes _parse_summary throw.
    for (Element script : t.testscripts.find_all(root)) {
        Map entry;
        entry.set("meta", _parse_script_info(script));
        entry.set("sections", Value(_parse_script(script)));
        entry.set("summary", _parse_summary(script));
        // Looked up again: the document's map may have moved its slots.
        doc.at("scripts").as_list().push_back(Value(std::move(entry)));
    }
}

Value VeskaXMLResultParser::_parse_script_info(Element script) {
    Tools& t = tools();
    Map info;
    info.set("task_id", _get_text(script, t.taskid));
    info.set("name", _get_text(script, t.script_name));
    info.set("path", _get_text(script, t.script_path));
    return Value(std::move(info));
}

// Each summary child becomes an integer count, except success_rate, which is read as a real, and
// total, which is skipped. total_tasks is the sum of the counts, and applicable_tasks subtracts
// skip. For pass 3, fail 1 and skip 2, total_tasks is 6 and applicable_tasks is 4.
Value VeskaXMLResultParser::_parse_summary(Element element) {
    Element summary = first(element, tools().summary, "summary");
    Map out;
    std::int64_t total = 0;
    for (Element child : summary.children()) {
        std::string name = local_tag(child);
        if (name == "success_rate") {
            out.set(name, Value(xmltools::real_from_text(child.text())));
            continue;
        }
        // The report's own total is not used: total_tasks is rebuilt from the counts, so a report
        // whose total disagrees still gives a sum that matches its counts.
        if (name == "total") continue;
        std::int64_t n = xmltools::int_from_text(child.text());
        // The sum and the subtraction below are checked, so counts near the int64 limits raise
        // ValueError instead of wrapping.
        if (__builtin_add_overflow(total, n, &total)) throw ValueError("summary total out of range");
        out.set(name, Value(static_cast<long long>(n)));
    }
    out.set("total_tasks", Value(static_cast<long long>(total)));
    std::int64_t applicable;
    if (__builtin_sub_overflow(total, out.at("skip").as_int(), &applicable))
        throw ValueError("summary total out of range");
    out.set("applicable_tasks", Value(static_cast<long long>(applicable)));
    return Value(std::move(out));
}

// ---------------------------------------------------------------- sections

List VeskaXMLResultParser::_parse_script(Element script) {
    Tools& t = tools();
    Map rec;
    rec.reserve(18);
    rec.set("start_time", _get_text(script, t.starttime));
    rec.set("stop_time", _get_text(script, t.stoptime));
    rec.set("run_time", _process_runtime(_get_text(script, t.runtime).as_string()));
    Value name = _get_text(script, t.script_name);
    rec.set("section_name", name);
    // Without a taskid, the script's section_id falls back to its name.
    rec.set("section_id", _get_text(script, t.taskid, name));
    rec.set("section_type", Value("testscript"));
    rec.set("log_file", _get_text(script, t.script_logfile));
    rec.set("log_start", Value(0));
    rec.set("log_size", Value(-1));
    rec.set("result", Value(""));
    rec.set("description", _get_text(script, t.script_description));
    rec.set("parent_id", Value());
    rec.set("parents", Value(List{}));
    // source_file joins the script's path with its name, so path "/t" and name "run.py" give
    // "/t/run.py".
    rec.set("source_file", Value(join_path(_get_text(script, t.script_path).as_string(), name.as_string())));
    rec.set("source_line", Value(0));
    // The script is numbered with no parent. Every section below it passes its own parent record,
    // so number_record can give it parents and a sequence number.
    auto number = number_record(nullptr);
    rec.set("sequence_number", Value(static_cast<long long>(number.sequence_number)));
    rec.set("steps", Value(""));
    rec.set("id", Value(std::move(number.id)));

    List out;
    out.push_back(Value(std::move(rec)));
    // Boxed: the record keeps its address while `out` grows.
    const Map* script_rec = &out.front().as_map();
    auto append = [&out](List&& items) {
        for (auto& v : items) out.push_back(std::move(v));
    };
    // Sections are appended in this fixed order, setup, testcases, cleanup, whatever their order
    // in the report.
    if (Element setup = t.common_setup.find(script)) append(_parse_common_section(setup, "commonSetup", script_rec));
    for (Element testcase : t.testcase.find_all(script)) append(_parse_testcase(testcase, script_rec));
    if (Element cleanup = t.common_cleanup.find(script))
        append(_parse_common_section(cleanup, "commonCleanup", script_rec));
    return out;
}

// The common section's record comes first, and its subsections follow with that record as their
// parent.
List VeskaXMLResultParser::_parse_common_section(Element element, std::string_view section_type, const Map* parent) {
    List out;
    out.push_back(_parse_section(element, false, parent, section_type));
    Map& common = out.front().as_map();
    for (const char* key : {"section_id", "section_name"}) {
        Value& v = common.at(key);
        // Only an empty string is replaced, so an empty id under commonSetup becomes
        // "commonSetup". A null value is kept.
        if (v.is_string() && v.as_string().empty()) v = Value(section_type);
    }
    for (Element sub : tools().subsection.find_all(element))
        out.push_back(_parse_section(sub, false, &common, "subsection"));
    return out;
}

// The testcase record comes first, then each subtest followed by its sections, then the testcase's
// own result-bearing children. Testcases and subtests are parsed with with_initinfo set, so each
// one needs an initinfo child or throws.
List VeskaXMLResultParser::_parse_testcase(Element element, const Map* parent) {
    List out;
    out.push_back(_parse_section(element, true, parent, "testcase"));
    const Map* testcase = &out.front().as_map();
    for (Element subtest : tools().subtest.find_all(element))
        for (auto& v : _parse_subtest(subtest, testcase)) out.push_back(std::move(v));
    for (auto& v : _parse_testsections(element, testcase)) out.push_back(std::move(v));
    return out;
}

List VeskaXMLResultParser::_parse_subtest(Element element, const Map* parent) {
    List out;
    out.push_back(_parse_section(element, true, parent, "subtest"));
    const Map* subtest = &out.front().as_map();
    for (auto& v : _parse_testsections(element, subtest)) out.push_back(std::move(v));
    return out;
}

List VeskaXMLResultParser::_parse_testsections(Element element, const Map* parent) {
    const Path& result = tools().result;
    List out;
    // Only direct children are scanned. A child that has its own result element becomes a section.
    // Subtests are excluded because _parse_testcase parses them separately, so they are not
    // recorded twice.
    for (Element child : element.children()) {
        if (local_tag_is(child, "subtest")) continue;
        if (result.find(child)) out.push_back(_parse_section(child, false, parent));
    }
    return out;
}

Value VeskaXMLResultParser::_parse_section(Element element, bool with_initinfo, const Map* parent,
                                           std::string_view section_type) {
    Tools& t = tools();
    Map rec;
    rec.reserve(18);
    // parent_id copies the parent's id, so the flat list can be rebuilt into a tree. The script
    // record has no parent, and its parent_id is null.
    rec.set("parent_id", parent ? parent->at("id") : Value());
    // Results are lower-cased, so "PASSED" is stored as "passed".
    rec.set("result", Value(lower(_get_text(element, t.result))));
    rec.set("start_time", _get_text(element, t.starttime));
    rec.set("stop_time", _get_text(element, t.stoptime));
    rec.set("run_time", _process_runtime(_get_text(element, t.runtime).as_string()));
    // With with_initinfo set, the name, log, source and steps come from the initinfo child.
    // Otherwise they come from the element itself.
    Element info = with_initinfo ? first(element, t.initinfo, "initinfo") : element;
    auto number = number_record(parent);
    rec.set("parents", Value(std::move(number.parents)));
    rec.set("sequence_number", Value(static_cast<long long>(number.sequence_number)));
    rec.set("id", Value(number.id));
    // These keys are added after numbering: section_name, section_id, section_type, description,
    // log_file, log_start, log_size, source_file and source_line.
    for (auto& [key, v] : _parse_init_info(info, section_type)) rec.set(key, std::move(v));

    // Both values feed the debug message of _parse_step_info. Resetting them here makes step
    // numbers restart at 1 for each section.
    section_id_ = number.id;
    step_position_ = 0;
    List steps;
    for (Element child : info.children())
        if (local_tag_is(child, "step"))
            for (auto& v : _parse_step_info(child)) steps.push_back(std::move(v));
    rec.set("steps", steps.empty() ? Value("") : Value(std::move(steps)));
    return Value(std::move(rec));
}

Map VeskaXMLResultParser::_parse_init_info(Element element, std::string_view section_type) {
    Tools& t = tools();
    Map info;
    info.reserve(9);
    Value name = _get_text(element, t.name);
    // A section without name text is named after its local tag, for example "subSection".
    if (name.as_string().empty()) name = Value(local_tag(element));
    info.set("section_name", name);
    Element id = t.id.find(element);
    // The id element's name attribute is used, and without that attribute or element the section
    // name is used.
    info.set("section_id", id ? Value(id.attribute_or("name", name.as_string())) : name);
    info.set("section_type", Value(section_type));
    info.set("description", _get_text(element, t.description));
    read_log_and_source(element, info);
    return info;
}

void VeskaXMLResultParser::read_log_and_source(Element element, Map& rec) {
    Tools& t = tools();
    rec.set("log_file", _get_text(element, t.logfile));
    // log_file is set before this check, so when a step lacks logfile or xref, first() throws
    // Error and the record still keeps log_file. The span values are attribute strings when
    // present, and 0 and -1 otherwise. source_line defaults to 0.
    Element logfile = first(element, t.logfile, "logfile");
    auto begin = logfile.attribute("begin");
    auto size = logfile.attribute("size");
    rec.set("log_start", begin ? Value(*begin) : Value(0));
    rec.set("log_size", size ? Value(*size) : Value(-1));
    Element xref = first(element, t.xref, "xref");
    rec.set("source_file", _get_text(xref, t.file));
    rec.set("source_line", _get_text(xref, t.line, Value(0)));
}

// ---------------------------------------------------------------- steps

void VeskaXMLResultParser::read_step(Element element, Map& rec) {
    Tools& t = tools();
    // The first six are stored together, once all are read.
    Value step_id = _get_text(element, t.id);
    Value step_name = _get_text(element, t.name);
    Value start_time = _get_text(element, t.starttime);
    Value stop_time = _get_text(element, t.stoptime);
    Value run_time = _process_runtime(_get_text(element, t.runtime).as_string());
    Value result = Value(lower(_get_text(element, t.result)));
    rec.set("step_id", std::move(step_id));
    rec.set("step_name", std::move(step_name));
    rec.set("start_time", std::move(start_time));
    rec.set("stop_time", std::move(stop_time));
    rec.set("run_time", std::move(run_time));
    rec.set("result", std::move(result));
    read_log_and_source(element, rec);
    // Each step gets a fresh random UUID, but only when read_log_and_source did not throw.
    rec.set("id", Value(boost::uuids::to_string(t.uuids())));
}

List VeskaXMLResultParser::_parse_step_info(Element element) {
    // Pre-order over the nested steps with an explicit stack: nesting depth
    // comes from the report and must not exhaust the call stack.
    struct Pending {
        Element step;
        int depth;
    };
    // The starting step counts as depth 1. Its children are depth 2.
    std::vector<Pending> stack{{element, 1}};
    List out;
    while (!stack.empty()) {
        Pending at = stack.back();
        stack.pop_back();
        // Exceeding kMaxStepDepth throws ValueError outside the try below, so the whole parse
        // fails rather than one step.
        if (at.depth > kMaxStepDepth)
            throw ValueError("steps of section " + section_id_ + " are nested deeper than " +
                             std::to_string(kMaxStepDepth) + " levels");
        Map rec;
        rec.reserve(12);
        // step_position_ counts across every step of the section in pre-order, since only
        // _parse_section resets it.
        ++step_position_;
        try {
            read_step(at.step, rec);
        } catch (const Error& e) {
            // The record keeps what was read; the failure leaves a trace.
            logger().debug("Step %d of section %s could not be read completely: %s",
                           static_cast<long long>(step_position_), section_id_, std::string(e.what()));
        }
        // A record is added even when read_step failed partway. It then lacks id and whatever was
        // not yet set.
        out.push_back(Value(std::move(rec)));
        size_t mark = stack.size();
        for (Element child : at.step.children())
            if (local_tag_is(child, "step")) stack.push_back({child, at.depth + 1});
        // Children are pushed and then reversed, so the first child is popped first and document
        // order is kept. For A with children B and C, the stack holds [C, B], B is popped next,
        // and the output is A, B, C.
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
    return out;
}

}  // namespace zolto::log::commands::parser::reportxml
