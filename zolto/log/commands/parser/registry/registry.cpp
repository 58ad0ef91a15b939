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
    // listed. Tried only when the archive holds no results file.
    {RAW_LOG_NAME, ParserClass::of<rawreader::RawParser>("RawParser")},
};

std::vector<const RegistryRow*> rows_to_try(const ParserRegistry& registry,
                                            const std::function<bool(const std::string&)>& held) {
    std::vector<const RegistryRow*> rows;
    const RegistryRow* placeholder = nullptr;
    for (const RegistryRow& row : registry) {
        if (!held(row.first)) continue;
        if (row.first == RAW_LOG_NAME) placeholder = &row;
        else rows.push_back(&row);
    }
    if (rows.empty() && placeholder) rows.push_back(placeholder);
    return rows;
}

}  // namespace zolto::log::commands::parser
