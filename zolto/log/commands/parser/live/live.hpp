// Stand-in for the outside `parser.live` module: `SectionHandler` turns a
// reporter's section record into the section the live view sends to its
// viewers, and the reporter's test-suite view into the suite's sections.
// The real module replaces it; this one changes only what the live view
// relies on: `id` comes back in its text form, the form under which viewers'
// section-log follows are registered, so the integer 11 and the text "11"
// name the same section. Pure; thread-safe.
#pragma once

#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::parser::live {

using viewcore::List;
using viewcore::Value;

// The text form under which a section id is compared: text as is, an
// integer in decimal.
std::string section_id_text(const Value& id);

class SectionHandler {
public:
    SectionHandler() = default;

    // The record with `id` (when present) in its text form; other keys as given.
    Value parse_section(const Value& record) const;
    // The sections of a test-suite view: its "sections" list, else empty.
    List parse_testsuite(const Value& view) const;
};

}  // namespace zolto::log::commands::parser::live
