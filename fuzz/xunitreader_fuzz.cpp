// The xunit reader on arbitrary text: the document either fails with one of
// the viewing half's errors or yields a results document that the JSON
// writer can write.
#include <cstdint>
#include <string_view>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/parser/xunitreader/xunitreader.hpp"

using namespace zolto::log::commands;

using namespace zolto::log::commands::viewcore;
using namespace zolto::log::commands::parser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static parsercore::testing::DirArchive archive("/nonexistent");
    xunitreader::XunitParser parser(archive);
    try {
        auto doc = xmltools::load_string(text);
        const auto suites = parser.parse_root(doc->root());
        parser.organize_result(doc->root(), suites, "xunit");
    } catch (const Error&) {
        return 0;
    }
    (void)to_json(parser.results());
    return 0;
}
