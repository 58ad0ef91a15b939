// Wire codec of Engine.IO v4 and Socket.IO v5 packets (text forms only).
// Pure functions, no I/O: the session code in engine.cpp calls them for every
// packet it reads or writes; the tests call them directly.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::socketio {

// Engine.IO packet types, as their wire digit.
enum class EioType : char {
    open = '0', close = '1', ping = '2', pong = '3', message = '4', upgrade = '5', noop = '6'
};

struct EioPacket {
    EioType type;
    std::string_view data;  // the text after the type digit
};

// nullopt for an empty packet, base64 binary ('b...') or an unknown type digit.
std::optional<EioPacket> parse_eio(std::string_view text);

// A long-polling payload split at the record separator 0x1E.
std::vector<std::string_view> split_payload(std::string_view body);
inline constexpr char record_separator = '\x1e';

enum class SioType : int {
    connect = 0, disconnect = 1, event = 2, ack = 3, connect_error = 4, binary_event = 5, binary_ack = 6
};

struct SioPacket {
    SioType type = SioType::connect;
    std::string nsp = "/";
    std::optional<std::uint64_t> id;
    boost::json::value data;  // null when absent
    bool has_data = false;
};

// Parses the data of an Engine.IO message packet; nullopt when the packet is
// malformed or its payload is not valid for its type (binary packets included:
// they are not supported), which ends the connection.
std::optional<SioPacket> parse_sio(std::string_view text);

// Engine.IO message packets carrying a Socket.IO packet, ready for the queue.
// `json` is serialized JSON text or empty.
std::string encode_sio(SioType type, std::string_view nsp, std::optional<std::uint64_t> id,
                       std::string_view json);
std::string encode_event(std::string_view nsp, std::string_view event, const boost::json::value& data);
// The same with the data already serialised as JSON text.
std::string encode_event_text(std::string_view nsp, std::string_view event, std::string_view json_text);

// `v` as JSON text, as Boost.JSON's serializer writes it, except for reals
// it cannot write as JSON: an infinity (a peer's number beyond a double's
// range, such as 1e400, reads as one) is written 1e99999 or -1e99999, which
// reads back as the same infinity, and NaN as null. Every value the layer
// writes goes through here.
std::string to_json_text(const boost::json::value& v);

// The event name of an EVENT payload; "" when it is a number.
std::string event_name(const boost::json::array& payload);

}  // namespace server::socketio
