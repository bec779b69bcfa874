// The window protocol's readers on any bytes, as either end of the socket
// may receive them: framing never takes more than it was given, and what
// decodes writes back to the same bytes.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/window_protocol.h"

namespace protocol = quillon::desktop::window_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string received(reinterpret_cast<const char*>(data), size);
    std::string body;
    for (;;) {
        std::size_t before = received.size();
        protocol::Frame frame = protocol::take_frame(received, body);
        if (frame != protocol::Frame::whole) {
            FUZZ_CHECK(received.size() == before);
            break;
        }
        FUZZ_CHECK(body.size() <= protocol::max_message);
        FUZZ_CHECK(received.size() == before - 4 - body.size());
        if (auto request = protocol::decode_request(body)) FUZZ_CHECK(protocol::encode(*request).substr(4) == body);
        if (auto event = protocol::decode_event(body)) FUZZ_CHECK(protocol::encode(*event).substr(4) == body);
    }
    return 0;
}
