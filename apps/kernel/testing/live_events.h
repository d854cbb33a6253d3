#pragma once
// A live transcription session as the end-to-end tests drive it over the realtime WebSocket: the
// client's configure and start messages, and every event the kernel sends until it closes.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "websocket_client.h"

namespace vestral::kernel::testing {

struct LiveEvents {
    std::vector<json::Value> events;
    std::uint16_t close_code = 0;
    std::vector<std::string> types() const;
    // The texts of the final transcripts, joined by spaces.
    std::string final_text() const;
};

// The text events up to the close frame, whose code is kept; an error event whose code is not
// among `expected_errors` fails the test.
LiveEvents read_live_events(RawWebSocket& ws, std::initializer_list<std::string_view> expected_errors = {});

inline constexpr std::string_view kLiveConfigure =
    R"({"type":"audio.input.configure","format":{"encoding":"pcm_s16le","sample_rate_hz":16000,"channels":1},"frame_duration_ms":20})";

std::string live_session_start(const std::string& model, const std::string& session_id);

// `pcm` (16 kHz mono PCM16) sent in 20 ms frames at the pace of speech, then the session closed;
// false when a send failed.
bool send_paced_and_close(RawWebSocket& ws, std::string_view pcm);

}  // namespace vestral::kernel::testing
