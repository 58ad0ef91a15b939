// What every Boost.JSON parser handler of viewcore declares alike (the
// decoder in json.cpp, the checking pass in jsonscan.cpp): the names of the
// handler interface and no size limits beyond the parser's own.
// Header-only; no state.
#pragma once

#include <boost/json/string_view.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace zolto::log::commands::viewcore {

struct UnlimitedJsonHandler {
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
};

}  // namespace zolto::log::commands::viewcore
