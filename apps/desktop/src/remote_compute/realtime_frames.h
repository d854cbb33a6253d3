#pragma once
// The paired server's side of the realtime WebSocket: whole frames taken from the front of the
// bytes received, and the session events their messages make.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vestral::remote_compute {

// Limits on the server's messages.
inline constexpr std::size_t kMaxRealtimeTextBytes = 1u << 20;
inline constexpr std::size_t kMaxRealtimeBinaryBytes = 16u << 20;

struct RealtimeFrame {
    bool fin = true;
    std::uint8_t opcode = 0;
    std::string payload;
};

// Why the server's frames end the session: the text it reports and the code of the close it
// sends: 1002 for a frame the protocol forbids, 1007 for text that is not UTF-8, 1009 past a limit.
struct RealtimeRefusal {
    std::string text;
    std::uint16_t close_code;
};

// One whole frame from the front of `in`, nothing while it is incomplete. A control frame must
// be whole and at most 125 bytes, which its header alone shows.
std::expected<std::optional<RealtimeFrame>, RealtimeRefusal> take_realtime_frame(std::string& in);

// What a frame asks of the session: nothing yet, relay a text message, answer a ping, or close
// with the server's code and reason.
struct RealtimeServerEvent {
    enum class Kind { None, Text, Ping, Close };
    Kind kind = Kind::None;
    std::string text;  // the message, the ping's payload or the close reason
    std::uint16_t code = 0;
};

// Assembles the server's data frames into messages, of which a text must be UTF-8 once whole;
// a refusal ends the session.
class RealtimeMessages {
public:
    std::expected<RealtimeServerEvent, RealtimeRefusal> add(RealtimeFrame frame);
    // Whether a message has begun and not yet ended.
    bool assembling() const { return opcode_ != 0; }

private:
    std::uint8_t opcode_ = 0;  // of the message being assembled; 0: none
    std::string message_;
};

}  // namespace vestral::remote_compute
