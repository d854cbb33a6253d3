#pragma once
// The session of the scripted live engines (the realtime tests', the realtime fuzz target's): the
// Whisper family's snapshot cadence around a decode of their own, on a clock that moves only when
// its owner moves it.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "live_engine.h"
#include "realtime/streaming_start.h"

namespace vestral::kernel::testing {

inline std::expected<std::unique_ptr<realtime::SnapshotStreamingSession>, std::string> open_scripted_snapshot_session(
    const LiveStartRequest& request, streaming::SnapshotDecodeCallback decode,
    std::shared_ptr<const std::chrono::steady_clock::time_point> now) {
    const auto& family = *streaming::find_streaming_family("whisper");
    streaming::StreamingStartRequest start{request.session_id, std::string(family.runtime_id), "whisper", std::nullopt,
                                           request.partial_results};
    realtime::StreamingSessionSettings settings;
    settings.model_id = request.model;
    settings.limits = request.limits;
    auto session = realtime::start_snapshot_streaming_session(family, family.options, start, std::move(decode),
                                                              [clock = std::move(now)] { return *clock; }, std::move(settings));
    if (!session) return std::unexpected(session.error().to_string());
    return std::move(*session);
}

}  // namespace vestral::kernel::testing
