#pragma once
// The embedded Stream-VAD model of one set of execution services: parsed and admitted into host
// memory on first use inside a scope of those services, then shared by every session.
#include <expected>
#include <memory>

#include "runtime_vocabulary/stage_failure.h"
#include "host_memory/host_state_admission.h"
#include "vad/model.h"

namespace vestral::vad {

// A model whose host memory stays admitted for as long as any reference to it lives.
std::expected<std::shared_ptr<const EmbeddedStreamVadModel>, ggml_runtime::StageFailure> load_embedded_stream_vad_model_admitted(
    const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system());

// The current scope's model, loaded into its services' cell on first use; outside a scope a fresh
// model that is kept nowhere. A failed load leaves the cell empty for the next caller; its
// failure has been recorded and is handed back for the caller's log.
std::expected<std::shared_ptr<const EmbeddedStreamVadModel>, ggml_runtime::StageFailure> shared_stream_vad_model();

}  // namespace vestral::vad
