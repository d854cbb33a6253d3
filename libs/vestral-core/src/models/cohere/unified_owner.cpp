/*
 * Builds the encoder and decoder runtimes together as one owner and accounts for the host memory
 * of their handle lists. A checkout first quotes that memory from the layer counts, then the build
 * creates both runtimes, checks that they share a device lane and a weight binding, and measures
 * the lists that really exist. The quote and the measurement use the same per-entry widths, so the
 * two figures can be compared. Errors from the stages, the quote and the admission all end up in
 * one executor error type.
 */
#include "models/cohere/unified_owner.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/graph_error.h"

namespace vestral::models::cohere {

namespace {

using XE = CohereExecutorError;
constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
constexpr const char* kUnifiedLane = "unified-runtime";

// Fixed accounting widths per list entry, used for the quote before the build and for the
// measurement after it. A change to one therefore moves both figures together.
constexpr std::uint64_t kEncoderLayerHandleBytes = 560;
constexpr std::uint64_t kDecoderLayerHandleBytes = 416;
constexpr std::uint64_t kCrossCacheHandleBytes = 40;
constexpr std::uint64_t kSelfCacheHandleBytes = 24;

constexpr std::string_view kDecoderLayers = "cohere decoder runtime layer handles";
constexpr std::string_view kCrossHandles = "cohere decoder cross-cache handles";
constexpr std::string_view kSelfHandles = "cohere decoder self-KV handles";
constexpr std::string_view kEncoderLayers = "cohere encoder runtime layer handles";

XE ownership(std::string message) { return XE::runtime_ownership(kUnifiedLane, std::move(message)); }

std::expected<std::uint64_t, std::string> encoder_handle_bytes(const CohereEncoderRuntime& encoder) {
    RetainedByteTally sum;
    // Measures the capacity of the list, so a vector that has grown beyond its layer count
    // measures more than the quote, which multiplies the layer count itself.
    sum.add_capacity(kEncoderLayers, encoder.layers.capacity(), kEncoderLayerHandleBytes);
    return sum.total();
}

std::expected<std::uint64_t, std::string> cohere_decoder_runtime_handle_bytes(const CohereDecoderRuntime& decoder) {
    RetainedByteTally sum;
    sum.add_capacity(kDecoderLayers, decoder.arena.layers.capacity(), kDecoderLayerHandleBytes);
    sum.add_capacity(kCrossHandles, decoder.arena.cross.capacity(), kCrossCacheHandleBytes);
    sum.add_capacity(kSelfHandles, decoder.arena.self.capacity(), kSelfCacheHandleBytes);
    return sum.total();
}

CohereRuntimeLane lane_of(const ggml_runtime::GgmlGraphRunner* runner, const ggml_runtime::LoadedWeightSet* loaded) {
    // Without a runner the lane keeps its defaults, Cpu and an empty binding, which
    // check_cohere_unified_runtime refuses.
    if (runner == nullptr) return {};
    return {runner->backend_kind, runner->scheduler != nullptr, ggml_runtime::runner_weight_lane(runner, loaded)};
}

// The runner is dereferenced only when it is set; otherwise lane_of gets a null pointer and takes
// its early return.
CohereRuntimeLane cohere_runtime_lane(const CohereEncoderRuntime& e) { return lane_of(e.runner ? &*e.runner : nullptr, e.loaded.get()); }
CohereRuntimeLane cohere_runtime_lane(const CohereDecoderRuntime& d) { return lane_of(d.runner ? &*d.runner : nullptr, d.loaded.get()); }

std::string lane_text(const CohereRuntimeLane& lane) {
    return fmt::format("({}, {})", ggml_runtime::graph_backend_kind_name(lane.kind), lane.scheduled);
}

}  // namespace

// Predicts what cohere_decoder_runtime_handle_bytes measures later, with one layer, one
// cross-cache and one self-cache handle per decoder layer. For 8 layers that is 8 * 416 + 8 * 40 +
// 8 * 24 = 3840 bytes.
std::expected<std::uint64_t, std::string> quote_cohere_decoder_handles(const CohereHyperparameters& h) {
    const std::uint64_t n = h.decoder_n_layers;
    RetainedByteTally sum;
    std::uint64_t layers = 0;
    // The multiplication is checked here because add_bytes receives only the finished product and
    // could not tell that it had wrapped.
    if (__builtin_mul_overflow(n, kDecoderLayerHandleBytes, &layers)) sum.fail(fmt::format("{} quote overflowed", kDecoderLayers));
    sum.add_bytes(kDecoderLayers, layers);
    for (auto [bytes, label] : {std::pair{kCrossCacheHandleBytes, kCrossHandles}, std::pair{kSelfCacheHandleBytes, kSelfHandles}}) {
        std::uint64_t term = 0;
        if (__builtin_mul_overflow(n, bytes, &term)) sum.fail(fmt::format("{} retained system-memory byte sum overflowed", label));
        sum.add_bytes(label, term);
    }
    return sum.total();
}

std::expected<std::uint64_t, std::string> cohere_unified_retained_handle_bytes(const CohereEncoderRuntime& encoder, const CohereDecoderRuntime& decoder) {
    auto e = encoder_handle_bytes(encoder);
    if (!e) return e;
    auto d = cohere_decoder_runtime_handle_bytes(decoder);
    if (!d) return d;
    // The tally starts from the encoder's bytes, so the decoder's sum is the only term left to
    // add.
    RetainedByteTally sum(*e);
    sum.add_bytes("cohere unified decoder runtime", *d);
    return sum.total();
}

// Adds the same two measurements as the retained figure, so both agree when they succeed. It stays
// separate because the admission takes a peak and a retained value.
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
    FirstFailure<std::string> run;
    // On overflow encoder holds a wrapped number, but the recorded failure keeps the and_then step
    // below from using it. With 48 layers the term is 48 * 560 = 26880 bytes.
    run.require(!__builtin_mul_overflow(h.encoder_n_layers, kEncoderLayerHandleBytes, &encoder), "cohere encoder runtime handle quote overflowed");
    const std::uint64_t decoder = run.take([&] { return quote_cohere_decoder_handles(h); });
    run.require(!__builtin_add_overflow(encoder, decoder, &retained), "cohere unified retained bytes overflowed");
    // The handle lists are complete from construction on: the peak is what is kept.
    return and_then(std::move(run).result(), [&] {
        // The quote's name carries the content id and both resident spans, so plans with different
        // spans for the same pack get different names. The retained figure is passed twice, as
        // peak and as kept bytes.
        return transform_error(host_memory::new_host_state_quote(
                                   fmt::format("cohere-unified-runtime:{}:self={}:cross={}", content_id, plan.self.resident, plan.cross.resident), retained, retained),
                               [](const host_memory::StageFailure& f) { return fmt::format("{}: {}", f.stage, f.detail); });
    });
}

