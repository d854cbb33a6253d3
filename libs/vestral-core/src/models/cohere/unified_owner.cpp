#include "models/cohere/unified_owner.h"

#include <fmt/format.h>

#include "execution/native_execution_scope.h"
#include "ggml_runtime/graph_error.h"

namespace vestral::models::cohere {

namespace {

using XE = CohereExecutorError;
constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
constexpr const char* kUnifiedLane = "unified-runtime";

constexpr std::uint64_t kEncoderLayerHandleBytes = 560;
constexpr std::uint64_t kDecoderLayerHandleBytes = 416;
constexpr std::uint64_t kCrossCacheHandleBytes = 40;
constexpr std::uint64_t kSelfCacheHandleBytes = 24;

constexpr std::string_view kDecoderLayers = "cohere decoder runtime layer handles";
constexpr std::string_view kCrossHandles = "cohere decoder cross-cache handles";
constexpr std::string_view kSelfHandles = "cohere decoder self-KV handles";
constexpr std::string_view kEncoderLayers = "cohere encoder runtime layer handles";

XE ownership(std::string message) { return XE::runtime_ownership(kUnifiedLane, std::move(message)); }

// count × entry bytes, or the template's overflow text with the label.
std::expected<std::uint64_t, std::string> times(std::uint64_t count, std::uint64_t bytes, std::string_view label, std::string_view overflow) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(count, bytes, &out)) return std::unexpected(fmt::format("{} {}", label, overflow));
    return out;
}

std::expected<std::uint64_t, std::string> plus(std::uint64_t a, std::uint64_t b, std::string_view label) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::unexpected(fmt::format("{} retained system-memory byte sum overflowed", label));
    return out;
}

std::expected<std::uint64_t, std::string> encoder_handle_bytes(const CohereEncoderRuntime& encoder) {
    return times(encoder.layers.capacity(), kEncoderLayerHandleBytes, kEncoderLayers, "Vec capacity byte count overflowed");
}

CohereRuntimeLane lane_of(const ggml_runtime::GgmlGraphRunner* runner, const ggml_runtime::LoadedWeightSet* loaded) {
    if (runner == nullptr) return {};
    return {runner->backend_kind, runner->scheduler != nullptr, ggml_runtime::runner_weight_lane(runner, loaded)};
}

std::string lane_text(const CohereRuntimeLane& lane) {
    return fmt::format("({}, {})", ggml_runtime::graph_backend_kind_name(lane.kind), lane.scheduled);
}

}  // namespace

std::expected<std::uint64_t, std::string> quote_cohere_decoder_handles(const CohereHyperparameters& h) {
    const std::uint64_t n = h.decoder_n_layers;
    auto sum = times(n, kDecoderLayerHandleBytes, kDecoderLayers, "quote overflowed");
    for (auto [bytes, label] : {std::pair{kCrossCacheHandleBytes, kCrossHandles}, std::pair{kSelfCacheHandleBytes, kSelfHandles}}) {
        if (!sum) return sum;
        std::uint64_t term = 0;
        if (__builtin_mul_overflow(n, bytes, &term)) return std::unexpected(fmt::format("{} retained system-memory byte sum overflowed", label));
        sum = plus(*sum, term, label);
    }
    return sum;
}

std::expected<std::uint64_t, std::string> cohere_decoder_runtime_handle_bytes(const CohereDecoderRuntime& decoder) {
    constexpr std::string_view capacity = "Vec capacity byte count overflowed";
    auto sum = times(decoder.arena.layers.capacity(), kDecoderLayerHandleBytes, kDecoderLayers, capacity);
    struct List {
        std::uint64_t entries, bytes;
        std::string_view label;
    };
    for (const List& list : {List{decoder.arena.cross.capacity(), kCrossCacheHandleBytes, kCrossHandles},
                             List{decoder.arena.self.capacity(), kSelfCacheHandleBytes, kSelfHandles}}) {
        if (!sum) return sum;
        auto term = times(list.entries, list.bytes, list.label, capacity);
        if (!term) return term;
        sum = plus(*sum, *term, list.label);
    }
    return sum;
}

std::expected<std::uint64_t, std::string> cohere_unified_retained_handle_bytes(const CohereEncoderRuntime& encoder, const CohereDecoderRuntime& decoder) {
    auto e = encoder_handle_bytes(encoder);
    if (!e) return e;
    auto d = cohere_decoder_runtime_handle_bytes(decoder);
    if (!d) return d;
    return plus(*e, *d, "cohere unified decoder runtime");
}

std::expected<std::uint64_t, std::string> cohere_unified_peak_handle_bytes(const CohereEncoderRuntime& encoder, const CohereDecoderRuntime& decoder) {
    auto e = encoder_handle_bytes(encoder);
    if (!e) return e;
    auto d = cohere_decoder_runtime_handle_bytes(decoder);
    if (!d) return d;
    std::uint64_t peak = 0;
    if (__builtin_add_overflow(*e, *d, &peak)) return std::unexpected(std::string("cohere unified retained bytes overflowed"));
    return peak;
}

