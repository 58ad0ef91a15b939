// The YAML loader on arbitrary text: it either throws ValueError or yields a
// value that copies, compares and writes as JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zolto/log/commands/common/errors.hpp"
#include "zolto/log/commands/common/json.hpp"
#include "zolto/log/commands/yaml/yaml.hpp"

using namespace zolto::log::commands;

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