std::expected<void, XE> check_cohere_unified_runtime(const CohereRuntimeLane& encoder, const CohereRuntimeLane& decoder) {
    // Direct means that the runner is on the GPU and has no scheduler; both runtimes must meet
    // this.
    auto direct = [](const CohereRuntimeLane& l) { return l.kind == kGpu && !l.scheduled; };
    FirstFailure<XE> check;
    check.refuse_if(!direct(encoder) || !direct(decoder), [&] {
        return ownership(fmt::format("unified Cohere runtime lane drift: expected (Gpu, false), encoder={}, decoder={}", lane_text(encoder), lane_text(decoder)));
    });
    // The null test comes before the comparison because two runtimes without any loaded context
    // could otherwise look like a matching pair.
    check.refuse_if(decoder.binding.loaded_context == nullptr || !ggml_runtime::same_weight_binding(encoder.binding, decoder.binding),
                    [] { return ownership("unified Cohere runtime did not coalesce its pack-wide weight binding"); });
    return std::move(check).result();
}

// Takes the quote by value and keeps it for the whole call: the references below and the measuring
// lambda all point into it. The encoder is built first, then the decoder, and the pair is checked
// and measured before it is handed to the admission.
std::expected<CohereUnifiedOwner, XE> build_cohere_unified_owner(CohereUnifiedQuote quote, const host_memory::HostAdmissionClock& clock) {
    struct Built {
        std::unique_ptr<CohereEncoderRuntime> encoder;
        std::unique_ptr<CohereDecoderRuntime> decoder;
    };
    const CoherePreparedRuntime& p = *quote.prepared;
    const ggml_runtime::RuntimeSource& source = quote.pack.source;
    auto build_measure = [&]() -> std::expected<host_memory::MeasuredHostState<Built>, XE> {
        FirstFailure<XE> run;
        auto encoder = run.take([&] { return build_cohere_encoder_runtime(*p.encoder, p.hparams, source, quote.runners.encoder); },
                                [](const auto& e) { return XE::encoder(e.to_string()); });
        CohereDecoderBuild build{quote.plan, p.hparams.decoder_d_model, quote.runners.decoder};
        // The decoder reads from the same pack source as the encoder, which the shared weight
        // binding checked below depends on. The pointer refers into quote and must not be used
        // after this function.
        build.weight_source = &source;
        auto decoder = run.take([&] { return build_cohere_decoder_runtime(*p.decoder, p.hparams, build); },
                                [](const auto& e) { return XE::decoder(e.to_string()); });
        // Both pointers are dereferenced inside the lambda, which is not run once an earlier step
        // has failed. Moving the dereference out of take would touch a null runtime after a failed
        // build.
        run.take([&] { return check_cohere_unified_runtime(cohere_runtime_lane(*encoder), cohere_runtime_lane(*decoder)); });
        const std::uint64_t retained = run.take([&] { return cohere_unified_retained_handle_bytes(*encoder, *decoder); }, ownership);
        const std::uint64_t peak = run.take([&] { return cohere_unified_peak_handle_bytes(*encoder, *decoder); }, ownership);
        // The runtimes are moved out only here, after the last measurement that needs them.
        return std::move(run).result([&] { return host_memory::MeasuredHostState<Built>{Built{std::move(encoder), std::move(decoder)}, peak, retained}; });
    };
    // Provisional until reconciled, so the builds' nested claims (their loaded weights) join its cohort.
    execution::ProvisionalCohortGuard cohort;
    auto owner = host_memory::admit_measured_host_state(
        quote.host_state, build_measure, [](const host_memory::StageFailure& f) { return ownership(f.stage + ": " + f.detail); }, clock);
    // Runs only when the admission succeeded; a failure passes through unchanged and no owner is
    // made.
    return transform_value(std::move(owner), [&](auto admitted) {
        // Read before admitted.admission is moved into the owner. The owner reports the admitted
        // amount, not a fresh measurement.
        const std::uint64_t retained = admitted.admission.admitted_retained;
        // The decoder's owner copies quote.prepared and the encoder's owner then moves it, so
        // these two lines cannot be swapped: the decoder would receive an empty pointer.
        CohereDecoderOwner decoder{registry::clone_runtime_source(source), quote.prepared, std::move(admitted.state.decoder), quote.runners.decoder};
        CohereEncoderOwner encoder{std::move(quote.prepared), std::move(admitted.state.encoder)};
        return CohereUnifiedOwner{std::move(admitted.admission), std::move(decoder), std::move(encoder), retained};
    });
}

