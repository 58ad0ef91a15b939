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

// Each attribute value and text is an index into RobotOutput::strings,
// which holds every distinct one once (runs repeat ids, names, levels and
// often texts millions of times); kNone when absent.
struct RobotMessage {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    // Absent attributes stay absent: a selection that needs one fails then.
    std::uint32_t test_id = kNone;  // `id` of the enclosing test
    std::uint32_t kw_name = kNone;  // `name` of the enclosing keyword
    std::uint32_t timestamp = kNone;
    std::uint32_t level = kNone;
    // Character data before the first child element; kNone (null) when none.
    std::uint32_t text = kNone;
    // `id` of the test's suite, and whether that suite is a top-level one.
    std::uint32_t suite_id = kNone;
    bool top_level = true;
};

struct RobotOutput {
    std::vector<RobotMessage> messages;
    std::vector<std::string> strings;
    // Ids of the suites nested in other suites.
    std::set<std::string, std::less<>> nested_suites;

    // The string at `index`; null for kNone.
    const std::string* at(std::uint32_t index) const {
        return index == RobotMessage::kNone ? nullptr : &strings[index];
    }
    // The message's text as a value: null when it has none.
    Value text(const RobotMessage& m) const { return m.text == RobotMessage::kNone ? Value() : Value(strings[m.text]); }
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
