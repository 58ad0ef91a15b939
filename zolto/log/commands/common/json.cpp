/*
 * Turns text into valid UTF-8 and JSON text into Value trees, and back. One shared check,
 * utf8_sequence, drives both repair_utf8 and append_json_string, so invalid bytes become U+FFFD
 * the same way whether text is repaired alone or while being escaped. write renders a Value as
 * JSON by recursing through lists and maps, and parse_json reads through Boost.JSON and converts
 * with from_boost. Both directions stop at kMaxJsonDepth levels.
 */
#include "zolto/log/commands/common/json.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "facility/text/text.hpp"
#include "zolto/log/commands/common/errors.hpp"

namespace zolto::log::commands {

// ---------------------------------------------------------------- UTF-8

namespace {

// The UTF-8 bytes of U+FFFD, appended once for each invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do
// not start one; `bad` then receives the length of the maximal invalid
// subpart (at least 1), which becomes one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = at(i);
    size_t need;
    // Bounds for the first continuation byte only. They are narrowed for E0 (no overlong forms),
    // ED (no surrogates), F0 (no overlong forms) and F4 (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text: its k bytes so far become one U+FFFD. For
        // example, E2 82 at the end gives bad 2.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char c = at(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The failing byte is not counted in bad, so it is judged again as a new start. For
        // example, E0 80 gives bad 1: E0 becomes one U+FFFD, and then 80 becomes another.
        if (c < l || c > h) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // run is where the bytes not yet copied begin, so each valid stretch is copied with one
    // append.
    size_t i = 0, run = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        size_t len = utf8_sequence(text, i, bad);
        if (len) {
            i += len;
            continue;
        }
        out.append(text, run, i - run);
        out += kReplacement;
        // Skips the invalid subpart; the next valid stretch starts after it.
        i += bad;
        run = i;
    }
    out.append(text, run, text.size() - run);
    return out;
}

void append_json_string(std::string_view s, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0, run = 0;
    auto flush = [&] { out.append(s, run, i - run); };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII passes through, except the quote and the backslash. Control bytes are
        // escaped, and bytes from 0x80 up are checked as UTF-8.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            size_t bad = 0;
            size_t len = utf8_sequence(s, i, bad);
            if (len) {
                i += len;
                continue;
            }
            flush();
            out += kReplacement;
            i += bad;
            run = i;
            continue;
        }
        flush();
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        ++i;
        run = i;
    }
    flush();
    out += '"';
}

// ---------------------------------------------------------------- out

namespace {

void write(const Value& v, std::string& out, int depth) {
    // The root is depth 0, and each list or map adds one. A throw leaves the text written so far
    // in out.
    if (depth > kMaxJsonDepth) throw ValueError("value nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::integer: out += std::to_string(v.as_int()); return;
    case Kind::real:
        // JSON has no NaN or infinities; null keeps the document readable.
        if (!std::isfinite(v.as_real()))
            out += "null";
        else
            facility::text::appendReal(v.as_real(), out);
        return;
    case Kind::text: append_json_string(v.as_string(), out); return;
    case Kind::datetime:
    // Dates and datetimes have no JSON kind, so they go out as strings in their text form.
    case Kind::date: append_json_string(text_form(v), out); return;
    case Kind::list: {
        out += '[';
        bool first = true;
        for (const auto& item : v.as_list()) {
            if (!first) out += ", ";
            first = false;
            write(item, out, depth + 1);
        }
        out += ']';
        return;
    }
    case Kind::map: {
        out += '{';
        bool first = true;
        for (const auto& [k, item] : v.as_map()) {
            if (!first) out += ", ";
            first = false;
            append_json_string(k, out);
            out += ": ";
            write(item, out, depth + 1);
        }
        out += '}';
        return;
    }
    }
}

// Depth is bounded by the parser's limit, so this recursion is too.
Value from_boost(const boost::json::value& j) {
    switch (j.kind()) {
    case boost::json::kind::null: return Value{};
    case boost::json::kind::bool_: return Value(j.get_bool());
    case boost::json::kind::int64: return Value(static_cast<long>(j.get_int64()));
    case boost::json::kind::uint64: {
        auto u = j.get_uint64();
        // A uint64 above the int64 maximum becomes a double and may lose precision.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Value(static_cast<long>(u));
        return Value(static_cast<double>(u));
    }
    case boost::json::kind::double_: return Value(j.get_double());
    case boost::json::kind::string: return Value(std::string_view(j.get_string()));
    case boost::json::kind::array: {
        List l;
        l.reserve(j.get_array().size());
        for (const auto& item : j.get_array()) l.push_back(from_boost(item));
        return Value(std::move(l));
    }
    case boost::json::kind::object: {
        Map m;
        for (const auto& kv : j.get_object()) m.set(kv.key(), from_boost(kv.value()));
        return Value(std::move(m));
    }
    }
    return Value{};
}

}  // namespace

// Appends to out as it is; to_json starts from an empty string.
void append_json(const Value& v, std::string& out) { write(v, out, 0); }

std::string to_json(const Value& v) {
    std::string out;
    write(v, out, 0);
    return out;
}

Value parse_json(std::string_view text) {
    boost::json::parse_options opts;
    // The depth limit makes the parser fail on text nested too deeply, so from_boost never
    // recurses past kMaxJsonDepth.
    opts.max_depth = kMaxJsonDepth;
    boost::json::parser p(boost::json::storage_ptr(), opts);
    boost::system::error_code ec;
    p.write(text.data(), text.size(), ec);
    // Any parse error, too deep a nesting included, becomes a ValueError carrying Boost's message.
    if (ec) throw ValueError("invalid JSON: " + ec.message());
    return from_boost(p.release());
}

}  // namespace zolto::log::commands
