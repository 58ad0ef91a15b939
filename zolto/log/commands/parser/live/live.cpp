/*
 * Converts reporter records for the live view: parse_section copies a section record and, when it
 * is a map with an `id`, rewrites that id to viewcore's text_form; parse_testsuite returns a
 * view's "sections" list, or an empty list when the view is no map or has no list there.
 */
#include "zolto/log/commands/parser/live/live.hpp"

namespace zolto::log::commands::parser::live {

using viewcore::List;
using viewcore::Map;
using viewcore::Value;
using viewcore::text_form;

std::string section_id_text(const Value& id) { return text_form(id); }

Value SectionHandler::parse_section(const Value& record) const {
    Value out = record;
    if (Map* m = out.if_map()) {
        if (Value* id = m->find("id")) *id = Value(section_id_text(*id));
    }
    return out;
}

List SectionHandler::parse_testsuite(const Value& view) const {
    if (const Map* m = view.if_map()) {
        if (const Value* sections = m->find("sections"); sections && sections->is_list()) return sections->as_list();
    }
    return {};
}

}  // namespace zolto::log::commands::parser::live
