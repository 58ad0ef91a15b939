// What every Boost.JSON parser handler of viewcore declares alike (the
// decoder in json.cpp, the checking pass in jsonscan.cpp): the names of the
// handler interface and no size limits beyond the parser's own; and the one
// way they are fed a long text, in slices between which abandoned work
// stops (abandon.hpp).
// Header-only; no state.
#pragma once

#include <algorithm>
#include <boost/json/string_view.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "zolto/log/commands/viewcore/abandon.hpp"

namespace zolto::log::commands::viewcore {

struct UnlimitedJsonHandler {
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
};

// Bytes a parser is given between two checks for abandonment: a few
// milliseconds of parsing (tens under the sanitizers), so a stopping
// program or a gone client does not wait for a whole big document.
inline constexpr std::size_t kJsonSliceBytes = std::size_t{1} << 20;

// What `parser.write_some(false, data, size, ec)` does, the text given in
// slices of kJsonSliceBytes: the bytes used (less than `size` when one
// whole value ends before, as a single call would stop there) and `ec`.
// Between slices throw_if_abandoned() may throw Abandoned; a text of one
// slice is parsed whole without a check.
template <class Parser>
std::size_t write_in_slices(Parser& parser, const char* data, std::size_t size, boost::system::error_code& ec) {
    std::size_t at = 0;
    for (;;) {
        std::size_t n = std::min(kJsonSliceBytes, size - at);
        const bool more = n < size - at;
        // Cut between characters: the parser crashed on a slice that ended
        // inside a multi-byte character of a long text.
        while (more && n > 1 && (static_cast<unsigned char>(data[at + n]) & 0xC0) == 0x80) --n;
        const std::size_t used = parser.write_some(more, data + at, n, ec);
        at += used;
        // A whole value that ended inside the slice (then not a blank): no more is read, as with one call.
        if (ec || !more || used < n) return at;
        throw_if_abandoned();
    }
}

}  // namespace zolto::log::commands::viewcore
