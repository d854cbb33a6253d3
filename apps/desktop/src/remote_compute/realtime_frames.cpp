/*
 * Turns received bytes into session events in two steps. take_realtime_frame cuts one whole frame
 * off the front of the caller's buffer, and RealtimeMessages::add joins data frames into messages
 * and turns control frames into events at once. The buffer and the half-built message carry state
 * between calls, so frames must be added in the order they were taken. A refusal leaves both as
 * they stood, with nothing reset for a further call.
 */
#include "remote_compute/realtime_frames.h"

#include "common/text.h"
#include "common/utf8_lossy.h"

namespace vestral::remote_compute {

constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidText = 1007;
constexpr std::uint16_t kTooBig = 1009;

std::expected<std::optional<RealtimeFrame>, RealtimeRefusal> take_realtime_frame(std::string& in) {
    // Incomplete input leaves `in` untouched, so the next call parses the header again from its
    // first byte.
    if (in.size() < 2) return std::optional<RealtimeFrame>{};
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    // A server never masks, and no extension was agreed that could give the reserved bits a meaning.
    if ((b1 & 0x80) != 0) return std::unexpected(RealtimeRefusal{"a server frame was masked", kProtocolError});
    if ((b0 & 0x70) != 0) return std::unexpected(RealtimeRefusal{"a server frame set reserved bits", kProtocolError});
    // Control frames may come between the fragments of a message, so they are short and whole.
    if ((b0 & 0x08) != 0) {
        if ((b1 & 0x7f) > 125) return std::unexpected(RealtimeRefusal{"a server control frame was longer than 125 bytes", kProtocolError});
        if ((b0 & 0x80) == 0) return std::unexpected(RealtimeRefusal{"a server control frame was fragmented", kProtocolError});
    }
    std::size_t at = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126 || length == 127) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (in.size() < at + bytes) return std::optional<RealtimeFrame>{};
        // A length past 63 bits is no size but a frame the protocol forbids.
        if (bytes == 8 && (static_cast<unsigned char>(in[at]) & 0x80) != 0) {
            return std::unexpected(RealtimeRefusal{"a server frame's 64-bit length set its top bit", kProtocolError});
        }
        // The highest byte comes first: after 126, the bytes 0x01 0x00 make 1 * 256 + 0 = 256, and
        // the payload starts at offset 4.
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(in[at + i]);
        at += bytes;
    }
    // Tested before waiting for the payload, so an oversized frame is refused from its header
    // alone, and `at + length` below cannot overflow. The opcode is not consulted here; add
    // applies the smaller text limit.
    if (length > kMaxRealtimeBinaryBytes) return std::unexpected(RealtimeRefusal{"a server frame exceeded the size limit", kTooBig});
    if (in.size() < at + length) return std::optional<RealtimeFrame>{};
    RealtimeFrame frame{(b0 & 0x80) != 0, static_cast<std::uint8_t>(b0 & 0x0f), in.substr(at, length)};
    in.erase(0, at + length);
    return std::optional<RealtimeFrame>(std::move(frame));
}

std::expected<RealtimeServerEvent, RealtimeRefusal> RealtimeMessages::add(RealtimeFrame f) {
    using Kind = RealtimeServerEvent::Kind;
    if (f.opcode == 0x8) {
        // A close without a full two-byte code is reported as 1000. Otherwise 0x03 0xE9 gives 3 *
        // 256 + 233 = 1001.
        if (f.payload.size() < 2) return RealtimeServerEvent{Kind::Close, "remote_closed", 1000};
        const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]));
        // The page gets the reason as text either way: the session ends with this frame.
        return RealtimeServerEvent{Kind::Close, utf8_lossy(std::string_view(f.payload).substr(2)), code};
    }
    // Pings and pongs return before opcode_ or message_ is touched, so a message being assembled
    // survives them.
    if (f.opcode == 0x9) return RealtimeServerEvent{Kind::Ping, std::move(f.payload), 0};
    if (f.opcode == 0xA) return RealtimeServerEvent{};
    if (f.opcode == 0x1 || f.opcode == 0x2) {
        if (opcode_ != 0) return std::unexpected(RealtimeRefusal{"a server message began before the last one ended", kProtocolError});
        opcode_ = f.opcode;
        message_.clear();
    } else if (f.opcode != 0x0 || opcode_ == 0) {
        return std::unexpected(RealtimeRefusal{"unexpected frame", kProtocolError});
    }
    message_ += f.payload;
    // Tested after each fragment, so a message that never ends is bounded too.
    const std::size_t limit = opcode_ == 0x1 ? kMaxRealtimeTextBytes : kMaxRealtimeBinaryBytes;
    if (message_.size() > limit) return std::unexpected(RealtimeRefusal{"a server message exceeded the size limit", kTooBig});
    if (!f.fin) return RealtimeServerEvent{};
    // A finished binary message leaves this event at None: its bytes are dropped.
    RealtimeServerEvent event;
    if (opcode_ == 0x1) {
        if (!is_valid_utf8(message_)) return std::unexpected(RealtimeRefusal{"a server text message was not UTF-8", kInvalidText});
        event = RealtimeServerEvent{Kind::Text, std::move(message_), 0};
    }
    opcode_ = 0;
    message_.clear();
    return event;
}

}  // namespace vestral::remote_compute
