#pragma once
// The envelope every result of a live session travels in: numbered per session, named by type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "realtime/post_final_correction.h"
#include "registry/transcript_update.h"

namespace vestral::realtime {

struct SessionCreated {
    uint32_t sample_rate_hz = 0;
    uint16_t channels = 0;
};
struct SessionCapabilities {
    bool frame_sync_partials = false;
};
struct SessionConfigured {
    std::string model_id;
    uint8_t partial_results = 0;
    uint8_t second_output = 0;
    uint8_t third_output = 0;
    bool configured = true;
};
struct SessionClosed {
    std::string reason;
};
// Started while the reason is absent, stopped once it is present.
struct AudioInputChanged {
    std::optional<std::string> stopped_reason;
};
struct VadChanged {
    std::optional<uint64_t> speech_end_ms;  // absent: speech started
};
// A partial or final, with the five optional texts resolved against what the segment had.
struct TranscriptPayload {
    TranscriptUpdate transcript;
    bool is_final = false;
};
struct ErrorPayload {
    std::string message;
    uint8_t code_a = 0;
    uint8_t code_b = 0;
};

using RealtimeEventPayload = std::variant<SessionCreated, SessionCapabilities, SessionConfigured, SessionClosed, AudioInputChanged,
                                          VadChanged, TranscriptPayload, TranscriptRevision, ErrorPayload>;

std::string_view realtime_event_type(const RealtimeEventPayload& payload);

struct RealtimeEvent {
    std::string session_id;
    std::string event_id;
    std::string created_at;
    std::optional<std::string> first_tag;
    std::optional<std::string> second_tag;
    RealtimeEventPayload payload;
    std::string type;
    uint64_t seq = 0;
};

struct RealtimeEventContext {
    std::string session_id;
    std::optional<std::string> first_tag;
    std::optional<std::string> second_tag;
    uint64_t seq = 1;
    uint64_t event_counter = 1;
};

RealtimeEvent build_realtime_event(RealtimeEventContext& context, RealtimeEventPayload payload, std::string time);

inline constexpr std::string_view kCancelledMessage = "Native ggml streaming session was cancelled.";

}  // namespace vestral::realtime
