// Stand-in for the parser package's initialiser: the results-file registry
// `FILE2PARSER` that the run archive tries in order, and the parser base.
//
// Each row names a results file (a top-level member of a run archive) and
// the parser class that reads it. Rows are added at load time, before the
// event loop runs; the archive reads the registry on the loop thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zolto/log/commands/viewcore/value.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser {

using viewcore::Map;

using parsercore::BaseResultsParser;
using parsercore::RunArchive;

// A parser class: its name and its constructor taking the archive and the
// caller's named options (an unknown option throws TypeError).
struct ParserClass {
    std::string name;
    std::function<std::unique_ptr<BaseResultsParser>(RunArchive&, const Map&)> make;

    template <class P>
    static ParserClass of(std::string name) {
        return {std::move(name), [](RunArchive& archive, const Map& options) -> std::unique_ptr<BaseResultsParser> {
                    return std::make_unique<P>(archive, options);
                }};
    }
};

using ParserRegistry = std::vector<std::pair<std::string, ParserClass>>;

// Results-file name to parser class, in the order the archive tries them:
// the results document (results.json, results.yaml), ResultsDetails.xml,
// xunit.xml, output.xml, CleanResultsDetails.yaml, and last the logs-only
// parser under the task log of a run's first task (see rows_to_try).
extern ParserRegistry FILE2PARSER;

// The member under which the logs-only parser is registered.
inline constexpr const char* RAW_LOG_NAME = "TaskLog.Task-1";

using RegistryRow = ParserRegistry::value_type;

// The rows of `registry` an archive tries, in order, given which names it
// holds: each held name, but the logs-only placeholder only when no other
// registered name is held. An archive whose results file fails to parse is
// errored, never listed as a run that left only logs.
std::vector<const RegistryRow*> rows_to_try(const ParserRegistry& registry,
                                            const std::function<bool(const std::string&)>& held);

}  // namespace zolto::log::commands::parser