// Supplies the pool with a way to quote an owner, a way to build one and a way to translate actor
// errors. The quote lambda captures the arguments by reference, so it is valid only during this
// call.
std::expected<CohereUnifiedCheckout, XE> checkout_cohere_unified_runtime(const CohereUnifiedPool& pool, pools::RuntimeOwnerKeyD key, const registry::PackHandle& pack,
                                                                        std::shared_ptr<const CoherePreparedRuntime> prepared, const CohereDecoderPlan& plan,
                                                                        const CohereStageRunners& runners) {
    auto quote = [&]() -> std::expected<CohereUnifiedQuote, XE> {
        auto host = quote_cohere_unified_owner(ggml_runtime::runtime_source_content_id(pack.source), prepared->hparams, plan);
        return transform_value(transform_error(std::move(host), ownership), [&](host_memory::HostStateQuote quoted) {
            // Taken out first because quoted is moved into the result on the next line.
            const std::uint64_t retained = quoted.retained_bytes;
            // The pack handle is cloned and prepared and plan are copied, so the quote owns what
            // the build needs and does not depend on the caller's references.
            return CohereUnifiedQuote{std::move(quoted), retained, registry::clone_pack_handle(pack), prepared, plan, runners};
        });
    };
    // No clock is passed, so the build uses the system admission clock.
    auto build = [](CohereUnifiedQuote q) { return build_cohere_unified_owner(std::move(q)); };
    auto actor_failure = [](execution::PinnedRuntimeActorError error) { return ownership(error.to_string()); };
    // The runner options of both stages become part of the key, so an owner built with other
    // options is not taken for a match.
    return pools::checkout_pinned_actor(pool, pools::with_stage_runners(std::move(key), runners.encoder, runners.decoder), std::nullopt, quote, build,
                                        actor_failure);
}

}  // namespace vestral::models::cohere
