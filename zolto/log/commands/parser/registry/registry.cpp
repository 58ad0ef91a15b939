#include "zolto/log/commands/parser/registry/registry.hpp"

#include "zolto/log/commands/parser/reportxml/reportxml.hpp"
#include "zolto/log/commands/parser/resultsreader/resultsreader.hpp"

namespace zolto::log::commands::parser {

ParserRegistry FILE2PARSER = {
    {"results.json", ParserClass::of<resultsreader::YamlResultParser>("YamlResultParser")},
    {"results.yaml", ParserClass::of<resultsreader::YamlResultParser>("YamlResultParser")},
    {"ResultsDetails.xml", ParserClass::of<reportxml::VeskaXMLResultParser>("VeskaXMLResultParser")},
};

}  // namespace zolto::log::commands::parser
