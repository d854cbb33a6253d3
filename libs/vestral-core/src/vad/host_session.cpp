/*
 * Opens a Stream-VAD session under host-memory admission. The shared model is fetched first, then
 * a fixed quote goes to admission with two callbacks, one that builds the session and one that
 * measures it. A failure at either step comes back as the same error with its own cause attached,
 * which log_line adds to the text.
 */
#include "vad/host_session.h"

#include <fmt/format.h>

#include <utility>

#include "host_memory/host_state_quote.h"
#include "vad/ggml_runtime.h"
#include "vad/quotes.h"
#include "vad/shared_model.h"

namespace vestral::vad {

namespace {
// The buffer's initial 800 floats and the eight lookback caches full (19 x 128 floats each).
constexpr uint64_t kHostSessionBytes = 4 * (kStreamVadBufferCapacity + kStreamVadMemoryLayers * kStreamVadCacheValues);
}  // namespace

std::expected<AdmittedStreamVadSession, ggml_runtime::StageFailure> quote_stream_vad_host_session(
    std::shared_ptr<const EmbeddedStreamVadModel> model, const host_memory::HostAdmissionClock& clock) {
    // Peak and retained are one figure: 4 x (800 + 8 x 2,432) = 81,024 bytes.
    auto quote = host_memory::new_host_state_quote("firered-stream-vad.host-session", kHostSessionBytes, kHostSessionBytes);
    if (!quote) return std::unexpected(host_memory::stage_failure_from_string(std::move(quote.error().detail), quote.error().stage));
    return host_memory::admit_host_state(
        *quote,
        [&]() -> std::expected<StreamVadSession, host_memory::HostBuildFailure> {
            // Moves the model out of the captured parameter, so this callback can run only once; a
            // second run would build a session with a null model.
            return new_stream_vad_session(std::move(model));
        },
        [](const StreamVadSession& session) -> std::expected<std::pair<uint64_t, uint64_t>, host_memory::HostBuildFailure> {
            // The caches are still empty here, so about 800 x 4 = 3,200 bytes are measured, far
            // below the quote.
            auto bytes = quote_stream_vad_session_buffers(session);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            return std::pair{*bytes, *bytes};
        },
        clock);
}

std::string RealtimeVadOpenError::log_line() const {
    if (!cause) return error.to_string();
    return fmt::format("{} (recorded {} failure: {})", error.to_string(), cause->stage, cause->detail);
}

std::expected<std::unique_ptr<HostRealtimeVadState>, RealtimeVadOpenError> admit_host_realtime_state() {
    auto unavailable = [](ggml_runtime::StageFailure cause) {
        return std::unexpected(RealtimeVadOpenError{
            registry::StreamVadError{registry::StreamVadError::RealtimeRuntime{"vendored Stream-VAD weights failed to parse"}},
            std::move(cause)});
    };
    auto model = shared_stream_vad_model();
    if (!model) return unavailable(std::move(model.error()));
    auto session = quote_stream_vad_host_session(std::move(*model));
    if (!session) return unavailable(std::move(session.error()));
    auto state = std::make_unique<HostRealtimeVadState>();
    state->session = std::move(*session);
    return state;
}

}  // namespace vestral::vad
