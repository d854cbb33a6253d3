#pragma once
// The Cohere decoder as graph nodes: token plus position embedding with its layer norm, the layer
// stack over the self and cross caches (pre-norm, ReLU feed-forward, epsilon 1e-5), the final norm,
// the last-token rows and the output head.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/cohere/decoder_runtime.h"

namespace vestral::models::cohere {

// d values per token each: layer 0's input and intermediates, and the final state.
struct CoherePromptTaps {
    ggml_tensor* token_state = nullptr;
    ggml_tensor* position_state = nullptr;
    ggml_tensor* emb_ln = nullptr;
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* q_proj = nullptr;
    ggml_tensor* k_proj = nullptr;
    ggml_tensor* v_proj = nullptr;
    ggml_tensor* after_sa = nullptr;
    ggml_tensor* after_ca = nullptr;
    ggml_tensor* after_ffn = nullptr;
    ggml_tensor* final_state = nullptr;
    std::vector<ggml_tensor*> all() const {
        return {token_state, position_state, emb_ln, attn_norm, q_proj, k_proj, v_proj, after_sa, after_ca, after_ffn, final_state};
    }
};

inline constexpr const char* kCoherePromptTapNames[11] = {"token_state", "position_state", "emb_ln",       "l0_attn_norm",
                                                          "l0_q_proj",   "l0_k_proj",      "l0_v_proj",    "h0_after_sa",
                                                          "h0_after_ca", "h0_after_ffn",   "final_state"};

struct CohereLayerStep {
    std::uint64_t tokens = 0;          // T per sequence
    std::uint64_t total = 0;           // N
    std::uint64_t position_offset = 0; // O
    std::uint64_t n_seq = 1;
    ggml_tensor* row_indices = nullptr;
    ggml_tensor* fixed_mask = nullptr;
};

std::expected<ggml_tensor*, CohereDecoderGraphError> cohere_layer_norm(ggml_runtime::RunnerGraph& graph, ggml_tensor* x, ggml_tensor* weight,
                                                                      ggml_tensor* bias, const char* stage);

// Token rows plus position rows, normed; the taps, when given, get the three states.
std::expected<ggml_tensor*, CohereDecoderGraphError> cohere_decoder_embedding(ggml_runtime::RunnerGraph& graph, const CohereDecoderArena& arena,
                                                                             ggml_tensor* tokens, ggml_tensor* positions, const char* prefix,
                                                                             CoherePromptTaps* taps);

// The layers in order; masks the layers made go to `pending` for upload after allocation.
std::expected<ggml_tensor*, CohereDecoderGraphError> run_cohere_decoder_layer_stack(ggml_runtime::RunnerGraph& graph, ggml_tensor* x,
                                                                                   const CohereHyperparameters& h,
                                                                                   const CohereDecoderArena& arena, const CohereLayerStep& step,
                                                                                   std::vector<nn::PendingMaskUpload>& pending,
                                                                                   CoherePromptTaps* taps);

std::expected<ggml_tensor*, CohereDecoderGraphError> cohere_last_token_view(ggml_runtime::RunnerGraph& graph, ggml_tensor* x, std::uint64_t d,
                                                                           std::uint64_t tokens);
std::expected<ggml_tensor*, CohereDecoderGraphError> cohere_batched_last_token_view(ggml_runtime::RunnerGraph& graph, ggml_tensor* x,
                                                                                   std::uint64_t d, std::uint64_t tokens, std::uint64_t n_seq);

// Final norm, each sequence's last token, head: logits [V, n_seq].
std::expected<ggml_tensor*, CohereDecoderGraphError> cohere_decoder_logits(ggml_runtime::RunnerGraph& graph, ggml_tensor* x,
                                                                          const CohereDecoderArena& arena, std::uint64_t d,
                                                                          const CohereLayerStep& step, const char* prefix,
                                                                          CoherePromptTaps* taps);

}  // namespace vestral::models::cohere
