/*
 * Hands out the decoder runtime from a pool, with its host memory quoted from the pack's tensor
 * index before anything is built. The quote step produces a byte count and a self-contained
 * description of the work; the build step takes that description, admits the memory and creates
 * the runtime under that admission. Ownership and accounting failures carry the decoder stage,
 * while a failed runtime build is reported as a decoder error.
 */
#include "models/firered_llm/executor/decoder_owner.h"

#include <fmt/format.h>

#include "execution/native_execution_scope.h"
#include "packs/tensor_reader_open.h"
#include "pools/checkout_pinned_actor.h"

namespace vestral::models::firered_llm {

namespace {

using XE = FireRedLlmExecutorError;
using XK = FireRedLlmExecutorError::Kind;

constexpr const char* kDecoderStage = "decoder";

XE decoder_ownership(std::string message) { return XE{XK::RuntimeOwnership, std::move(message), kDecoderStage}; }

}  // namespace

// Adds the per-layer handle structs to the stored size of the `llm.` tensors, leaving out the
// token embedding table. For example, `llm.` tensors of 100 and 50 bytes beside a 900-byte
// `llm.tok_emb.weight` add 150 to the handles, and tensors under other prefixes add nothing. Both
// the product and the sum are refused on overflow.
std::expected<std::uint64_t, std::string> quote_firered_llm_decoder_weights(const ggml_runtime::GgufTensorIndex& index, const FireRedLlmDecoderConfig& c) {
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(c.n_layers, sizeof(nn::LlmDecoderLayerWeights), &total)) {
        return std::unexpected(std::string("qwen resident decoder layer handles Vec capacity byte count overflowed"));
    }
    for (const auto& t : index.tensors()) {
        if (!t.name.starts_with("llm.") || t.name == "llm.tok_emb.weight") continue;
        if (__builtin_add_overflow(total, t.size_bytes, &total)) {
            return std::unexpected(std::string("firered-llm decoder weights retained system-memory byte sum overflowed"));
        }
    }
    return total;
}

std::expected<FireRedLlmDecoderCheckout, XE> checkout_firered_llm_split_decoder(const FireRedLlmDecoderPool& pool, FireRedLlmDecoderKey key,
                                                                              const registry::PackHandle& pack, const FireRedLlmDecoderConfig& config) {
    auto quote = [&]() -> std::expected<FireRedLlmOwnerQuote, XE> {
        auto reader = ggml_runtime::open_gguf_tensor_reader(pack.source);
        if (!reader) return std::unexpected(decoder_ownership("decoder quote tensor reader failed: " + reader.error().to_string()));
        auto retained = quote_firered_llm_decoder_weights(*reader->index, config);
        if (!retained) return std::unexpected(decoder_ownership(std::move(retained.error())));
        auto host = host_memory::new_host_state_quote(fmt::format("firered-llm-decoder-runtime:{}", pack.source.path_text()), *retained, *retained);
        if (!host) return std::unexpected(decoder_ownership(host.error().stage + ": " + host.error().detail));
        // The quote takes its own pack handle and a copy of the config, so the build step needs no
        // captures and does not depend on this call's references.
        return FireRedLlmOwnerQuote{std::move(*host), *retained, registry::clone_pack_handle(pack), config};
    };
    auto build = [](FireRedLlmOwnerQuote q) -> std::expected<FireRedLlmDecoderOwner, XE> {
        using Runtime = std::unique_ptr<FireRedLlmDecoderRuntime>;
        auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Runtime>, XE> {
            auto runtime = build_firered_llm_decoder_runtime(q.pack.source, q.config);
            if (!runtime) return std::unexpected(XE{XK::Decoder, runtime.error().to_string()});
            // Reports the quoted bytes as the measured ones; the built runtime is not measured
            // again.
            return host_memory::MeasuredHostState<Runtime>{std::move(*runtime), q.retained_bytes, q.retained_bytes};
        };
        // Provisional until reconciled, so the build's nested claims (its loaded weights) join its cohort.
        execution::ProvisionalCohortGuard cohort;
        auto owner = host_memory::admit_measured_host_state(
            q.host_state, build_measure, [](const host_memory::StageFailure& f) { return decoder_ownership(f.stage + ": " + f.detail); },
            host_memory::HostAdmissionClock::system());
        if (!owner) return std::unexpected(std::move(owner.error()));
        // Read before the next line moves the admission into the owner.
        const std::uint64_t retained = owner->admission.admitted_retained;
        return FireRedLlmDecoderOwner{std::move(owner->admission), std::move(owner->state), retained};
    };
    // The pool's own errors are mapped to the same ownership kind as the quote's, so callers see
    // one form for both.
    return pools::checkout_pinned_actor(pool, std::move(key), std::nullopt, quote, build,
                                        [](execution::PinnedRuntimeActorError error) { return decoder_ownership(error.to_string()); });
}

}  // namespace vestral::models::firered_llm
