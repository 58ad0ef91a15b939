/*
 * Decodes incoming text frames in two layers and builds outgoing ones. parse_eio takes the
 * one-digit outer type, split_payload cuts a batched body at the record separator, and parse_sio
 * reads a type digit, an optional namespace, an optional numeric id and JSON data, then drops
 * packets whose data does not fit their type. JSON is read through a Boost.JSON parser whose
 * handler re-reads reals from their own text. On the way out, encode_sio prefixes '4' and the type
 * digit, and to_json_text uses a hand-written writer only when some real is not finite.
 */
#include "server/socketio/packet.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "facility/text/text.hpp"

namespace server::socketio {

namespace json = boost::json;

std::optional<EioPacket> parse_eio(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    // The type is the raw character, and the body is a view into text, so the caller must keep
    // text alive while the packet is used.
    return EioPacket{static_cast<EioType>(text[0]), text.substr(1)};
}

// An empty body yields one empty part, and a trailing separator yields a trailing empty part:
// "a<RS>b<RS>" gives "a", "b", "".
std::vector<std::string_view> split_payload(std::string_view body) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = body.find(record_separator);
        parts.push_back(body.substr(0, pos));
        if (pos == std::string_view::npos) break;
        body.remove_prefix(pos + 1);
    }
    return parts;
}

