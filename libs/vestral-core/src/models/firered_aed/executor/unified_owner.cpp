/*
 * Quotes, builds and checks out an owner that keeps a FireRed encoder and decoder together. The
 * checkout passes a quote step and a build step to the pool helper; the build then creates the
 * encoder, creates the decoder, checks that they share a backend and weight context, and measures
 * them under host-memory admission. Failures inside the steps become executor errors, and the
 * first one decides the result.
 */
#include "models/firered_aed/executor/unified_owner.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/native_execution_scope.h"
#include "pools/checkout_pinned_actor.h"

namespace vestral::models::firered_aed {

namespace {

using XE = FireRedAedExecutorError;
using XK = FireRedAedExecutorError::Kind;

constexpr const char* kUnifiedLabel = "unified-runtime";

XE ownership(std::string message) { return XE{XK::RuntimeOwnership, std::move(message), kUnifiedLabel}; }

// A runner not yet created counts as a failure, so the caller may dereference both runners once
// this has passed.
bool direct_gpu(const std::optional<ggml_runtime::GgmlGraphRunner>& runner) {
    return runner && runner->backend_kind == ggml_runtime::GraphBackendKind::Gpu && runner->scheduler == nullptr;
}

// The address serves only as an identity to compare. Two missing backends would both give null and
// look equal, which is why the caller also tests for null.
const void* backend_of(const ggml_runtime::GgmlGraphRunner& runner) { return runner.backend ? static_cast<const void*>(runner.backend->get()) : nullptr; }

// Both runners on the device unscheduled, then one backend and one loaded-weight context for both.
std::expected<void, std::string> check_firered_aed_unified_runtime(const FireRedConformerEncoderRuntime& encoder, const FireRedAedDecoderRuntime& decoder) {
    if (!direct_gpu(encoder.runner) || !direct_gpu(decoder.runner)) {
        return std::unexpected(std::string("unified FireRed-AED runtime requires direct GPU encoder and decoder lanes"));
    }
    const bool one_backend = backend_of(*encoder.runner) != nullptr && backend_of(*encoder.runner) == backend_of(*decoder.runner);
    // Equal context addresses show that both halves use the same loaded weights and not two
    // copies.
    const bool one_context = encoder.loaded && decoder.loaded && encoder.loaded->context().context() == decoder.loaded->context().context();
    if (!one_backend || !one_context) return std::unexpected(std::string("unified FireRed-AED runtime did not coalesce its pack-wide weight binding"));
    return {};
}

}  // namespace

// The encoder is built first and stays in memory while the decoder is built, hence the peak. With
// 100 bytes retained by the encoder, and 300 retained and 450 peak for the decoder, the quote is
// 400 retained and 550 peak.
std::expected<host_memory::HostStateQuote, std::string> quote_firered_aed_unified_runtime(std::string_view path, const FireRedConfig& config,
                                                                                         const FireRedAedKvPlan& plan, FireRedAedDecodeOptions options) {
    FirstFailure<std::string> run;
    const auto encoder = run.take([&] { return quote_firered_aed_encoder_layers(path, config.encoder_n_layers); });
    const auto decoder = run.take([&] { return quote_firered_aed_decoder_handles(path, config, plan, options); });
    std::uint64_t retained = 0, peak = 0;
    // The builtin returns true when the sum does not fit 64 bits, so a wrapped, far too small
    // figure becomes a failure and not a quote.
    if (__builtin_add_overflow(encoder.retained_bytes, decoder.retained_bytes, &retained)) run.fail("firered-aed unified retained bytes overflowed");
    if (__builtin_add_overflow(encoder.retained_bytes, decoder.peak_bytes, &peak)) run.fail("firered-aed unified construction peak overflowed");
    auto made = run.take([&] {
        // The label carries the path and both resident capacities, which tells plans of one pack
        // apart.
        return host_memory::new_host_state_quote(fmt::format("firered-aed-unified-runtime:{}:self={}:cross={}", path, plan.self.resident, plan.cross.resident),
                                                 peak, retained);
    }, [](const host_memory::StageFailure& e) { return e.detail; });
    return std::move(run).result(std::move(made));
}

std::expected<FireRedAedUnifiedOwner, XE> build_firered_aed_unified_owner(FireRedAedOwnerQuote quote, const FireRedAedDecoderBuild& build,
                                                                          const FireRedAedStageRunners& runners, const host_memory::HostAdmissionClock& clock) {
    // Members are destroyed in reverse order, so the decoder goes before the encoder.
    struct Built {
        std::unique_ptr<FireRedConformerEncoderRuntime> encoder;
        std::unique_ptr<FireRedAedDecoderRuntime> decoder;
    };
    // Builds both runtimes, then replaces the estimate with figures taken from the real objects.
    // Handles of 100 and 300 bytes with 50 of staging give 400 retained and 450 peak.
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Built>, XE> {
        FirstFailure<XE> run;
        auto owned = [](std::string message) { return ownership(std::move(message)); };
        auto encoder = run.take([&] { return build_firered_aed_owner_encoder(quote, runners.encoder); });
        auto decoder = run.take([&] { return build_firered_aed_owner_decoder(quote, build, runners.decoder); });
        // This step and the measurements below dereference the runtimes, so they depend on take
        // skipping its step once an earlier one has failed.
        run.take([&] { return check_firered_aed_unified_runtime(*encoder, *decoder); }, [](std::string e) { return XE{XK::MetadataContract, std::move(e)}; });
        const auto encoder_bytes = run.take([&] { return firered_aed_encoder_layer_handle_bytes(*encoder); }, owned);
        const auto decoder_bytes = run.take([&] { return quote_firered_aed_decoder_layer_handles(*decoder); }, owned);
        const auto staging = run.take([&] { return firered_aed_staging_byte_counts(*decoder); }, owned);
        std::uint64_t retained = 0, peak = 0;
        if (__builtin_add_overflow(encoder_bytes, decoder_bytes, &retained)) run.fail(ownership("firered-aed unified decoder retained quote overflowed"));
        if (__builtin_add_overflow(retained, staging, &peak)) run.fail(ownership("post-build SystemMemory peak overflowed"));
        return std::move(run).result(host_memory::MeasuredHostState<Built>{Built{std::move(encoder), std::move(decoder)}, peak, retained});
    };
    // The build's own nested claims (its loaded weights) join the provisional claim's cohort.
    execution::ProvisionalCohortGuard cohort;
    auto stage_form = [](const host_memory::StageFailure& failure) { return ownership(failure.stage + ": " + failure.detail); };
    // The cohort guard has to be in scope across this call, because the weights are loaded by the
    // build step passed to it.
    auto owner = host_memory::admit_measured_host_state(quote.host_state, build_measure, stage_form, clock);
    return transform_value(std::move(owner), [&](auto admitted) {
        // Read before the admission is moved into the owner; the owner thus reports the admitted
        // figure.
        const std::uint64_t retained = admitted.admission.admitted_retained;
        // Copied, because the model is shared and const.
        std::vector<std::string> tokens = quote.model->tokens;
        return FireRedAedUnifiedOwner{std::move(admitted.admission), std::move(admitted.state.encoder), std::move(admitted.state.decoder), std::move(tokens),
                                      retained};
    });
}

std::expected<FireRedAedOwnerCheckout<FireRedAedUnifiedKey, FireRedAedUnifiedOwner>, XE> checkout_exclusive_owner_firered_aed_unified(
    const FireRedAedOwnerPool<FireRedAedUnifiedKey, FireRedAedUnifiedOwner>& pool, pools::RuntimeOwnerKeyE key, const registry::PackHandle& pack,
    std::shared_ptr<const FireRedAedPackModel> model, const FireRedAedDecoderBuild& build, const FireRedAedStageRunners& runners) {
    // Captures by reference, so it may run only while this checkout call is still active.
    auto quote = [&]() -> std::expected<FireRedAedOwnerQuote, XE> {
        auto host = transform_error(quote_firered_aed_unified_runtime(pack.source.path_text(), model->config, build.plan, build.options),
                                    [](std::string e) { return ownership(std::move(e)); });
        return transform_value(std::move(host), [&](host_memory::HostStateQuote quoted) {
            // Taken before quoted is moved from in the next statement.
            const std::uint64_t retained = quoted.retained_bytes;
            return FireRedAedOwnerQuote{std::move(quoted), retained, registry::clone_pack_handle(pack), model};
        });
    };
    // Holds its own copies of build and runners, since it runs on the actor's thread and should
    // not lean on the caller's references.
    auto run = [build, runners](FireRedAedOwnerQuote q) { return build_firered_aed_unified_owner(std::move(q), build, runners); };
    auto actor_failure = [](execution::PinnedRuntimeActorError error) { return ownership(error.to_string()); };
    // The same runner options go into the key and the build, so an owner is filed under the
    // options it was built with.
    return pools::checkout_pinned_actor(pool, pools::with_stage_runners(std::move(key), runners.encoder, runners.decoder), std::nullopt, quote, run,
                                        actor_failure);
}

}  // namespace vestral::models::firered_aed
