// The Socket.IO packet decoder on arbitrary long-polling bodies: every
// packet it accepts encodes back to one it decodes the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/socketio/packet.hpp"

using namespace server::socketio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    for (std::string_view part : split_payload(body)) {
        auto eio = parse_eio(part);
        if (!eio || eio->type != EioType::message) continue;
        auto sio = parse_sio(eio->data);
        if (!sio) continue;
        std::string json = sio->has_data ? to_json_text(sio->data) : std::string();
        std::string again = encode_sio(sio->type, sio->nsp, sio->id, json);
        auto back = parse_sio(std::string_view(again).substr(1));
        if (!back || back->type != sio->type || back->nsp != sio->nsp || back->id != sio->id ||
            back->has_data != sio->has_data || back->data != sio->data)
            std::abort();
    }
    return 0;
}
