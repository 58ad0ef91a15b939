// The robot message reader on arbitrary text: it either throws ValueError
// or yields messages whose fields are all readable.
#include <cstdint>
#include <string_view>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/parser/parsercore/robotoutput.hpp"

using namespace zolto::log::commands;

using namespace zolto::log::commands::viewcore;
using namespace zolto::log::commands::parser::parsercore;

// Parses the input as robot output and, when no ValueError arises, builds one row per message:
// timestamp, level, text, test id and keyword name. It then writes the rows as JSON. Each index is
// resolved through `out.at`, and an absent entry becomes empty text, so every index and message
// text is looked up.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    RobotOutput out;
    try {
        out = parse_robot_output(text);
    } catch (const ValueError&) {
        return 0;
    }
    List page;
    auto field = [&out](std::uint32_t i) { return out.at(i) ? *out.at(i) : std::string(); };
    for (const auto& m : out.messages)
        page.push_back(List{field(m.timestamp), field(m.level), out.text(m), field(m.test_id), field(m.kw_name)});
    (void)to_json(Value(std::move(page)));
    return 0;
}
