// The YAML loader on arbitrary text: it either throws ValueError or yields a
// value that copies, compares and writes as JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewyaml/yaml.hpp"

using namespace zolto::log::commands;

using namespace zolto::log::commands::viewcore;
using namespace zolto::log::commands::viewyaml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Value v;
    try {
        v = parse_yaml(text);
    } catch (const ValueError&) {
        return 0;
    }
    Value copy = v;
    (void)(copy == v);
    (void)text_form(copy);
    std::string out = to_json(v);
    if (to_json(parse_json(out)) != out) std::abort();
    return 0;
}
