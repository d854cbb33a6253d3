/*
 * Builds a decoder runtime and decides whether a later plan can go on using it. Building checks
 * the plan and the weights, then opens the runner, creates the arena storage on it and fills the
 * arena, with one collector gathering the failure of any step. A later plan is compared with the
 * one the runtime holds and, if accepted, replaces it in place. Both paths apply the same span and
 * context limit checks.
 */
#include "models/cohere/decoder_runtime.h"

#include <fmt/format.h>

#include <limits>

#include "common/first_failure.h"
#include "execution/weight_placement.h"

namespace vestral::models::cohere {

using namespace ggml_runtime;
using DE = CohereDecoderGraphError;
using PlanError = execution::EncoderDecoderPlanError;
using execution::KvStateKind;

namespace {

DE plan_failure(PlanError e) { return DE::input_invalid(e.to_string()); }

// The self axis is checked first, so its error is the one reported when both axes are bad.
std::expected<void, DE> check_plan(const CohereDecoderPlan& plan) {
    auto bad = execution::check_kv_axis_span(plan.self, KvStateKind::SelfAttentionKv);
    if (!bad) bad = execution::check_kv_axis_span(plan.cross, KvStateKind::CrossAttentionKv);
    if (bad) return std::unexpected(plan_failure(*bad));
    return {};
}

// A hard cap equal to the decoder's context passes: with a context of 1024, 1024 is accepted and
// 1025 refused.
std::expected<void, DE> check_ceiling(const CohereDecoderPlan& plan, const CohereHyperparameters& h) {
    if (h.decoder_max_ctx < plan.self.hard_cap) {
        const auto& s = plan.self;
        return std::unexpected(plan_failure({PlanError::Kind::RuntimeCeilingExceeded, "", KvStateKind::SelfAttentionKv, KvStateKind::SelfAttentionKv, {},
                             s.logical, s.resident, s.hard_cap, h.decoder_max_ctx}));
    }
    return {};
}

// Each layer has 26 weights, four of them cross projections, plus key and value planes for both
// caches, which makes 30. The other 8 are the embeddings, the two outer norms and the head, so 8
// layers need 248. On overflow the count saturates, as a wrapped one would look small.
std::uint64_t arena_tensor_count(std::uint64_t layers) {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(layers, std::uint64_t{30}, &n) || __builtin_add_overflow(n, std::uint64_t{8}, &n)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return n;
}

}  // namespace

// The cross cache must have the decoder's width and layer count and at least one frame.
std::expected<void, CohereDecoderGraphError> check_cohere_cross_cache_shape(std::uint64_t hidden, std::uint64_t frames,
                                                                           const CohereHyperparameters& h, std::uint64_t layers) {
    FirstFailure<DE> valid;
    valid.require(hidden == h.decoder_d_model,
                  DE::input_invalid(fmt::format("cross-cache hidden size {} does not match decoder d_model {}", hidden, h.decoder_d_model)));
    valid.require(frames != 0, DE::input_invalid("cross-cache frame_count must be > 0"));
    valid.require(layers == h.decoder_n_layers,
                  DE::input_invalid(fmt::format("cross-cache layer count {} does not match decoder layer count {}", layers, h.decoder_n_layers)));
    return valid.status();
}

std::expected<std::unique_ptr<CohereDecoderRuntime>, CohereDecoderGraphError> build_cohere_decoder_runtime(const CohereDecoderWeights& weights,
                                                                                                         const CohereHyperparameters& h,
                                                                                                         const CohereDecoderBuild& b) {
    FirstFailure<DE> built;
    built.take([&] { return check_plan(b.plan); });
    built.require(b.n_seq != 0, DE::input_invalid("cohere decoder n_seq must be positive"));
    built.require(weights.layers.size() == h.decoder_n_layers,
                  DE::input_invalid(fmt::format("decoder layer count mismatch: weights={}, metadata={}", weights.layers.size(), h.decoder_n_layers)));
    // The logical frame count is checked here, while the arena below is sized by the resident one.
    built.take([&] { return check_cohere_cross_cache_shape(b.cross_hidden, b.plan.cross.logical, h, weights.layers.size()); });
    built.take([&] { return check_ceiling(b.plan, h); });

    auto rt = std::make_unique<CohereDecoderRuntime>();
    rt->hparams = h;
    rt->plan = b.plan;
    rt->cross_resident_capacity = b.plan.cross.resident;
    rt->n_seq = b.n_seq;
    rt->reusable_enabled = b.reusable_graph;
    const auto failed_at = [](const char* stage) { return [stage](GgmlCpuGraphError e) { return DE::graph_build(stage, std::move(e)); }; };
    open_weight_runner(built, rt->runner, rt->loaded, b.options, b.weight_source, &DE::graph_build);
    const std::uint64_t arena_bytes = graph_context_bytes(arena_tensor_count(weights.layers.size()));
    // Runner and storage are empty optionals until the step before fills them, so they are
    // dereferenced inside the lambdas and not while the arguments are formed.
    built.put(rt->storage, [&] { return create_static_tensor_arena_context(*rt->runner, arena_bytes); }, failed_at("static_tensor_arena"));
    rt->arena = built.take([&] {
        // Caches are allocated for the resident spans, which lets a later plan change its logical
        // spans without a new arena.
        return build_cohere_decoder_state_arena(*rt->storage, rt->loaded.get(), weights, h, b.cross_hidden, b.plan.self.resident, b.plan.cross.resident, b.n_seq);
    });
    return std::move(built).result(std::move(rt));
}

// Every refusal returns before the runtime is touched, so a rejected plan leaves the old plan and
// the reusable graph in place.
std::expected<void, CohereDecoderGraphError> check_cohere_decoder_resident_capacity(CohereDecoderRuntime& rt, const CohereDecoderPlan& plan) {
    if (auto ok = check_plan(plan); !ok) return ok;
    // The spans must be equal, not merely fit: a runtime holding 512/400 refuses a request for
    // 448/400.
    if (plan.self.resident != rt.plan.self.resident || plan.cross.resident != rt.plan.cross.resident) {
        return std::unexpected(DE::input_invalid(fmt::format("cohere cached decoder resident capacity mismatch: cached self/cross={}/{}, requested={}/{}",
                                                             rt.plan.self.resident, rt.plan.cross.resident, plan.self.resident,
                                                             plan.cross.resident)));
    }
    if (auto ok = check_ceiling(plan, rt.hparams); !ok) return ok;
    // Only the one-token graph is tied to the logical spans and dropped; the arena and the count
    // of cached tokens are left alone.
    if (plan.self.logical != rt.plan.self.logical || plan.cross.logical != rt.plan.cross.logical) {
        rt.reusable.reset();
    }
    rt.plan = plan;
    return {};
}

}  // namespace vestral::models::cohere
