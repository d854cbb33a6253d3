#pragma once
// A live session of a family that streams by re-decoding: the session request's options, pack,
// placement, services, session plan and lane become every snapshot's request, run through the
// family's own request execution; the family's streaming row sets the worker's parameters.
#include <expected>
#include <memory>
#include <string_view>

#include "registry/executor_interface.h"
#include "registry/snapshot_request.h"
#include "streaming/session_start.h"

namespace vestral::streaming {

struct SnapshotFamilySession {
    std::string_view family_word;            // its row in the streaming families
    std::string_view streaming_executor_id;  // static
    std::string_view adapter_id;             // static
    registry::FamilyRequest family_request;
};

std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> start_snapshot_family_session(
    SnapshotFamilySession family, const registry::StreamingSessionRequest& request);

}  // namespace vestral::streaming
