// The JSON reader on arbitrary text: it either throws the reader's error or
// yields a value that the writer writes and the reader reads back to the
// same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

using namespace zolto::log::commands;

using namespace zolto::log::commands::viewcore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Value v;
    try {
        v = parse_json(text);
    } catch (const ValueError&) {
        return 0;
    }
    Value copy = v;
    if (!(copy == v)) std::abort();
    (void)text_form(copy);
    std::string out = to_json(v);
    // Non-finite reals are written as null, so the text, not the value, is
    // what must come back unchanged.
    if (to_json(parse_json(out)) != out) std::abort();
    return 0;
}
