// The reader of the result-details report, ResultsDetails.xml, into the
// common results document: the job record, the job summary, and one script
// entry per test script with its flat, numbered list of section records
// (test script, common setup with subsections, test cases with subtests and
// test sections, common cleanup), each holding its flattened steps.
//
// Called by the run archive, which constructs it with the archive and the
// caller's options and awaits async_parse() on the viewing half's event
// loop. The whole parse (build_results: the file read and checked, every
// record built) runs on the shared worker pool. Every element read is
// in the report namespace, settings::RESULTS_DETAILS_NAMESPACE (bound to the
// prefix "x" in NS()).
//
// Errors: a missing file FileNotFoundError; a document that is not
// well-formed xmltools::ParseError; a missing test suite, summary, section
// info, log file or cross-reference element Error; a summary without `skip`
// KeyError; a counter text that is no numeral ValueError (TypeError when it
// has no text); a runtime "H:M:S" with a part that is no numeral
// ValueError; steps nested deeper than kMaxStepDepth ValueError. A step that
// cannot be read completely keeps the keys read so far and is logged at
// debug level; it never fails the parse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"
#include "zolto/log/commands/parser/xmltools/xmltools.hpp"

namespace zolto::log::commands::parser::reportxml {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;

using parsercore::BaseResultsParser;
using xmltools::Document;
using xmltools::Element;
using xmltools::Path;

class VeskaXMLResultParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    ~VeskaXMLResultParser() override;

    // Deeper nesting of steps fails the parse.
    static constexpr int kMaxStepDepth = 1000;

    // {"x": the report namespace}.
    static xmltools::PrefixMap NS();

    // The checked document of ResultsDetails.xml in the working directory.
    // Blocking.
    std::unique_ptr<Document> get_root();
    // Reads the report and stores meta, summary and scripts (in that
    // order). Blocking.
    void build_results() override;

    void _parse_job_summary(const Document& element);
    void _parse_job_info(const Document& root_element);
    void _parse_job(const Document& root_element);
    Value _parse_script_info(Element script_element);
    // The script's records: its own, common setup, test cases, common cleanup.
    List _parse_script(Element script_element);
    // `parent` is the enclosing record (null for none): it gives parent_id
    // and parents.
    List _parse_common_section(Element element, std::string_view section_type, const Map* parent);
    List _parse_testcase(Element element, const Map* parent);
    List _parse_subtest(Element element, const Map* parent);
    List _parse_testsections(Element element, const Map* parent);
    Value _parse_section(Element element, bool with_initinfo, const Map* parent,
                         std::string_view section_type = "testsection");
    // The step's record followed by its nested steps' records, pre-order.
    List _parse_step_info(Element element);
    Map _parse_init_info(Element element, std::string_view section_type = "testsection");
    Value _parse_summary(Element element);

    // The first match's text; `fallback` when there is no match or it has
    // no text.
    Value _get_text(Element element, const Path& path, Value fallback = Value("")) const;
    Value _get_text(const Document& doc, const Path& path, Value fallback = Value("")) const {
        return _get_text(doc.root(), path, std::move(fallback));
    }
    // The tag without "{report namespace}".
    std::string _remove_ns(std::string_view text) const;
    // The first run of six or more decimal digits, else the text.
    static Value _parse_result_id(std::string_view str_);
    // "H:M:S" (three parts; seconds may have a fraction) as a real number
    // of seconds; any other number of parts unchanged.
    static Value _process_runtime(std::string_view runtime);

    struct Tools;

private:
    Tools& tools();
    std::string local_tag(Element e) const;
    bool local_tag_is(Element e, std::string_view local) const;
    // log_file, log_start, log_size, source_file and source_line of a
    // section's info element or a step, in that order; Error at a missing
    // logfile or xref element, with the keys before it stored.
    void read_log_and_source(Element element, Map& rec);
    // Reads one step's own fields into `rec`; throws on the first failure.
    void read_step(Element element, Map& rec);

    std::shared_ptr<Tools> tools_;  // shared: the type stays incomplete here
    std::string ns_;
    // Position of the current section, for step failure messages.
    std::string section_id_;
    std::int64_t step_position_ = 0;
};

}  // namespace zolto::log::commands::parser::reportxml
