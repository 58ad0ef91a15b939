// The reader of the device-clean tool's results, CleanResultsDetails.yaml,
// into the common results document: job record, job summary, and one
// script entry per task whose flat, numbered section list holds the task's
// record, then each device's record followed by its steps' records.
//
// Called by the run archive, which constructs it with the archive and the
// caller's options and awaits async_parse() on the viewing half's event
// loop. The whole parse runs on the shared worker pool: the file read and
// decoded by the project's YAML loader (with its node budget and depth
// limit), the records built. Values are copied as the loader gives them.
//
// A step that cannot be read whole (missing keys, not a map) gives no
// record and takes no number; such failures, and a `steps` value that is no
// map, are logged at debug level on "zolto.log.commands.parser.scruboreader"
// and the rest of the run is kept. Every other missing key or wrong kind
// fails the parse (KeyError naming the key, TypeError).
#pragma once

#include <string>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::scruboreader {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;

using parsercore::BaseResultsParser;

inline constexpr std::string_view RESULTS_FILE = "CleanResultsDetails.yaml";
inline constexpr std::string_view LOGGER_NAME = "zolto.log.commands.parser.scruboreader";
// Names the one script entry of a document without `tasks` and without a
// test bed name.
inline constexpr std::string_view DUMMY_TESTBED = "__dummy_testbed";

class ScruboParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The decoded file in the archive's working directory. Blocking; throws
    // the FileError family or the loader's ValueError.
    Value get_yaml_data();

    // Loads the file, then fills meta, scripts and summary (in that
    // order). Blocking.
    void build_results() override;

    // Sets results' meta from `initinfo` and the run's times.
    void _parse_job_info(const Value& dataMap, std::string_view _format);
    // Sets results' scripts: one entry per task, or one for the whole
    // document when it has no `tasks`.
    void _parse_job(const Value& dataMap);
    // Sets results' summary from the document's `summary`.
    void _parse_job_summary(const Value& element);
    // The job summary: the file's pass, fail and total.
    static Value _parse_summary(const Value& summary_element);
    static Value _parse_script_info(const std::string& script);
    // A task's summary: its pass and fail, and their sum as the total.
    static Value _parse_script_summary(const Value& element);

    // The task's record followed by the records of every device.
    List _parse_script(const std::string& task_id, const Value& task);
    // The device's record followed by its steps' records.
    List _parse_testcase(const std::string& device_id, const Value& device, const Map& parent);
    List _parse_section(const std::string& device_id, const Value& element, const Map& parent,
                        std::string_view section_type = "testsection");
    // Keys section_id .. source_line of a device record.
    static Map _parse_init_info(const std::string& device_id, const Value& element,
                                std::string_view section_type = "testsection");
    // The step's record, or an empty map when the step cannot be read whole
    // (logged); never throws. A step whose `logfile` is missing or short
    // keeps its number and the keys read before it.
    Map _parse_step_info(const std::string& step_id, const Value& element, const Map& parent_dict);
};

}  // namespace zolto::log::commands::parser::scruboreader
