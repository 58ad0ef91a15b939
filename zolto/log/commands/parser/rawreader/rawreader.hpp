// The parser of a run that left only logs: a placeholder results document
// (a job record of blanks, the caller's identification, the archive's
// location and the login name of the process owner; no scripts; a summary
// of zeros), so that the run is still listed.
//
// Called by the run archive like every results parser; its parse reads no
// file and runs on the shared worker pool as every parse does (the
// login-name lookup is a short call into the user database).
#pragma once

#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::rawreader {

using parsercore::BaseResultsParser;

class RawParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Fills meta, scripts and summary anew. Throws std::system_error when
    // the user database has no entry for the process owner; results then
    // gets no meta.
    void build_results() override;

    void _parse_job_info(std::string_view _format);
    void _parse_job();
    void _parse_job_summary();
};

}  // namespace zolto::log::commands::parser::rawreader
