// The results parser of runs that leave an xunit XML file, "xunit.xml", at
// the top of their archive (the form GoogleTest, CTest, pytest and other
// JUnit-style runners write): the file is rebuilt as the test model of
// model.hpp, then organised into the results document, whose job is the
// file, each suite a script, and each script a suite record followed by one
// record per test case.
//
// Called by the run archive, which constructs it with the archive and the
// caller's options and awaits async_parse() on the viewing half's event
// loop. The whole parse (build_results: the file loaded and checked, the
// model and the records built) runs on the shared worker pool. Failures (a missing file,
// XML that is not well formed, an unexpected element, a bad number) leave
// async_parse() as errors of the viewing half's family, so the archive
// tries its next parser; `results` stays empty when the reading fails.
//
// Counters match what the producers print: outcomes are counted by the
// reader's own words ("fail", "skip"); the job's skip count is the root's
// "skip", else its "skipped", else the number of skipped test cases; a
// suite nested in a suite is read as a suite of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"
#include "zolto/log/commands/parser/xmltools/xmltools.hpp"
#include "zolto/log/commands/parser/xunitreader/model.hpp"

namespace zolto::log::commands::parser::xunitreader {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;

using parsercore::BaseResultsParser;
using xmltools::Element;

// A duration of whole seconds, truncated toward zero, from a number or a
// decimal text (blanks around it ignored; "inf" and "nan" words accepted).
// Null and not-a-number give none. A text that is no number (the empty
// text too) throws ValueError; infinity, or seconds whose microseconds do
// not fit 64 bits, throws ValueError (overflow). Other kinds throw
// TypeError.
OptSeconds to_timedelta(const Value& val);
OptSeconds to_timedelta(std::optional<std::string_view> val);

class XunitParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The classes the reader makes its model from.
    using TC_CLASS = TestCase;
    using TS_CLASS = TestSuite;
    using TR_CLASS = TestResult;

    // One suite with the result its test cases were replayed into.
    struct Script {
        TS_CLASS suite;
        TR_CLASS result;
    };
    using SuiteList = std::vector<Script>;

    // Suites nested deeper than this fail the parse.
    static constexpr int MAX_SUITE_DEPTH = 256;

    // The loaded xunit.xml of the archive's working directory. Blocking.
    std::unique_ptr<xmltools::Document> get_root() const;

    // Reads xunit.xml and builds the model and the document. Blocking.
    void build_results() override;

    // The suites of a "testsuites" root (each child must be a suite), or
    // the root itself as the only suite.
    SuiteList parse_root(Element root);
    // Appends the suite `root` (which must be a "testsuite") and then, in
    // document order, the suites nested in it.
    void parse_testsuite(Element root, SuiteList& out, int depth = 0);
    // Adds the one TestCase of a "testcase" element to `ts`.
    void parse_testcase(Element el, TS_CLASS& ts);
    // Adds the "property" children to the suite's properties; a name seen
    // before in the suite fails.
    void parse_properties(Element el, TS_CLASS& ts);

    // Fills summary, meta and scripts of results, in that order.
    void organize_result(Element root, const SuiteList& test_suites_obj, std::string_view _format);
    Value _organize_summary(Element root, const SuiteList& test_suites_obj);
    Value _organize_meta(Element root, const SuiteList& test_suites_obj, std::string_view _format);
    void _organize_scripts(const SuiteList& test_suites_obj);
    Value _parse_script_meta(const Script& script);
    List _parse_script_sections(const Script& script);
    Value _parse_script_summary(const Script& script);
    static Map _init_summary();
};

namespace detail {
// The first white-space-separated word of a "script" property; ValueError
// when there is none.
std::string script_word(std::string_view property);
// After the last "/" (all of it without one).
std::string file_name_of(std::string_view word);
// Up to and including the last "/", trailing slashes then removed unless
// only slashes remain ("/ws/t/job.py" gives "/ws/t", "/job.py" "/"); empty
// without a "/".
std::string directory_of(std::string_view word);
}  // namespace detail

}  // namespace zolto::log::commands::parser::xunitreader
