// The reader of a Robot Framework result file, output.xml (the form that
// Robot Framework 5 and 6 write: times as `starttime`/`endtime` on each
// `status`), into the common results document: the job record of the
// first top-level suite, one script entry per suite that holds tests, with
// its suite, test case and documented keyword records, and summaries taken
// from the file's own statistics.
//
// Called by the run archive through the results-file registry: constructed
// with the archive and the caller's options, then async_parse() is awaited
// on the viewing half's event loop. The file is read and parsed on the
// shared worker pool; every record is built on the loop thread afterwards.
// The builders below are public so that tests can drive them one by one;
// they throw the viewing half's errors (KeyError for a missing attribute,
// ValueError for a bad time or number, IndexError-like Error for a missing
// statistics block).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "zolto/log/commands/common/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::robotreader {

using parsercore::BaseResultsParser;

class RobotParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Reads output.xml on the worker pool, fills meta, scripts and summary
    // (in that order), then runs the base parse. Returns this parser.
    boost::asio::awaitable<BaseResultsParser*> async_parse() override;

    // The parsed output.xml of the archive's working directory. Blocking;
    // FileError when it cannot be read, ValueError when it is no XML.
    std::unique_ptr<pugi::xml_document> get_root() const;

    // Attribute `attrib` of the first element that the child path `path`
    // reaches from `element` (a document counts as its root element);
    // `fallback` when nothing matches or the value is empty. KeyError when
    // the matched element lacks the attribute.
    static std::string _get_attrib(pugi::xml_node element, std::string_view path, const char* attrib,
                                   std::string fallback = "");
    // Text (before any child element, untrimmed) of the first element that
    // `path` reaches; `fallback` when none or empty.
    static std::string _get_text(pugi::xml_node element, std::string_view path, std::string fallback = "");

    void _parse_job_info(pugi::xml_node root_element, std::string_view format);
    void _parse_job(pugi::xml_node root_element);
    void _parse_job_summary(pugi::xml_node root_element);
    static Value _parse_script_info(pugi::xml_node script_element);
    // Job summary from statistics/total's "All Tests" entry.
    static Value _parse_summary(pugi::xml_node statistics);
    // Summary of suite `id` from statistics/suite; all zero without one.
    static Value _parse_script_summary(pugi::xml_node statistics, std::string_view id);

    // Section records of one suite: the suite, then each of its own tests
    // followed by the test's documented keywords. Numbers run on from the
    // parser's counter.
    List _parse_script(pugi::xml_node element);
    List _parse_testcase(pugi::xml_node element, const Map& parent);
    List _parse_testsections(pugi::xml_node element, const Map& parent);
    Map _parse_section(pugi::xml_node element, const Map& parent, std::string_view section_type = "testsection");
    static Map _parse_init_info(pugi::xml_node element, std::string_view section_type = "testsection");
};

namespace detail {

// A robot time text ("%Y%m%d %H:%M:%S.%f": four-digit year, two digits for
// each other field, a fraction of one to six digits) read strictly, without
// a time zone. Anything else, the empty text included, throws ValueError.
DateTime robot_time(std::string_view text);
// "YYYY-MM-DD HH:MM:SS[.ffffff]" of a robot time text.
std::string robot_time_text(std::string_view text);
// Duration text from the start text to the stop text.
std::string robot_run_time(std::string_view start, std::string_view stop);
// "PASS" → "passed", "FAIL" → "failed", anything else unchanged.
std::string result_word(std::string status);

}  // namespace detail

}  // namespace zolto::log::commands::parser::robotreader
