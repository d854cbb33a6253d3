/*
 * Quotes, builds, checks and hands out an owner that keeps a pack's encoder, adapter and decoder
 * together on the GPU. The checkout gives the pool a key, a way to price a new owner and a way to
 * build one. The build makes the three runtimes inside a single host-memory admission and accepts
 * them only if they share one weight binding. Runner options are fixed by the caller beforehand
 * and travel in both the key and the quote, so the owner found or built matches the lane that was
 * checked.
 */
#include "models/firered_llm/executor/unified_owner.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/native_execution_scope.h"
#include "models/firered_aed/executor/owner_quotes.h"
#include "models/firered_aed/runtime/runner_options.h"
#include "packs/tensor_reader_open.h"
#include "pools/checkout_pinned_actor.h"

namespace vestral::models::firered_llm {

namespace {

using XE = FireRedLlmExecutorError;
using XK = FireRedLlmExecutorError::Kind;
using Gpu = std::integral_constant<ggml_runtime::GraphBackendKind, ggml_runtime::GraphBackendKind::Gpu>;

constexpr const char* kUnifiedLabel = "unified-runtime";

// Also passed by name as the error mapper for quoting steps that fail with a plain string.
XE ownership(std::string message) { return XE{XK::RuntimeOwnership, std::move(message), kUnifiedLabel}; }

// The encoder and adapter may have no runner, which is passed on as null; the decoder holds its
// runner by value. The results fill the struct in member order: encoder, adapter, decoder.
FireRedLlmUnifiedLanes firered_llm_unified_lanes(const firered_aed::FireRedConformerEncoderRuntime& encoder, const FireRedLlmAdapterRuntime& adapter,
                                                 const FireRedLlmDecoderRuntime& decoder) {
    using ggml_runtime::runner_weight_lane;
    return {runner_weight_lane(encoder.runner ? &*encoder.runner : nullptr, encoder.loaded.get()),
            runner_weight_lane(adapter.runner ? &*adapter.runner : nullptr, adapter.loaded.get()),
            runner_weight_lane(&decoder.decoder.runner, decoder.decoder.loaded.get())};
}

}  // namespace

FireRedLlmStageRunners firered_llm_stage_runners(ggml_runtime::GraphBackendKind placement) {
    return {firered_aed::firered_runner_options_b(placement), firered_llm_adapter_runner_options(placement)};
}

std::expected<void, XE> check_firered_llm_unified_runtime(const FireRedLlmUnifiedLanes& lanes) {
    using ggml_runtime::same_weight_binding;
    // The order decides which error is reported when several rules are broken. Both comparisons
    // are made against the encoder, so passing them ties all three components to one binding
    // without comparing adapter and decoder directly.
    return FirstFailure<XE>()
        .refuse_if(!lanes.encoder.direct_gpu || !lanes.adapter.direct_gpu || !lanes.decoder.direct_gpu,
                   [&] { return XE{XK::RuntimeMetadata, "unified FireRed-LLM runtime requires direct GPU encoder, adapter, and decoder lanes"}; })
        .refuse_if(lanes.decoder.loaded_context == nullptr, [&] { return XE{XK::RuntimeMetadata, "unified FireRed-LLM decoder did not retain a loaded weight binding"}; })
        .refuse_if(!same_weight_binding(lanes.encoder, lanes.adapter),
                   [&] { return XE{XK::UnifiedWeightBindingCoalescing, "encoder and adapter resolved different pack-wide weight bindings"}; })
        .refuse_if(!same_weight_binding(lanes.encoder, lanes.decoder),
                   [&] { return XE{XK::UnifiedWeightBindingCoalescing, "encoder and decoder resolved different pack-wide weight bindings"}; })
        .status();
}

std::expected<host_memory::HostStateQuote, std::string> quote_firered_llm_unified_runtime(std::string_view path, std::uint64_t encoder_layers,
                                                                                         std::uint64_t decoder_bytes) {
    FirstFailure<std::string> quoting;
    auto encoder = quoting.value([&] { return firered_aed::quote_firered_aed_encoder_layers(path, encoder_layers); });
    // Leaves early because the overflow conditions below dereference `encoder` as ordinary
    // arguments, evaluated before refuse_if could skip anything.
    if (!quoting) return std::move(quoting).failure();
    // The decoder's construction peak is what it keeps: its tensors are placed once.
    std::uint64_t retained = 0, peak = 0;
    // The builtin stores the sum and returns true if it wrapped. 300 decoder bytes and 50 for the
    // encoder layers give 350 retained.
    quoting.refuse_if(__builtin_add_overflow(decoder_bytes, encoder->retained_bytes, &retained), [&] { return "firered-llm unified retained bytes overflowed"; });
    // The same two terms as above, so peak equals retained, 350 in that example. That satisfies
    // the build's rule that retained must not exceed peak.
    quoting.refuse_if(__builtin_add_overflow(decoder_bytes, encoder->retained_bytes, &peak), [&] { return "firered-llm unified construction peak overflowed"; });
    auto made = quoting.value([&] { return host_memory::new_host_state_quote(fmt::format("firered-llm-unified-runtime:{}", path), peak, retained); },
                              [](const auto& e) { return e.detail; });
    return std::move(quoting).result([&] { return std::move(*made); });
}

std::expected<FireRedLlmUnifiedOwner, XE> build_firered_llm_unified_owner(FireRedLlmUnifiedQuote quote, const host_memory::HostAdmissionClock& clock) {
    // Holds the three runtimes while the admission is still being settled; the owner also needs
    // the finished admission, so it can't be put together until afterwards.
    struct Built {
        std::unique_ptr<firered_aed::FireRedConformerEncoderRuntime> encoder;
        std::unique_ptr<FireRedLlmAdapterRuntime> adapter;
        std::unique_ptr<FireRedLlmDecoderRuntime> decoder;
    };
    // Checked before anything is admitted or built. Equal figures pass.
    if (quote.host_state.retained_bytes > quote.host_state.peak_bytes) return std::unexpected(ownership("unified SystemMemory quote retained bytes exceed peak"));
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Built>, XE> {
        const auto& source = quote.pack.source;
        FirstFailure<XE> build;
        // The builds run in order and each tags its failure with its own kind; after a failure the
        // later ones are skipped. The encoder and adapter use the options carried in the quote,
        // not ones read on this thread.
        auto encoder = build.value([&] { return firered_aed::build_firered_conformer_encoder_runtime(source, quote.encoder, quote.runners.encoder); }, failed_as<XE>(XK::Encoder));
        auto adapter = build.value([&] { return build_firered_llm_adapter_runtime(source, quote.runners.adapter); }, failed_as<XE>(XK::Adapter));
        // Takes the plain GPU backend kind because the stage runners carry no options for the
        // decoder.
        auto decoder = build.value([&] { return build_firered_llm_decoder_runtime(source, quote.decoder, Gpu::value); }, failed_as<XE>(XK::Decoder));
        // The bindings can be compared only once all three runtimes exist. If they differ, the
        // build fails and the runtimes made so far are dropped.
        build.take([&] { return check_firered_llm_unified_runtime(firered_llm_unified_lanes(**encoder, **adapter, **decoder)); });
        return std::move(build).result([&] {
            // Reports the quote's own figures as the measured ones.
            return host_memory::MeasuredHostState<Built>{Built{std::move(*encoder), std::move(*adapter), std::move(*decoder)}, quote.host_state.peak_bytes,
                                                         quote.host_state.retained_bytes};
        });
    };
    // Provisional until reconciled, so the builds' nested claims (their loaded weights) join its cohort.
    execution::ProvisionalCohortGuard cohort;
    auto owner = host_memory::admit_measured_host_state(
        quote.host_state, build_measure, [](const host_memory::StageFailure& f) { return ownership(f.stage + ": " + f.detail); }, clock);
    return transform_value(std::move(owner), [](auto admitted) {
        // Copied out first because the admission is moved into the owner ahead of the field that
        // stores this number.
        const std::uint64_t retained = admitted.admission.admitted_retained;
        return FireRedLlmUnifiedOwner{std::move(admitted.admission), std::move(admitted.state.encoder), std::move(admitted.state.adapter),
                                      std::move(admitted.state.decoder), retained};
    });
}

std::expected<FireRedLlmUnifiedCheckout, XE> checkout_firered_llm_unified_runtime(const FireRedLlmUnifiedPool& pool, pools::RuntimeOwnerKeyA key,
                                                                                const registry::PackHandle& pack, const firered_aed::FireRedConfig& encoder,
                                                                                const FireRedLlmDecoderConfig& decoder, const FireRedLlmStageRunners& runners) {
    // A callable, so the pack is opened and priced when the pool asks for a quote and not on
    // entry.
    auto quote = [&]() -> std::expected<FireRedLlmUnifiedQuote, XE> {
        FirstFailure<XE> quoting;
        auto reader = quoting.value([&] { return ggml_runtime::open_gguf_tensor_reader(pack.source); },
                                    [](const auto& e) { return ownership("unified decoder quote tensor reader failed: " + e.to_string()); });
        // Priced first because the unified quote adds the encoder's layer handles to this figure.
        auto decoder_bytes = quoting.value([&] { return quote_firered_llm_decoder_weights(*reader->index, decoder); }, ownership);
        auto host = quoting.value([&] { return quote_firered_llm_unified_runtime(pack.source.path_text(), encoder.encoder_n_layers, *decoder_bytes); },
                                  ownership);
        return std::move(quoting).result([&] {
            // Read before `host` is moved into the quote on the next line.
            const std::uint64_t retained = host->retained_bytes;
            // The quote gets its own clone of the pack handle and copies of the configs, since the
            // build that consumes it runs on the owner's actor thread and not in this call's
            // frame.
            return FireRedLlmUnifiedQuote{std::move(*host), retained, registry::clone_pack_handle(pack), encoder, decoder, runners};
        });
    };
    // Captures nothing and takes the quote by value, so the build depends on no local of this
    // function; the clock is the default system one.
    auto build = [](FireRedLlmUnifiedQuote q) { return build_firered_llm_unified_owner(std::move(q)); };
    // The owner's actor never came up: the decoder error around the lane's ownership text.
    auto actor_failure = [](execution::PinnedRuntimeActorError error) {
        return XE{XK::Decoder, fmt::format("{} runtime ownership failed: {}", kUnifiedLabel, error.to_string())};
    };
    // The encoder and adapter options become part of the key, so an idle owner built with
    // different options does not match this request.
    return pools::checkout_pinned_actor(pool, pools::with_stage_runners(std::move(key), runners.encoder, runners.adapter), std::nullopt, quote, build,
                                        actor_failure);
}

}  // namespace vestral::models::firered_llm
