// The reader of a Robot Framework result file, output.xml (the form that
// Robot Framework 5 and 6 write, output schema versions up to 4: times as
// `starttime`/`endtime` on each `status`), into the common results document: the job record of the
// first top-level suite, one script entry per suite that holds tests, with
// its suite, test case and documented keyword records, and summaries taken
// from the file's own statistics.
//
// Called by the run archive through the results-file registry: constructed
// with the archive and the caller's options, then async_parse() is awaited
// on the viewing half's event loop. The whole parse (build_results: the
// file read and parsed, every record built) runs on the shared worker pool.
// The builders below are public so that tests can drive them one by one;
// they throw the viewing half's errors (KeyError for a missing attribute,
// ValueError for a bad time, number or document, Error for a missing
// statistics block). build_results refuses a file of a newer output
// schema (version 5 on, with `start`/`elapsed` times) with a ValueError
// saying so. Paths are child steps ("suite/status") over element
// names as written; result files use no namespaces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"
#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

namespace zolto::log::commands::parser::robotreader {

using viewcore::DateTime;
using viewcore::List;
using viewcore::Map;
using viewcore::Value;

using parsercore::BaseResultsParser;
using xmltools::Element;

class RobotParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Reads output.xml and fills meta, scripts and summary (in that
    // order). Blocking.
    void build_results() override;

    // The parsed output.xml of the archive's working directory. Blocking;
    // FileError when it cannot be read, ValueError when it is no XML or
    // larger than the XML size setting.
    std::unique_ptr<xmltools::Document> get_root() const;

    // Attribute `attrib` of the first element that `path` reaches from
    // `element`; `fallback` when nothing matches or the value is empty.
    // KeyError when the matched element lacks the attribute.
    static std::string _get_attrib(Element element, std::string_view path, std::string_view attrib,
                                   std::string fallback = "");
    // Text (before any child element, untrimmed) of the first element that
    // `path` reaches; `fallback` when none or empty.
    static std::string _get_text(Element element, std::string_view path, std::string fallback = "");

    void _parse_job_info(Element root_element, std::string_view format);
    void _parse_job(Element root_element);
    void _parse_job_summary(Element root_element);
    static Value _parse_script_info(Element script_element);
    // Job summary from statistics/total's "All Tests" entry.
    static Value _parse_summary(Element statistics);
    // Summary of suite `id` from statistics/suite; all zero without one.
    static Value _parse_script_summary(Element statistics, std::string_view id);

    // Section records of one suite: the suite, then each of its own tests
    // followed by the test's documented keywords. Numbers run on from the
    // parser's counter.
    List _parse_script(Element element);
    List _parse_testcase(Element element, const Map& parent);
    List _parse_testsections(Element element, const Map& parent);
    Map _parse_section(Element element, const Map& parent, std::string_view section_type = "testsection");
    static Map _parse_init_info(Element element, std::string_view section_type = "testsection");

private:
    // Appends the keys of _parse_init_info to `info`, in their order.
    static void add_init_info(Map& info, Element element, std::string_view section_type);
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
