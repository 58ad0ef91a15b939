// The one-pass cache reading against the whole-document reader on
// arbitrary text: the same error, or the same document once its kept
// members are decoded. The first byte picks the size above which members
// are kept, so small inputs keep some too.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/jsonscan.hpp"

using namespace zolto::log::commands::viewcore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t keep_above = data[0] % 32;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<std::string> whole_error, scan_error;
    Value whole;
    ScannedJson scanned;
    try {
        whole = parse_json(text);
    } catch (const ValueError& e) {
        whole_error = e.what();
    }
    try {
        scanned = scan_json(TextBuffer(text), keep_above);
    } catch (const ValueError& e) {
        scan_error = e.what();
    }
    if (whole_error != scan_error) std::abort();
    if (whole_error) return 0;
    if (scanned.kept) {
        std::vector<Value> values = scanned.kept->decode();
        for (std::size_t i = 0; i < values.size(); ++i)
            scanned.value.as_map().set(scanned.kept->members()[i].key, std::move(values[i]));
    }
    if (to_json(scanned.value) != to_json(whole)) std::abort();
    return 0;
}
