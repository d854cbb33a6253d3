#pragma once
// A Stream-VAD session in admitted host memory: quoted at what its caches hold once the first
// frame is scored, measured right after it is created.
#include <expected>
#include <memory>

#include "ggml_runtime/stage_failure.h"
#include "host_memory/host_state_admission.h"
#include "vad/model.h"

namespace vestral::vad {

using AdmittedStreamVadSession = host_memory::AdmittedHostState<StreamVadSession>;

// Takes over the model reference; a failure drops it and has been recorded as a stage failure.
std::expected<AdmittedStreamVadSession, ggml_runtime::StageFailure> quote_stream_vad_host_session(
    std::shared_ptr<const EmbeddedStreamVadModel> model,
    const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

}  // namespace vestral::vad
