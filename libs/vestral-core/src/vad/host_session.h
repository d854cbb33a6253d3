#pragma once
// A Stream-VAD session in admitted host memory: quoted at what its caches hold once the first
// frame is scored, measured right after it is created.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/poisonable_mutex.h"
#include "runtime_vocabulary/stage_failure.h"
#include "host_memory/host_state_admission.h"
#include "registry/model_errors.h"
#include "vad/model.h"

namespace vestral::vad {

using AdmittedStreamVadSession = host_memory::AdmittedHostState<StreamVadSession>;

// A host session used by one thread at a time, under its own lock.
struct HostRealtimeVadState {
    PoisonableMutex mutex;
    AdmittedStreamVadSession session;
};

struct RealtimeVadOpenError {
    registry::StreamVadError error;
    std::optional<ggml_runtime::StageFailure> cause;  // the recorded failure behind the error, if any
    std::string to_string() const { return error.to_string(); }
    // What the session logs: the error, then the recorded cause that its text does not name.
    std::string log_line() const;
};

// Takes over the model reference; a failure drops it and has been recorded as a stage failure.
std::expected<AdmittedStreamVadSession, ggml_runtime::StageFailure> quote_stream_vad_host_session(
    std::shared_ptr<const EmbeddedStreamVadModel> model,
    const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

// The current scope's shared model in a newly admitted host session. Both a missing model and a
// refused session give the system's one text; the cause travels beside it.
std::expected<std::unique_ptr<HostRealtimeVadState>, RealtimeVadOpenError> admit_host_realtime_state();

}  // namespace vestral::vad
