#include "zolto/log/commands/parser/registry/registry.hpp"

#include "zolto/log/commands/parser/resultsreader/resultsreader.hpp"
#include "zolto/log/commands/parser/robotreader/robotreader.hpp"

namespace zolto::log::commands::parser {

ParserRegistry FILE2PARSER = {
    {"results.json", ParserClass::of<resultsreader::YamlResultParser>("YamlResultParser")},
    {"results.yaml", ParserClass::of<resultsreader::YamlResultParser>("YamlResultParser")},
    {"output.xml", ParserClass::of<robotreader::RobotParser>("RobotParser")},
};

}  // namespace zolto::log::commands::parser
