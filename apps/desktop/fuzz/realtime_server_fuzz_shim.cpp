// The desktop side of the realtime server fuzz target, built with g++ and instrumented: the bytes
// a paired server sends on the realtime WebSocket after the upgrade, the first byte choosing the
// size of the pieces they arrive in. Frames are taken and assembled as the session does, once
// from the pieces and once from all the bytes at once. What must hold: both readings make the
// same events and stop at the same failure, closed with 1002, 1007 or 1009; a frame takes exactly its
// header and payload, unmasked and with no reserved bit, and a control frame taken is whole and at most 125 bytes; a text message
// or close reason the page is sent is UTF-8 within the text limit, and the event written for it
// reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "remote_compute/realtime_frames.h"

namespace {

using namespace vestral;
using namespace vestral::remote_compute;

[[noreturn]] void broken() { __builtin_trap(); }

struct Reading {
    std::vector<RealtimeServerEvent> events;
    std::string failure;
    bool closed = false;
};

// The header of a frame that was taken, which is unmasked with no reserved bit set.
std::size_t header_size(std::string_view in) {
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    if ((b1 & 0x80) != 0 || (b0 & 0x70) != 0) broken();
    const std::size_t length = b1 & 0x7f;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
}

void check_page_text(const std::string& text) {
    if (!is_valid_utf8(text) || text.size() > kMaxRealtimeTextBytes) broken();
    auto back = json::parse(json::write(json::Value(text)));
    if (!back || back->as_string() == nullptr || *back->as_string() != text) broken();
}

// The refusal's text and close code, which is 1002, 1007 or 1009.
std::string failure_of(const RealtimeRefusal& refusal) {
    const auto code = refusal.close_code;
    if (refusal.text.empty() || (code != 1002 && code != 1007 && code != 1009)) broken();
    return std::to_string(refusal.close_code) + " " + refusal.text;
}

// Feeds `bytes` in pieces of `piece` bytes (all at once for zero), as the session reads them.
Reading read(std::string_view bytes, std::size_t piece) {
    Reading r;
    RealtimeMessages messages;
    std::string in;
    while (!bytes.empty() && !r.closed && r.failure.empty()) {
        const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
        in.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        for (;;) {
            const std::string before = in;
            auto frame = take_realtime_frame(in);
            if (!frame) {
                r.failure = failure_of(frame.error());
                break;
            }
            if (!*frame) {
                if (in != before) broken();
                break;
            }
            if (before.size() - in.size() != header_size(before) + (*frame)->payload.size()) broken();
            if (in != before.substr(before.size() - in.size())) broken();
            if ((*frame)->opcode >= 0x8 && (!(*frame)->fin || (*frame)->payload.size() > 125)) broken();
            auto event = messages.add(std::move(**frame));
            if (!event) {
                r.failure = failure_of(event.error());
                break;
            }
            if (event->kind == RealtimeServerEvent::Kind::None) continue;
            if (event->kind != RealtimeServerEvent::Kind::Ping) check_page_text(event->text);
            r.events.push_back(std::move(*event));
            if (r.events.back().kind == RealtimeServerEvent::Kind::Close) {
                r.closed = true;
                break;
            }
        }
        if (r.failure.empty() && !r.closed && piece == 0) break;
    }
    return r;
}

}  // namespace

extern "C" void vestral_realtime_server_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    if (size == 0) return;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Reading whole = read(bytes, 0);
    const Reading pieces = read(bytes, data[0] % 16 + 1);
    if (whole.failure != pieces.failure || whole.closed != pieces.closed || whole.events.size() != pieces.events.size()) {
        broken();
    }
    std::uint32_t kinds = whole.failure.empty() ? 0 : 1;
    for (std::size_t i = 0; i < whole.events.size(); ++i) {
        const auto& a = whole.events[i];
        const auto& b = pieces.events[i];
        if (a.kind != b.kind || a.text != b.text || a.code != b.code) broken();
        kinds |= 2u << static_cast<int>(a.kind);
    }
    outcomes[0] = kinds;
}
