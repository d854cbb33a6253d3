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

// The stage labels of one kind of decoder graph (the one-shot prompt, the batched prefill, the
// persistent one-token graph).
struct CohereGraphLabels {
    const char *token, *position, *embedding, *embedding_norm, *out_norm, *head, *head_bias_repeat, *head_bias;
};
inline constexpr CohereGraphLabels kCoherePromptLabels{"ggml_get_rows(token)",     "ggml_get_rows(position)",  "ggml_add(decoder_embedding)",
                                                       "decoder_emb_norm",         "decoder_out_norm",         "ggml_mul_mat(output_head)",
                                                       "ggml_repeat(output_head_bias)", "ggml_add(output_head_bias)"};
inline constexpr CohereGraphLabels kCoherePrefillLabels{"ggml_get_rows(prefill_token)",       "ggml_get_rows(prefill_position)",
                                                        "ggml_add(prefill_decoder_embedding)", "prefill_decoder_emb_norm",
                                                        "prefill_decoder_out_norm",           "ggml_mul_mat(prefill_output_head)",
                                                        "ggml_repeat(prefill_output_head_bias)", "ggml_add(prefill_output_head_bias)"};
inline constexpr CohereGraphLabels kCohereReuseLabels{"ggml_get_rows(reuse_token)",       "ggml_get_rows(reuse_position)",
                                                      "ggml_add(reuse_decoder_embedding)", "reuse_decoder_emb_norm",
                                                      "reuse_decoder_out_norm",           "ggml_mul_mat(reuse_output_head)",
                                                      "ggml_repeat(reuse_output_head_bias)", "ggml_add(reuse_output_head_bias)"};

// The texts of one input of a graph over whole prompts: its tensor's name (which its upload and a
// mask that cannot be formed also give), its creation, mark and upload labels.
struct CoherePromptInputLabel {
    const char *name, *create, *mark, *upload;
};
struct CoherePromptInputLabels {
    CoherePromptInputLabel token, position, row, mask;
};

// i32 tokens and positions of S sequences of T tokens each, sequence by sequence; the self-cache
// row of each token ([T] for one sequence, [T, 1, S, 1] for several) and the f16 [T, T, 1] causal
// mask only when asked for.
struct CoherePromptInputs {
    ggml_tensor *token = nullptr, *position = nullptr, *row = nullptr, *mask = nullptr;
};
CoherePromptInputs declare_cohere_prompt_inputs(nn::GraphBuilder& b, const CoherePromptInputLabels& labels, std::uint64_t T, std::uint64_t S,
                                                bool row, bool mask);
// The same prompt `ids` for each of S sequences at positions `offset` on, which the caller has checked
// fit i32; each token's row is its position.
void upload_cohere_prompt_inputs(nn::GraphBuilder& b, const CoherePromptInputs& in, const CoherePromptInputLabels& labels,
                                 std::span<const std::int32_t> ids, std::uint64_t offset, std::uint64_t S);

// The first failure of a builder that failed.
std::unexpected<CohereDecoderGraphError> cohere_graph_failure(const nn::GraphBuilder& b);

// The layers in order. A step of several tokens brings its own causal mask, shared by every layer.
// The step's own refusals come after any failure of the graph built before them.
std::expected<ggml_tensor*, CohereDecoderGraphError> run_cohere_decoder_layer_stack(nn::GraphBuilder& b, ggml_tensor* x, const CohereHyperparameters& h,
                                                                                   const CohereDecoderArena& arena, const CohereLayerStep& step,
                                                                                   CoherePromptTaps* taps);

// Embedding, the layers and the head in one: logits [V, n_seq].
std::expected<ggml_tensor*, CohereDecoderGraphError> cohere_decoder_forward(nn::GraphBuilder& b, const CohereHyperparameters& h, const CohereDecoderArena& arena,
                                                                           ggml_tensor* tokens, ggml_tensor* positions, const CohereLayerStep& step,
                                                                           const CohereGraphLabels& labels, CoherePromptTaps* taps);

}  // namespace vestral::models::cohere
