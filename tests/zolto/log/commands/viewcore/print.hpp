// GoogleTest helpers for Value: failures show the text form, not bytes;
// ordered comparison; the kind of error a call throws.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "zolto/log/commands/viewcore/errors.hpp"

#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/value.hpp"

namespace zolto::log::commands::viewcore {
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << (v.is_string() ? to_json(v) : text_form(v));
}

// A value's JSON text keeps its maps' key order, which Value equality
// ignores: compare these where the order is part of the answer.
inline std::string ordered(const Value& v) { return to_json(v); }

// The most specific error kind `call` throws, or "none".
inline std::string error_kind(const std::function<void()>& call) {
    try {
        call();
    } catch (const KeyError&) {
        return "KeyError";
    } catch (const TypeError&) {
        return "TypeError";
    } catch (const ValueError&) {
        return "ValueError";
    } catch (const FileNotFoundError&) {
        return "FileNotFoundError";
    } catch (const FileError&) {
        return "FileError";
    } catch (const Error&) {
        return "Error";
    }
    return "none";
}
}  // namespace zolto::log::commands::viewcore
