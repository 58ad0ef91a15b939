/*
 * Defines the shared configuration object and its section store: set makes a section on first use
 * and replaces a key's value, get_section returns a copy, and clear drops every section.
 */
#include "zolto/configuration/configuration.hpp"

namespace zolto::configuration {

Configuration configuration;

std::optional<Configuration::Section> Configuration::get_section(std::string_view name) const {
    auto it = sections_.find(name);
    if (it == sections_.end()) return std::nullopt;
    return it->second;
}

void Configuration::set(std::string_view section, std::string_view key, std::string value) {
    auto it = sections_.find(section);
    if (it == sections_.end()) it = sections_.emplace(std::string(section), Section{}).first;
    it->second.insert_or_assign(std::string(key), std::move(value));
}

void Configuration::clear() { sections_.clear(); }

}  // namespace zolto::configuration
