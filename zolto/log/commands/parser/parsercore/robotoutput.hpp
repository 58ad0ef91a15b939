// The messages of a robot run's output.xml that sections can show: every
// `msg` directly under a keyword directly under a test of a suite at any
// depth, in document order, with the attributes a section's selection
// compares.
//
// Read once per run archive and shared by every section's read while the
// caches derived from parses keep it (see RunArchive::robot_output);
// parsing is blocking and runs on the worker pool. A parsed RobotOutput is
// immutable, so any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::parser::parsercore {

using viewcore::Value;

struct RobotMessage {
    // Absent attributes stay absent: a selection that needs one fails then.
    std::optional<std::string> test_id;  // `id` of the enclosing test
    std::optional<std::string> kw_name;  // `name` of the enclosing keyword
    std::optional<std::string> timestamp;
    std::optional<std::string> level;
    // Character data before the first child element; null when none.
    Value text;
    // `id` of the test's suite, and whether that suite is a top-level one.
    std::optional<std::string> suite_id;
    bool top_level = true;
};

struct RobotOutput {
    std::vector<RobotMessage> messages;
    // Ids of the suites nested in other suites.
    std::set<std::string, std::less<>> nested_suites;

    // About the bytes it holds, for the bound on kept outputs.
    std::int64_t bytes() const;
};

// Read through the XML toolkit's checked loader: the declared encoding is
// converted, no entity is expanded and nothing outside the input is read.
// Not well-formed input throws ValueError (ParseError); a file that cannot
// be read throws the FileError family; a read over the shared parse memory
// bound ParseMemoryError.
RobotOutput parse_robot_output(std::string_view xml);
RobotOutput load_robot_output(const std::string& path);

}  // namespace zolto::log::commands::parser::parsercore
