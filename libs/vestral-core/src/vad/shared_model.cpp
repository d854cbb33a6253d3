/*
 * Loads the embedded Stream-VAD model under a host memory admission and shares it within one set
 * of execution services. Inside a scope, the first successful call stores the model in the
 * services' cell, and later calls return that pointer after settling its lease, if it has one.
 * Outside a scope each call loads a model of its own.
 */
#include "vad/shared_model.h"

#include <mutex>
#include <utility>

#include "execution/native_execution_scope.h"
#include "host_memory/host_state_quote.h"
#include "vad/quotes.h"

namespace vestral::vad {

namespace {

using AdmittedModel = host_memory::AdmittedHostState<EmbeddedStreamVadModel>;

std::expected<std::shared_ptr<AdmittedModel>, ggml_runtime::StageFailure> admit_embedded_stream_vad_model(
    const host_memory::HostAdmissionClock& clock) {
    auto quote = quote_embedded_stream_vad_model();
    if (!quote) return std::unexpected(host_memory::stage_failure_from_string(std::move(quote.error()), host_memory::kQuoteStage));
    auto admitted = host_memory::admit_host_state(
        *quote,
        []() -> std::expected<EmbeddedStreamVadModel, host_memory::HostBuildFailure> {
            auto weights = parse_stream_vad_weights();
            if (!weights) return std::unexpected(weights.error().to_string());
            return EmbeddedStreamVadModel{std::move(*weights),
                                          audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS)};
        },
        [](const EmbeddedStreamVadModel& model) -> std::expected<std::pair<uint64_t, uint64_t>, host_memory::HostBuildFailure> {
            // Only the weights are measured, not the filterbank built beside them, and the one
            // count fills both figures of the pair.
            auto bytes = quote_stream_vad_weights(model.weights);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            return std::pair{*bytes, *bytes};
        },
        clock);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    return std::make_shared<AdmittedModel>(std::move(*admitted));
}

// The admission travels with the model: the last reference releases both.
std::shared_ptr<const EmbeddedStreamVadModel> model_of(const std::shared_ptr<AdmittedModel>& holder) {
    // The aliasing constructor yields a pointer to `state` that owns the whole holder.
    return {holder, &holder->state};
}

}  // namespace

std::expected<std::shared_ptr<const EmbeddedStreamVadModel>, ggml_runtime::StageFailure> load_embedded_stream_vad_model_admitted(
    const host_memory::HostAdmissionClock& clock) {
    auto holder = admit_embedded_stream_vad_model(clock);
    if (!holder) return std::unexpected(std::move(holder.error()));
    return model_of(*holder);
}

std::expected<std::shared_ptr<const EmbeddedStreamVadModel>, ggml_runtime::StageFailure> shared_stream_vad_model() {
    auto scope = execution::current_native_execution_scope();
    if (!scope) return load_embedded_stream_vad_model_admitted();
    execution::VadRuntimeCell& cell = *scope->vad_runtime_cell;
    // Held across the load, so the threads of one services instance load the model once.
    std::lock_guard lock(cell.mutex);
    if (!cell.model) {
        auto holder = admit_embedded_stream_vad_model(host_memory::HostAdmissionClock::system());
        if (!holder) return std::unexpected(std::move(holder.error()));
        cell.model = model_of(*holder);
        // The admission's owner names the model in the receipt.
        const auto& owner = (*holder)->admission.owner;
        // This raw pointer stays valid only because `cell.model` keeps the holder, and so the
        // owner, alive. Code that replaces or clears one must do the same to the other. It is null
        // when the admission has no owner, and later calls then skip the settling.
        cell.model_lease = owner ? &owner->registration() : nullptr;
    } else if (cell.model_lease != nullptr) {
        // Reached only by calls that find the model already loaded, each passing its own current
        // job slot.
        execution::settle_memory_lease(*cell.model_lease, execution::current_job_token_slot());
    }
    return cell.model;
}

}  // namespace vestral::vad