namespace {

// Names an event packet from a peer may not use as its event name.
constexpr std::array<std::string_view, 6> reserved_events{
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

// Builds the packet's JSON value through Boost.JSON's value stack, as its
// own parser does, except that reals are converted again from their text:
// Boost.JSON 1.81 can read a long mantissa one step off the nearest real,
// and a peer's number must arrive as the peer wrote it.
struct PreciseHandler {
    // The parser requires these limits from its handler; they are taken from Boost.JSON's own
    // containers.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();
    using sv = json::string_view;
    using ec_t = json::error_code;

    json::value_stack st;
    // Collects number text that arrives in pieces; it is cleared at each completed number so
    // pieces never carry into the next one.
    std::string number;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    bool on_object_end(std::size_t n, ec_t&) { return st.push_object(n), true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t n, ec_t&) { return st.push_array(n), true; }
    bool on_key_part(sv s, std::size_t, ec_t&) { return st.push_chars(s), true; }
    bool on_key(sv s, std::size_t, ec_t&) { return st.push_key(s), true; }
    bool on_string_part(sv s, std::size_t, ec_t&) { return st.push_chars(s), true; }
    bool on_string(sv s, std::size_t, ec_t&) { return st.push_string(s), true; }
    bool on_number_part(sv s, ec_t&) { return number.append(s.data(), s.size()), true; }
    // Integers keep the parser's value; only reals are read again.
    bool on_int64(std::int64_t i, sv, ec_t&) { return number.clear(), st.push_int64(i), true; }
    bool on_uint64(std::uint64_t u, sv, ec_t&) { return number.clear(), st.push_uint64(u), true; }
    bool on_double(double d, sv s, ec_t&) {
        number.append(s.data(), s.size());
        // If readReal fails, the parser's own value stands.
        if (auto exact = facility::text::readReal(number)) d = *exact;
        number.clear();
        return st.push_double(d), true;
    }
    bool on_bool(bool b, ec_t&) { return st.push_bool(b), true; }
    bool on_null(ec_t&) { return st.push_null(), true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

// The whole text as one JSON value; an error for bad or trailing text.
json::value parse_precise(std::string_view text, std::error_code& ec) {
    json::parse_options opts;
    // Bounds nesting so deep input fails with an error instead of growing without limit.
    opts.max_depth = 128;
    json::basic_parser<PreciseHandler> p(opts);
    // Clears the value stack before any value is pushed.
    p.handler().st.reset();
    json::error_code jec;
    // Passing false marks the text as complete, so a truncated document is an error rather than a
    // wait for more input.
    const std::size_t used = p.write_some(false, text.data(), text.size(), jec);
    // The parser stops after one value, so text left over after it, as in "[1]]", is rejected
    // here.
    if (!jec && used < text.size()) jec = json::error::extra_data;
    if (jec) {
        ec = jec;
        return nullptr;
    }
    return p.handler().st.release();
}

bool valid_payload(const SioPacket& p) {
    switch (p.type) {
    case SioType::connect:
        return !p.has_data || p.data.is_object();
    case SioType::disconnect:
        return !p.has_data;
    case SioType::event: {
        if (!p.data.is_array() || p.data.get_array().empty()) return false;
        const json::value& name = p.data.get_array().front();
        // A numeric first element is accepted as the event name.
        if (name.is_number()) return true;
        if (!name.is_string()) return false;
        for (auto r : reserved_events)
            if (name.get_string() == r) return false;
        return true;
    }
    case SioType::ack:
        // An ack must carry both an array and an id to match.
        return p.data.is_array() && p.id.has_value();
    default:
        return false;  // CONNECT_ERROR is server-to-client; binary packets are not supported
    }
}

}  // namespace

std::optional<SioPacket> parse_sio(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    SioPacket p;
    // Digits 5 and 6 are the binary types, which are refused just below.
    p.type = static_cast<SioType>(text[0] - '0');
    text.remove_prefix(1);
    if (p.type == SioType::binary_event || p.type == SioType::binary_ack) return std::nullopt;
    // With no comma the rest is all namespace: "0/chat" gives nsp "/chat" and no data.
    if (!text.empty() && text[0] == '/') {
        const auto comma = text.find(',');
        p.nsp = std::string(text.substr(0, comma));
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    // For "2/chat,12[\"msg\"]" this finds nsp "/chat", id 12 and data ["msg"].
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > 0) {
        std::uint64_t id = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, id);
        // from_chars fails when the digits overflow 64 bits, and the packet is dropped.
        if (ec != std::errc{}) return std::nullopt;
        p.id = id;
        text.remove_prefix(digits);
    }
    if (!text.empty()) {
        std::error_code ec;
        p.data = parse_precise(text, ec);
        if (ec) return std::nullopt;
        // has_data tells absent data from a parsed JSON null.
        p.has_data = true;
    }
    if (!valid_payload(p)) return std::nullopt;
    return p;
}

// Event 2 on "/chat" with id 3 gives "42/chat,3" plus the JSON text; the default namespace "/" is
// left out.
std::string encode_sio(SioType type, std::string_view nsp, std::optional<std::uint64_t> id,
                       std::string_view json_text) {
    std::string out;
    // The extra 20 leaves room for the digits of any 64-bit id.
    out.reserve(4 + nsp.size() + json_text.size() + 20);
    out += '4';
    out += static_cast<char>('0' + static_cast<int>(type));
    if (nsp != "/") {
        out += nsp;
        out += ',';
    }
    if (id) out += std::to_string(*id);
    out += json_text;
    return out;
}

namespace {

// Walks with an explicit stack, so deep nesting cannot exhaust the call stack.
bool finite_reals_only(const json::value& root) {
    std::vector<const json::value*> todo{&root};
    while (!todo.empty()) {
        const json::value* v = todo.back();
        todo.pop_back();
        if (const double* d = v->if_double(); d && !std::isfinite(*d)) return false;
        if (const json::array* a = v->if_array())
            for (const json::value& item : *a) todo.push_back(&item);
        if (const json::object* o = v->if_object())
            for (const auto& member : *o) todo.push_back(&member.value());
    }
    return true;
}

void write_json(const json::value& v, std::string& out) {
    if (const double* d = v.if_double(); d && !std::isfinite(*d)) {
        // NaN becomes null, and an infinity becomes an exponent too large for a double, which a
        // standard reader turns back into an infinity.
        out += std::isnan(*d) ? "null" : *d > 0 ? "1e99999" : "-1e99999";
    } else if (const json::array* a = v.if_array()) {
        out += '[';
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ',';
            write_json((*a)[i], out);
        }
        out += ']';
    } else if (const json::object* o = v.if_object()) {
        out += '{';
        bool first = true;
        for (const auto& member : *o) {
            if (!first) out += ',';
            first = false;
            // Serializing the key adds its quotes and escapes.
            out += json::serialize(member.key());
            out += ':';
            write_json(member.value(), out);
        }
        out += '}';
    } else {
        out += json::serialize(v);
    }
}

}  // namespace

std::string to_json_text(const json::value& v) {
    // Boost.JSON writes an infinity as "Infinity", which no JSON reader takes.
    if (finite_reals_only(v)) return json::serialize(v);
    std::string out;
    write_json(v, out);
    return out;
}

std::string encode_event(std::string_view nsp, std::string_view event, const json::value& data) {
    return encode_event_text(nsp, event, to_json_text(data));
}

std::string encode_event_text(std::string_view nsp, std::string_view event, std::string_view json_text) {
    // Serialised in place: a broadcast payload can be large, so it is not copied into an array.
    std::string body = "[";
    // The event name is escaped and quoted as a JSON string.
    body += json::serialize(json::string_view(event.data(), event.size()));
    body += ',';
    body += json_text;
    body += ']';
    // Events built here never carry an ack id.
    return encode_sio(SioType::event, nsp, std::nullopt, body);
}

std::string event_name(const json::array& payload) {
    // Returns an empty string for an empty payload or a non-string first element, so numeric event
    // names come back empty.
    if (payload.empty() || !payload.front().is_string()) return {};
    return std::string(payload.front().get_string());
}

}  // namespace server::socketio
