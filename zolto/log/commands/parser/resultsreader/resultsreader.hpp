// The reader of the framework's own results document (results.json, else
// results.yaml) into the common results document: job record, summaries,
// scripts with their flat, numbered section lists, and job-level plugins.
//
// Called by the run archive, which constructs it with the archive and the
// caller's options and awaits async_parse() on the viewing half's event
// loop. The whole parse (build_results: the file read and decoded, the
// builders below, the base parse) runs on the shared worker pool. The
// builders take the decoded report by mutable reference: processor items
// are edited in place and moved into the records, and summaries without a
// total get one written back, so a report is parsed once.
#pragma once

#include <string>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::resultsreader {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;

using parsercore::BaseResultsParser;

class YamlResultParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The "report" entry of the decoded file in the archive's working
    // directory (an empty map without one). Blocking.
    Value get_yaml_data();
    Value get_json_data();

    // Reads results.json, else results.yaml (FileNotFoundError "Cannot
    // find results.json or reuslts.yaml" without either), fills meta,
    // summary and scripts. Blocking.
    void build_results() override;

    // Sets results' summary from the report's, falling back to its plugin
    // summary when the total is zero.
    void _parse_job_summary(Value& element);
    // Sets results' meta.
    void _parse_job_info(const Value& root_element);
    // Sets results' scripts: job pre plugins, tasks, job post plugins.
    void _parse_job(Value& root_element);
    // The ScriptEntry of one job-level plugin.
    Value _parse_job_plugins(Value& element);
    // The plugin's record followed by its sections' records.
    List _parse_top_level_plugin(Value& element, Map* parent_dict = nullptr);
    Value _parse_script_info(const Value& script_element);
    // A task's flat records: script record, pre plugins, section tree,
    // post plugins.
    List _parse_script(Value& element);
    List _flat_plugin_sections(Value& element, Map* parent_dict = nullptr);
    List _flat_sections(Value& element, Map* parent_dict = nullptr);
    // Moves the element's values into the record.
    Value _parse_section(Value& element, const Map* parent_dict = nullptr);
    // An empty map for an empty `element`, else the same list with every
    // item edited into a processor record.
    Value _parse_processor(Value& element, const Map* parent_dict = nullptr);
    // Reads no parser state; writes a computed `total` into `element`.
    static Value _parse_summary(Value& element);

    // The leftmost run of six or more decimal digits in the identifier's
    // text (a number is searched in its decimal form), else that text.
    static Value _parse_result_id(const Value& str_);
    static Value _process_runtime(Value runtime);
    // ISO text of a date-time; text with a blank at character 10 gets its
    // first blank turned into "T"; other text unchanged; anything else null.
    static Value _process_datetime(const Value& dt);

private:
    // The summary rule shared by the job and its tasks.
    static Value summary_with_fallback(Value& element);
    static Map script_record_head(const Value& element);
};

}  // namespace zolto::log::commands::parser::resultsreader
