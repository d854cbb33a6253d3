#pragma once
// What the two MiMo encoders share: their runner, arena and reader opened from the pack, and their
// rotary full self-attention over [width, tokens × groups] rows, every token attending to every
// token of its own group (one group: the whole utterance), no mask.
#include <cstdint>
#include <optional>

#include "common/first_failure.h"
#include "execution/loaded_weight_set.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/runner_options.h"
#include "nn/attention.h"
#include "nn/graph_run.h"
#include "nn/labelled.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::mimo_asr {

// The runtime's runner with the pack's weights on its backend and a static arena of `slots`
// tensors; the pack's reader. Failures go to `run`, the first one kept.
template <class Error, class Runtime>
std::optional<ggml_runtime::GgufTensorReader> open_mimo_encoder(FirstFailure<Error>& run, Runtime& rt, const ggml_runtime::RuntimeSource& source,
                                                               const ggml_runtime::GraphRunnerOptions& options, std::uint64_t slots) {
    using namespace ggml_runtime;
    const auto construction = [](const char* stage) { return [stage](const auto& e) { return Error{typename Error::GraphConstruction{stage, e.to_string()}}; }; };
    const auto execution = [](const char* step) { return [step](const auto& e) { return Error{typename Error::GraphExecution{step + e.to_string()}}; }; };
    run.put(rt.runner, [&] { return init_graph_runner_backend(options); }, construction("runner_init"));
    rt.loaded = run.then([&] { return load_gguf_weights_to_backend(*rt.runner, source); }, execution("load_gguf_weight_context: "));
    auto reader = run.value([&] { return open_gguf_tensor_reader(source); }, execution("build_runtime_tensor_reader_from_preflight: "));
    run.put(rt.arena, [&] { return create_static_tensor_arena_context(*rt.runner, graph_context_bytes(slots)); }, construction("static_tensor_arena"));
    return reader;
}

// A graph computed once that failed, as the encoder's error: a build or upload step by its label,
// else the runner's own text.
template <class Error>
Error mimo_graph_failure(const nn::GraphOnceError& e) {
    using S = nn::GraphOnceError::Stage;
    if (e.stage == S::Build || e.stage == S::Upload) return Error{typename Error::GraphConstruction{e.label, e.cause}};
    return Error{typename Error::GraphExecution{e.cause}};
}

struct MimoAttentionShape {
    std::uint64_t head_dim = 0, heads = 0, tokens = 0, groups = 1;
};

struct MimoAttentionLabels {
    nn::HeadSplitLabels q, k, v;  // reshape, permute, cont
    const char *q_rope, *k_rope;
    nn::SoftmaxAttentionLabels attention;
};

// q, k, v [heads × head_dim, tokens × groups] → the merged context of the same shape; the rotary
// parameters are NeoX halves over the whole head, the group's tokens as context.
ggml_tensor* mimo_full_attention(nn::GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* positions,
                                 const ggml_runtime::RopeParams& rope, const MimoAttentionShape& shape, const MimoAttentionLabels& labels);

}  // namespace vestral::models::mimo_asr
