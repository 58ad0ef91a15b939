#include "zolto/log/commands/parser/registry/registry.hpp"

#include "zolto/log/commands/parser/resultsreader/resultsreader.hpp"
#include "zolto/log/commands/parser/xunitreader/xunitreader.hpp"

namespace zolto::log::commands::parser {

ParserRegistry FILE2PARSER = {
    {"results.json", ParserClass::of<resultsreader::YamlResultParser>("YamlResultParser")},
    {"results.yaml", ParserClass::of<resultsreader::YamlResultParser>("YamlResultParser")},
    {"xunit.xml", ParserClass::of<xunitreader::XunitParser>("XunitParser")},
};

}  // namespace zolto::log::commands::parser