std::expected<host_memory::HostStateQuote, std::string> quote_cohere_unified_owner(std::string_view content_id, const CohereHyperparameters& h,
                                                                                  const CohereDecoderPlan& plan) {
    std::uint64_t encoder = 0, retained = 0;
    if (__builtin_mul_overflow(h.encoder_n_layers, kEncoderLayerHandleBytes, &encoder)) {
        return std::unexpected(std::string("cohere encoder runtime handle quote overflowed"));
    }
    auto decoder = quote_cohere_decoder_handles(h);
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    if (__builtin_add_overflow(encoder, *decoder, &retained)) return std::unexpected(std::string("cohere unified retained bytes overflowed"));
    // The handle lists are complete from construction on: the peak is what is kept.
    auto made = host_memory::new_host_state_quote(fmt::format("cohere-unified-runtime:{}:self={}:cross={}", content_id, plan.self.resident, plan.cross.resident),
                                                  retained, retained);
    if (!made) return std::unexpected(fmt::format("{}: {}", made.error().stage, made.error().detail));
    return std::move(*made);
}

CohereRuntimeLane cohere_runtime_lane(const CohereEncoderRuntime& e) { return lane_of(e.runner ? &*e.runner : nullptr, e.loaded.get()); }
CohereRuntimeLane cohere_runtime_lane(const CohereDecoderRuntime& d) { return lane_of(d.runner ? &*d.runner : nullptr, d.loaded.get()); }

std::expected<void, XE> check_cohere_unified_runtime(const CohereRuntimeLane& encoder, const CohereRuntimeLane& decoder) {
    auto direct = [](const CohereRuntimeLane& l) { return l.kind == kGpu && !l.scheduled; };
    if (!direct(encoder) || !direct(decoder)) {
        return std::unexpected(
            ownership(fmt::format("unified Cohere runtime lane drift: expected (Gpu, false), encoder={}, decoder={}", lane_text(encoder), lane_text(decoder))));
    }
    if (decoder.binding.loaded_context == nullptr || !ggml_runtime::same_weight_binding(encoder.binding, decoder.binding)) {
        return std::unexpected(ownership("unified Cohere runtime did not coalesce its pack-wide weight binding"));
    }
    return {};
}

std::expected<CohereUnifiedOwner, XE> build_cohere_unified_owner(CohereUnifiedQuote quote, const host_memory::HostAdmissionClock& clock) {
    struct Built {
        std::unique_ptr<CohereEncoderRuntime> encoder;
        std::unique_ptr<CohereDecoderRuntime> decoder;
    };
    const CoherePreparedRuntime& p = *quote.prepared;
    const ggml_runtime::RuntimeSource& source = quote.pack.source;
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Built>, XE> {
        auto encoder = build_cohere_encoder_runtime(*p.encoder, p.hparams, source, true, kGpu);
        if (!encoder) return std::unexpected(XE::encoder(encoder.error().to_string()));
        CohereDecoderBuild build{quote.plan, p.hparams.decoder_d_model, kGpu};
        build.weight_source = &source;
        auto decoder = build_cohere_decoder_runtime(*p.decoder, p.hparams, build);
        if (!decoder) return std::unexpected(XE::decoder(decoder.error().to_string()));
        if (auto ok = check_cohere_unified_runtime(cohere_runtime_lane(**encoder), cohere_runtime_lane(**decoder)); !ok) return std::unexpected(ok.error());
        auto retained = cohere_unified_retained_handle_bytes(**encoder, **decoder);
        if (!retained) return std::unexpected(ownership(std::move(retained.error())));
        auto peak = cohere_unified_peak_handle_bytes(**encoder, **decoder);
        if (!peak) return std::unexpected(ownership(std::move(peak.error())));
        return host_memory::MeasuredHostState<Built>{Built{std::move(*encoder), std::move(*decoder)}, *peak, *retained};
    };
    // Provisional until reconciled, so the builds' nested claims (their loaded weights) join its cohort.
    execution::ProvisionalCohortGuard cohort;
    auto owner = host_memory::admit_measured_host_state(
        quote.host_state, build_measure, [](const host_memory::StageFailure& f) { return ownership(f.stage + ": " + f.detail); }, clock);
    if (!owner) return std::unexpected(std::move(owner.error()));
    const std::uint64_t retained = owner->admission.admitted_retained;
    CohereDecoderOwner decoder{registry::clone_runtime_source(source), quote.prepared, std::move(owner->state.decoder), kGpu};
    CohereEncoderOwner encoder{std::move(quote.prepared), std::move(owner->state.encoder)};
    return CohereUnifiedOwner{std::move(owner->admission), std::move(decoder), std::move(encoder), retained};
}

std::expected<CohereUnifiedCheckout, XE> checkout_cohere_unified_runtime(const CohereUnifiedPool& pool, CohereUnifiedKey key, const registry::PackHandle& pack,
                                                                        std::shared_ptr<const CoherePreparedRuntime> prepared, const CohereDecoderPlan& plan) {
    auto quote = [&]() -> std::expected<CohereUnifiedQuote, XE> {
        auto host = quote_cohere_unified_owner(ggml_runtime::runtime_source_content_id(pack.source), prepared->hparams, plan);
        if (!host) return std::unexpected(ownership(std::move(host.error())));
        const std::uint64_t retained = host->retained_bytes;
        return CohereUnifiedQuote{std::move(*host), retained, registry::clone_pack_handle(pack), prepared, plan};
    };
    auto build = [](CohereUnifiedQuote q) { return build_cohere_unified_owner(std::move(q)); };
    auto actor_failure = [](execution::PinnedRuntimeActorError error) { return ownership(error.to_string()); };
    return pools::checkout_pinned_actor(pool, std::move(key), std::nullopt, quote, build, actor_failure);
}

}  // namespace vestral::models::cohere
