// The parser of a run that left only logs: a placeholder results document
// (a job record of blanks, the caller's identification, the archive's
// location and the login name of the process owner; no scripts; a summary
// of zeros), so that the run is still listed.
//
// Called by the run archive like every results parser; async_parse() reads
// no file, never suspends and runs wholly on the event loop thread (the
// login-name lookup is a short call into the user database).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::rawreader {

using parsercore::BaseResultsParser;

class RawParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Fills meta, scripts and summary anew and runs the base parse. Throws
    // std::system_error when the user database has no entry for the
    // process owner; results then gets no meta.
    boost::asio::awaitable<BaseResultsParser*> async_parse() override;

    void _parse_job_info(std::string_view _format);
    void _parse_job();
    void _parse_job_summary();
};

}  // namespace zolto::log::commands::parser::rawreader
