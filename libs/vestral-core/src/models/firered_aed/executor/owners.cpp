/*
 * Builds encoder and decoder owners under a host-memory claim and checks them out of their pools.
 * A checkout supplies two callables: one quotes the memory from config and plan, the other takes
 * that quote and builds the owner. The build runs inside the admission step, measures the finished
 * runtime and returns it with its real figures. The resulting owner holds the admission next to
 * the runtime, so the claim lasts as long as the memory it stands for.
 */
#include "models/firered_aed/executor/owners.h"

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/native_execution_scope.h"
#include "pools/checkout_pinned_actor.h"

namespace vestral::models::firered_aed {

namespace {

using XE = FireRedAedExecutorError;
using XK = FireRedAedExecutorError::Kind;

constexpr const char* kEncoderLabel = "encoder";
constexpr const char* kDecoderLabel = "decoder";

XE ownership(const char* label, std::string message) { return XE{XK::RuntimeOwnership, std::move(message), label}; }

auto stage_form(const char* label) {
    // Joins stage and detail into one message, so a stage "x" with detail "y" reads "x: y" under
    // the lane's label.
    return [label](const host_memory::StageFailure& failure) { return ownership(label, failure.stage + ": " + failure.detail); };
}

auto actor_failure(const char* label) {
    return [label](execution::PinnedRuntimeActorError error) { return ownership(label, error.to_string()); };
}

std::string pack_path(const registry::PackHandle& pack) { return pack.source.path_text(); }

// Admits the quote's claim around `build_measure`. The claim is provisional until reconciled, so
// the build's own nested claims (its loaded weights) join its cohort instead of waiting on it.
template <class BuildMeasure>
auto admitted(const FireRedAedOwnerQuote& quote, const char* label, BuildMeasure build_measure, const host_memory::HostAdmissionClock& clock) {
    // A named local, so that the cohort stays open until the admission below has returned; a
    // temporary would end before the build starts.
    execution::ProvisionalCohortGuard cohort;
    return host_memory::admit_measured_host_state(quote.host_state, build_measure, stage_form(label), clock);
}

// A map for FirstFailure::take: a quote's failure as the ownership error of the lane.
auto quote_failure(const char* label) {
    return [label](std::string message) { return ownership(label, std::move(message)); };
}

// The builds, run on the new owner's actor thread. A runtime's own failure is its encoder or
// decoder error; an admission stage's is the ownership error of the lane.
std::expected<FireRedAedEncoderOwner, XE> build_firered_aed_encoder_owner(FireRedAedOwnerQuote quote, ggml_runtime::GraphBackendKind placement,
                                                                          const host_memory::HostAdmissionClock& clock = host_memory::HostAdmissionClock::system()) {
    using Runtime = std::unique_ptr<FireRedConformerEncoderRuntime>;
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Runtime>, XE> {
        FirstFailure<XE> run;
        auto runtime = run.take([&] { return build_firered_aed_owner_encoder(quote, firered_runner_options_b(placement)); });
        // Dereferences the runtime, which relies on this step being skipped after a failed build.
        const auto bytes = run.take([&] { return firered_aed_encoder_layer_handle_bytes(*runtime); }, quote_failure(kEncoderLabel));
        // The same figure is used for peak and retained, as the encoder's quote does too.
        return std::move(run).result(host_memory::MeasuredHostState<Runtime>{std::move(runtime), bytes, bytes});
    };
    return transform_value(admitted(quote, kEncoderLabel, build_measure, clock), [](auto owner) {
        // Read before the admission is moved into the owner on the next line.
        const std::uint64_t retained = owner.admission.admitted_retained;
        return FireRedAedEncoderOwner{std::move(owner.admission), std::move(owner.state), retained};
    });
}

}  // namespace

std::expected<std::unique_ptr<FireRedConformerEncoderRuntime>, XE> build_firered_aed_owner_encoder(const FireRedAedOwnerQuote& quote,
                                                                                                 const ggml_runtime::GraphRunnerOptions& options) {
    return transform_error(build_firered_conformer_encoder_runtime(quote.pack.source, quote.model->config, options),
                           [](const auto& e) { return XE{XK::Encoder, e.to_string()}; });
}

std::expected<std::unique_ptr<FireRedAedDecoderRuntime>, XE> build_firered_aed_owner_decoder(const FireRedAedOwnerQuote& quote, const FireRedAedDecoderBuild& build,
                                                                                               const ggml_runtime::GraphRunnerOptions& options) {
    // Only the self-attention capacity shapes the runtime built here. The plan's cross capacity
    // counts in the quote and in the pool key.
    auto runtime = transform_error(build_firered_aed_decoder_runtime(quote.pack.source, quote.model->config, build.plan.self.resident, options),
                                   [](const auto& e) { return XE{XK::Decoder, e.to_string()}; });
    return transform_value(std::move(runtime), [&](std::unique_ptr<FireRedAedDecoderRuntime> built) {
        // Just the value 2 turns this on; 0 and 1 both leave the token choice on the host. Any
        // non-zero value keeps the graph.
        built->device_top1 = build.options.device_top1 == 2;
        built->reuse_decode_graph = build.options.reuse_decode_graph != 0;
        return built;
    });
}

std::expected<FireRedAedDecoderOwner, XE> build_firered_aed_decoder_owner(FireRedAedOwnerQuote quote, const FireRedAedDecoderBuild& build,
                                                                          const host_memory::HostAdmissionClock& clock) {
    using Runtime = std::unique_ptr<FireRedAedDecoderRuntime>;
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Runtime>, XE> {
        FirstFailure<XE> run;
        auto runtime = run.take([&] { return build_firered_aed_owner_decoder(quote, build, firered_runner_options_a(build.placement)); });
        const auto retained = run.take([&] { return quote_firered_aed_decoder_layer_handles(*runtime); }, quote_failure(kDecoderLabel));
        // Depends on the build having already set the graph option: with a kept graph the staging
        // figure may be the whole self-cache instead of the logits and rows.
        const auto staging = run.take([&] { return firered_aed_staging_byte_counts(*runtime); }, quote_failure(kDecoderLabel));
        std::uint64_t peak = 0;
        // The measured peak is checked for overflow like the quoted one. If an earlier step has
        // failed, that first error is the one reported.
        if (__builtin_add_overflow(staging, retained, &peak)) run.fail(ownership(kDecoderLabel, "post-build SystemMemory peak overflowed"));
        return std::move(run).result(host_memory::MeasuredHostState<Runtime>{std::move(runtime), peak, retained});
    };
    return transform_value(admitted(quote, kDecoderLabel, build_measure, clock), [&](auto owner) {
        const std::uint64_t retained = owner.admission.admitted_retained;
        // The owner gets its own copy because it can serve later requests, after the model read
        // for this one is gone.
        std::vector<std::string> tokens = quote.model->tokens;
        return FireRedAedDecoderOwner{std::move(owner.admission), std::move(owner.state), std::move(tokens), retained};
    });
}

pools::TwoValuesTwoChoices firered_aed_decoder_key_fields(const FireRedAedDecoderBuild& build) {
    // Requests share a decoder when these four values agree: resident sizes of 448 and 750 with
    // options {0, 1} give {448, 750, 0, 1}. A new build setting that changes the runtime has to be
    // added here, or a pooled owner with the wrong setting could be handed out. Placement is left
    // out, so one pool must hold builds of a single placement.
    return {build.plan.self.resident, build.plan.cross.resident, build.options.device_top1, build.options.reuse_decode_graph};
}

std::expected<FireRedAedOwnerCheckout<FireRedAedEncoderKey, FireRedAedEncoderOwner>, XE> checkout_exclusive_owner_firered_aed_encoder(
    const FireRedAedOwnerPool<FireRedAedEncoderKey, FireRedAedEncoderOwner>& pool, FireRedAedEncoderKey key, const registry::PackHandle& pack,
    std::shared_ptr<const FireRedAedPackModel> model, ggml_runtime::GraphBackendKind placement) {
    auto quote = [&]() -> std::expected<FireRedAedOwnerQuote, XE> {
        auto host = transform_error(quote_firered_aed_encoder_layers(pack_path(pack), model->config.encoder_n_layers),
                                    quote_failure(kEncoderLabel));
        return transform_value(std::move(host), [&](auto quoted) {
            const std::uint64_t retained = quoted.retained_bytes;
            // The quote takes its own pack handle and a share of the model, so the build on the
            // actor thread does not lean on the caller's references. The retained size is read
            // beforehand because the quote is moved in the same expression.
            return FireRedAedOwnerQuote{std::move(quoted), retained, registry::clone_pack_handle(pack), model};
        });
    };
    auto build = [placement](FireRedAedOwnerQuote q) { return build_firered_aed_encoder_owner(std::move(q), placement); };
    return pools::checkout_pinned_actor(pool, std::move(key), std::nullopt, quote, build, actor_failure(kEncoderLabel));
}

std::expected<FireRedAedOwnerCheckout<FireRedAedDecoderKey, FireRedAedDecoderOwner>, XE> checkout_exclusive_owner_firered_aed_decoder(
    const FireRedAedOwnerPool<FireRedAedDecoderKey, FireRedAedDecoderOwner>& pool, FireRedAedDecoderKey key, const registry::PackHandle& pack,
    std::shared_ptr<const FireRedAedPackModel> model, const FireRedAedDecoderBuild& build) {
    auto quote = [&]() -> std::expected<FireRedAedOwnerQuote, XE> {
        // The plan's axes are checked inside this quote, so a bad span surfaces as an ownership
        // error of the decoder lane.
        auto host = transform_error(quote_firered_aed_decoder_handles(pack_path(pack), model->config, build.plan, build.options),
                                    quote_failure(kDecoderLabel));
        return transform_value(std::move(host), [&](auto quoted) {
            const std::uint64_t retained = quoted.retained_bytes;
            return FireRedAedOwnerQuote{std::move(quoted), retained, registry::clone_pack_handle(pack), model};
        });
    };
    // Captures the build settings by value, as the parameter is a reference to the caller's object
    // and the task runs on another thread.
    auto run = [build](FireRedAedOwnerQuote q) { return build_firered_aed_decoder_owner(std::move(q), build); };
    return pools::checkout_pinned_actor(pool, std::move(key), std::nullopt, quote, run, actor_failure(kDecoderLabel));
}

}  // namespace vestral::models::firered_aed
