// libFuzzer target of the report reader: any bytes are loaded as a report
// and built into a results document. Errors of the viewing half's family
// are expected answers; anything else (a crash, a sanitizer report, another
// exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/zolto/log/commands/parser/parsercore/dir_archive.hpp"
#include "zolto/log/commands/parser/reportxml/reportxml.hpp"

using namespace zolto::log::commands;

using namespace zolto::log::commands::viewcore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static parser::parsercore::testing::DirArchive archive("/nonexistent");
    parser::reportxml::VeskaXMLResultParser p(archive);
    try {
        auto doc = parser::xmltools::load_string(std::string_view(reinterpret_cast<const char*>(data), size));
        p._parse_job_info(*doc);
        p._parse_job_summary(*doc);
        p._parse_job(*doc);
        p.parse();
    } catch (const Error&) {
    }
    return 0;
}
