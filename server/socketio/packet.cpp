#include "server/socketio/packet.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <charconv>

namespace server::socketio {

namespace json = boost::json;

std::optional<EioPacket> parse_eio(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    return EioPacket{static_cast<EioType>(text[0]), text.substr(1)};
}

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

constexpr std::array<std::string_view, 6> reserved_events{
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

bool valid_payload(const SioPacket& p) {
    switch (p.type) {
    case SioType::connect:
        return !p.has_data || p.data.is_object();
    case SioType::disconnect:
        return !p.has_data;
    case SioType::event: {
        if (!p.data.is_array() || p.data.get_array().empty()) return false;
        const json::value& name = p.data.get_array().front();
        if (name.is_number()) return true;
        if (!name.is_string()) return false;
        for (auto r : reserved_events)
            if (name.get_string() == r) return false;
        return true;
    }
    case SioType::ack:
        return p.data.is_array() && p.id.has_value();
    default:
        return false;  // CONNECT_ERROR is server-to-client; binary packets are not supported
    }
}

}  // namespace

std::optional<SioPacket> parse_sio(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    SioPacket p;
    p.type = static_cast<SioType>(text[0] - '0');
    text.remove_prefix(1);
    if (p.type == SioType::binary_event || p.type == SioType::binary_ack) return std::nullopt;
    if (!text.empty() && text[0] == '/') {
        const auto comma = text.find(',');
        p.nsp = std::string(text.substr(0, comma));
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > 0) {
        std::uint64_t id = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, id);
        if (ec != std::errc{}) return std::nullopt;
        p.id = id;
        text.remove_prefix(digits);
    }
    if (!text.empty()) {
        json::parse_options opts;
        opts.max_depth = 128;
        std::error_code ec;
        p.data = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
        if (ec) return std::nullopt;
        p.has_data = true;
    }
    if (!valid_payload(p)) return std::nullopt;
    return p;
}

std::string encode_sio(SioType type, std::string_view nsp, std::optional<std::uint64_t> id,
                       std::string_view json_text) {
    std::string out;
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

std::string encode_event(std::string_view nsp, std::string_view event, const json::value& data) {
    return encode_event_text(nsp, event, json::serialize(data));
}

std::string encode_event_text(std::string_view nsp, std::string_view event, std::string_view json_text) {
    // Serialised in place: a broadcast payload can be large, so it is not copied into an array.
    std::string body = "[";
    body += json::serialize(json::string_view(event.data(), event.size()));
    body += ',';
    body += json_text;
    body += ']';
    return encode_sio(SioType::event, nsp, std::nullopt, body);
}

std::string event_name(const json::array& payload) {
    if (payload.empty() || !payload.front().is_string()) return {};
    return std::string(payload.front().get_string());
}

}  // namespace server::socketio
