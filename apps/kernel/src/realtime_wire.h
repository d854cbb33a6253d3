#pragma once
// The realtime WebSocket's text frames: one JSON object per event, with the envelope members
// (`type`, `session_id`, `event_id`, `seq`, `created_at`) and the payload's own members.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"
#include "realtime/realtime_event.h"

namespace vestral::kernel {

struct WireEnvelope {
    std::string_view type;
    std::string_view session_id;
    std::string_view event_id;
    uint64_t seq = 0;
    std::string_view created_at;
};

// The payload's members; `revises_event_id` as the session wrote it.
json::Value::Object realtime_payload_members(const realtime::RealtimeEventPayload& payload);

std::string realtime_wire_text(const WireEnvelope& envelope, json::Value::Object members);

}  // namespace vestral::kernel
