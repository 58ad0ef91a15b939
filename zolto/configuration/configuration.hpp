// Stand-in for the framework's configuration object (`zolto.configuration`):
// named sections of text keys and values. Keys may contain dots; they are
// flat keys, never paths into nested sections.
//
// The program fills it at start-up from its own options, before the event
// loop runs; the archive index reads it on its caller's thread. Not
// synchronised: never written while another thread reads it. Nothing is
// read from the environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zolto::configuration {

class Configuration {
public:
    using Section = std::map<std::string, std::string, std::less<>>;

    // A copy of the section, or nothing when it is absent.
    std::optional<Section> get_section(std::string_view name) const;
    void set(std::string_view section, std::string_view key, std::string value);
    void clear();

private:
    std::map<std::string, Section, std::less<>> sections_;
};

// The framework's one configuration object.
extern Configuration configuration;

}  // namespace zolto::configuration
