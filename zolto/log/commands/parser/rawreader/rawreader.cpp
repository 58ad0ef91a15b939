/*
 * Builds the placeholder results document for a run that left only logs. build_results writes
 * results()["meta"], then an empty scripts list, then a summary of zeros. Meta holds blanks or
 * nulls apart from result_id, the format passed in, the process owner's login name, the archive
 * file and meta_info, plus whatever set_caller_identity adds.
 */
#include "zolto/log/commands/parser/rawreader/rawreader.hpp"

#include "zolto/utils/login/login.hpp"

namespace zolto::log::commands::parser::rawreader {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;

void RawParser::build_results() {
    _parse_job_info("raw");
    _parse_job();
    _parse_job_summary();
}

void RawParser::_parse_job_info(std::string_view _format) {
    Map info;
    info.set("suite_name", Value(BLANK));
    info.set("result_id", Value(result_id));
    info.set("result_format", Value(_format));
    info.set("submitter", Value(BLANK));
    // From the user database, never from the environment, which the
    // process's caller controls.
    info.set("user", Value(utils::login::login_name()));
    info.set("testbed", Value(BLANK));
    info.set("run_time", Value(BLANK));
    info.set("start_time", Value());
    info.set("stop_time", Value());
    info.set("qor_tree", Value(BLANK));
    info.set("exec_host", Value(BLANK));
    info.set("archive_location", Value(archive().file()));
    set_caller_identity(info);
    // job is copied after set_caller_identity has run, so if that call replaced suite_name, job
    // takes the replaced value.
    info.set("job", info.at("suite_name"));
    info.set("meta_info", Value(meta_info));
    results()["meta"] = Value(std::move(info));
}

void RawParser::_parse_job() { results()["scripts"] = Value(List{}); }

void RawParser::_parse_job_summary() {
    Map summary;
    // Every count is zero, so total_tasks and applicable_tasks agree with the per-result counts.
    for (const char* key : {"pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks", "applicable_tasks"})
        summary.set(key, Value(0));
    results()["summary"] = Value(std::move(summary));
}

}  // namespace zolto::log::commands::parser::rawreader
