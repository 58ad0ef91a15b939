#include "zolto/log/commands/parser/registry/registry.hpp"

#include "zolto/log/commands/parser/rawreader/rawreader.hpp"
#include "zolto/log/commands/parser/reportxml/reportxml.hpp"
#include "zolto/log/commands/parser/resultsreader/resultsreader.hpp"
#include "zolto/log/commands/parser/robotreader/robotreader.hpp"
#include "zolto/log/commands/parser/scruboreader/scruboreader.hpp"
#include "zolto/log/commands/parser/xunitreader/xunitreader.hpp"

namespace zolto::log::commands::parser {

ParserRegistry FILE2PARSER = {
    {"results.json", ParserClass::of<resultsreader::YamlResultParser>("YamlResultParser")},
    {"results.yaml", ParserClass::of<resultsreader::YamlResultParser>("YamlResultParser")},
    {"ResultsDetails.xml", ParserClass::of<reportxml::VeskaXMLResultParser>("VeskaXMLResultParser")},
    {"xunit.xml", ParserClass::of<xunitreader::XunitParser>("XunitParser")},
    {"output.xml", ParserClass::of<robotreader::RobotParser>("RobotParser")},
    {"CleanResultsDetails.yaml", ParserClass::of<scruboreader::ScruboParser>("ScruboParser")},
    // The archive tries only names that are top-level members; every run
    // leaves its first task's log, so a run that left nothing else is still
    // listed. Last: any results file wins over the placeholder.
    {RAW_LOG_NAME, ParserClass::of<rawreader::RawParser>("RawParser")},
};

}  // namespace zolto::log::commands::parser
