#pragma once
// The persistent Whisper decoder of one runtime: every decoder weight resident in a static arena
// of its own runner, the self-attention key/value planes (f16) and the cross-attention store (f16,
// or q8_0 for a quantised pack: whisper_cross_store_type), one slot per sequence, filled once per request from the encoder output. Decode steps run on it
// one graph per step: the prompt at position 0, then one token at each next position. A decoder
// of several sequences decodes them together: one prompt written into every sequence, then one
// token per sequence and step, each at its own position.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"
#include "models/whisper/decoder/decoder_seam.h"
#include "models/whisper/decoder/decoder_step_host.h"
#include "models/whisper/decoder/decoder_weight_arena.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/runtime/graph_op_errors.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "models/whisper/runtime/trace.h"
#include "nn/decoder.h"
#include "nn/one_token_step.h"
#include "nn/resident_kv.h"

namespace vestral::models::whisper {

// What a kept one-token graph names its session, inputs, output and failures: the single
// sequence's reusable graph or the batched one of several sequences.
struct DecoderTokenGraphNames {
    nn::OneTokenGraphLabels graph;
    nn::OneTokenUploadLabels uploads;
    std::array<const char*, 3> embedding;  // token rows, position rows, their sum
    const char* what;                      // in the compute failure texts
};

// One build serves both graphs, so they share the creation, input-mark, embedding and output
// labels; the batched one's row and mask are 4-d, and its tensors and uploads go by "reuse_batch".
// No token is picked on the device.
constexpr DecoderTokenGraphNames whisper_token_graph_names(bool batched) {
    auto input = [batched](const char* single, const char* several, const char* create, const char* mark, const char* upload,
                           const char* batch_upload) {
        const char* name = batched ? several : single;
        return nn::OneTokenInputLabels{name, create, mark, {name, batched ? batch_upload : upload}};
    };
    const nn::OneTokenGraphLabels graph{
        "whisper_reuse_session",
        input("whisper_reuse_token", "whisper_reuse_batch_token", "ggml_new_tensor_1d(reuse_token)", "ggml_set_input(reuse_token)",
              "ggml_set_i32_slice(reuse_token)", "ggml_set_i32_slice(reuse_batch_token)"),
        input("whisper_reuse_row", "whisper_reuse_batch_row", batched ? "ggml_new_tensor_4d(reuse_row)" : "ggml_new_tensor_1d(reuse_row)",
              "ggml_set_input(reuse_row)", "ggml_set_i32_slice(reuse_row)", "ggml_set_i32_slice(reuse_batch_row)"),
        input("whisper_reuse_position", "whisper_reuse_batch_position", "ggml_new_tensor_1d(reuse_position)",
              "ggml_set_input(reuse_position)", "ggml_set_i32_slice(reuse_position)", "ggml_set_i32_slice(reuse_batch_position)"),
        input("whisper_reuse_self_mask", "whisper_reuse_batch_self_mask",
              batched ? "ggml_new_tensor_4d(reuse_mask)" : "ggml_new_tensor_3d(reuse_mask)", "ggml_set_input(reuse_mask)",
              "ggml_set_f16_bits_slice(reuse_mask)", "ggml_set_f16_bits_slice(reuse_batch_mask)"),
        nullptr,
        "ggml_set_output(reuse_logits)",
        "ggml_backend_sched_alloc_graph(reuse_logits)"};
    // A mask that cannot be formed is reported under its input's name.
    return {graph, nn::one_token_upload_labels(graph, graph.mask.name),
            {"ggml_get_rows(reuse_token)", "ggml_get_rows(reuse_position)", "ggml_add(reuse_embedding)"},
            batched ? "batched reusable" : "reusable"};
}

// Token ids [first, first + count): a step that scores only these rows of the output projection.
struct WhisperLogitRows {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

class WhisperPersistentDecoder {
public:
    WhisperPersistentDecoder(WhisperPersistentDecoder&&) noexcept = default;

    // Takes every weight by name from `source` (the prepared runtime's decoder payloads), or in
    // place from the pack's loaded weights where `pack_weights` allows.
    static std::expected<WhisperPersistentDecoder, WhisperDecoderGraphError> build(
        const WhisperDecoderTensorBinding& binding, const DecoderTensorSource& source, std::uint64_t encoder_frames,
        const ggml_runtime::GraphRunnerOptions& options, WhisperPackWeights pack_weights = {}, std::uint64_t n_seq = 1);

    const WhisperDecoderDims& dims() const { return dims_; }
    std::uint64_t n_seq() const { return n_seq_; }
    // The pack's loaded weights the decoder holds, when it loaded them.
    const ggml_runtime::LoadedWeightSet* loaded_weights() const { return loaded_.get(); }
    // Weight matrices used in place from the loaded weights instead of copied.
    std::uint64_t borrowed_weights() const { return w_.borrowed; }
    // Bytes of the weights one decode step reads: layer matrices and the output projection.
    std::uint64_t step_weight_bytes() const { return w_.step_weight_bytes; }
    // The cross-attention store's element type.
    ggml_type cross_cache_type() const { return cross_type_; }
    // Bytes of the cross-attention store, padding rows included.
    std::uint64_t cross_cache_bytes() const;
    // Bytes one single-token step at `position` reads: the weights, every layer's cross-attention keys and values
    // of the encoder frames, and the self-attention rows written so far.
    std::uint64_t step_read_bytes(std::uint64_t position) const;
    // Backend bytes the decoder keeps between requests: its weight copies, key/value planes,
    // cross-attention store, the graphs it keeps and the runner's idle step buffer.
    std::uint64_t held_bytes() const;

    // Builds and allocates the graph that writes the cross-attention store of sequence `slot`, ahead
    // of the encoder output it will read.
    std::expected<void, WhisperDecoderGraphError> prepare_cross_cache(std::uint64_t slot = 0);
    bool cross_cache_prepared() const { return cross_write_.has_value(); }

    // Projects the encoder output (frames x hidden, frame-major) into the cross-attention store of
    // sequence `slot` with the prepared write graph (prepared here when it is not, or is for another
    // sequence), then releases that graph.
    std::expected<void, WhisperDecoderGraphError> populate_cross_cache(std::span<const float> encoder_hidden,
                                                                       std::uint64_t slot = 0);

    // Feeds `tokens` at `position_offset` (the cache's next position) and returns the logits of
    // the last one (with `logit_rows`, of those ids alone); with `cross_attention`, also that
    // token's cross-attention profile over the encoder frames in the last layer (mean over heads,
    // summing to 1).
    struct StepOutput {
        std::vector<float> logits;
        std::vector<float> cross_attention;
        std::optional<ggml_runtime::GraphLifecycleEvidence> evidence;  // of the compute behind the logits
    };
    std::expected<StepOutput, WhisperDecoderGraphError> step(std::span<const std::uint32_t> tokens,
                                                             std::uint64_t position_offset, bool cross_attention = false,
                                                             std::optional<WhisperLogitRows> logit_rows = std::nullopt);

    // One token at `position` through a graph built once for every position: only the token, its
    // row, its position and the mask of the visible rows change between calls. With the caller's
    // `next_position` (the rows it has written), a token at any other row is refused.
    std::expected<StepOutput, WhisperDecoderGraphError> reusable_step(std::uint32_t token, std::uint64_t position,
                                                                      std::optional<std::uint64_t> next_position = std::nullopt);

    // Several sequences only. Writes each sequence's prompt (one per sequence, all of one length K)
    // into its rows 0..K in one graph and returns each sequence's logits after its last token,
    // sequence after sequence. With `logit_sequences` (fewer than all), only those sequences are
    // written, each by a graph of its own, and the others' logits are zeros. Drops the batched
    // step graph: the next batched step builds it again.
    std::expected<std::vector<float>, WhisperDecoderGraphError> batched_prefill(std::span<const std::vector<std::uint32_t>> prompts,
                                                                                std::span<const std::uint64_t> logit_sequences = {});
    // One token per sequence at its own position; sequence s then sees its first totals[s] rows.
    // Runs on one graph built by the first step after a prefill and kept until the next prefill.
    std::expected<std::vector<float>, WhisperDecoderGraphError> batched_step(std::span<const std::uint32_t> tokens,
                                                                             std::span<const std::uint64_t> positions,
                                                                             std::span<const std::uint64_t> totals);
    void release_batched_graph() { batched_.reset(); }
    // One-token graphs built so far, single and batched: a kept one serves the next steps.
    std::uint64_t token_graph_builds() const { return token_graph_builds_; }
    bool holds_batched_graph() const { return batched_.has_value(); }
    // Between requests: drops the request's graphs and gives the runner's scheduler working set
    // back; the weights, the key/value planes and the cross-attention store stay.
    std::expected<void, ggml_runtime::GgmlCpuGraphError> release_transient_working_set();
    const ggml_runtime::GgmlGraphRunner& runner() const { return runner_; }

private:
    static constexpr std::uint64_t kReusableGraphNodes = 4096;

    struct CrossWriteGraph {
        ggml_runtime::PersistentGraphSession session;
        ggml_tensor* input;
        std::uint64_t slot;
    };

    DecoderStepLimits step_limits() const;
    std::uint64_t cross_row_bytes() const;
    // The embedded tokens through every layer to the logits [vocab, S] of the last one of each
    // sequence; with `only`, of that sequence's tokens alone, on views of its self-attention planes
    // and cross-attention rows: the stack of a one-sequence decoder. A step of several tokens brings
    // its mask; `row_indices` say where the new keys and values go (none: at the position offset).
    // With `cross_weights`, also the last layer's attention weights of the last token over the
    // encoder frames, [frames, 1, heads]. With `logit_rows`, the logits of those ids alone. A
    // refusal inside the layers reads as the stack's failure, one before or after them as the refused step.
    ggml_tensor* decoder_logits(DecoderGraphBuild& build, ggml_tensor* hidden, std::uint64_t tokens, std::uint64_t rows,
                                std::uint64_t position_offset, ggml_tensor* row_indices, ggml_tensor* fixed_mask,
                                ggml_tensor** cross_weights, std::optional<std::uint64_t> only = std::nullopt,
                                std::optional<WhisperLogitRows> logit_rows = std::nullopt) const;
    // The token and position embeddings of i32 inputs picked from the resident tables; labels:
    // token rows, position rows, their sum.
    ggml_tensor* embed_inputs(ggml_runtime::GraphBuilder& b, ggml_tensor* tokens, ggml_tensor* positions,
                              const std::array<const char*, 3>& labels) const;
    std::expected<void, WhisperDecoderGraphError> single_sequence_only() const;
    std::expected<DecoderIdInputs, WhisperDecoderGraphError> step_inputs(std::span<const std::uint32_t> tokens,
                                                                         std::uint64_t position_offset) const;
    // The prefill graph of the given prompts: of every sequence, or of sequence `only` alone.
    std::expected<std::vector<float>, WhisperDecoderGraphError> prefill_sequences(std::span<const std::vector<std::uint32_t>> prompts,
                                                                                  std::optional<std::uint64_t> only);
    // Token s at row positions[s], seeing its first totals[s] rows, on the kept graph (built again
    // when missing or stale): its key and value go to that row, its mask hides the rows it has not
    // written. Refuses non-finite logits and writes the step's trace line.
    std::expected<ggml_runtime::ComputeOutput, WhisperDecoderGraphError> run_token_graph(std::optional<nn::OneTokenStep>& kept,
                                                                           const DecoderTokenGraphNames& names,
                                                                           std::span<const std::uint32_t> tokens,
                                                                           std::span<const std::uint64_t> positions,
                                                                           std::span<const std::uint64_t> totals,
                                                                           DecoderGraphDetail& detail, TraceInstant started);
    std::expected<void, WhisperDecoderGraphError> allocate_cross_store();
    WhisperPersistentDecoder(ggml_runtime::GgmlGraphRunner runner, ggml_runtime::StaticTensorArena weights,
                             nn::ResidentKvCache self_kv, ggml_runtime::StaticTensorArena cross);

    ggml_runtime::GgmlGraphRunner runner_;
    // Borrowed weights live in it: it goes after every graph that reads them, before the runner.
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded_;
    ggml_runtime::StaticTensorArena weights_;
    nn::ResidentKvCache self_kv_;
    ggml_runtime::StaticTensorArena cross_;
    WhisperDecoderDims dims_;
    DecoderArenaWeights w_;
    std::vector<nn::CrossKvPlanes> cross_planes_;
    ggml_type cross_type_ = GGML_TYPE_F16;
    std::uint64_t padded_context_ = 0;
    std::uint64_t n_seq_ = 1;
    std::uint64_t token_graph_builds_ = 0;
    // Last: they go before the runner they compute on.
    std::optional<CrossWriteGraph> cross_write_;
    std::optional<nn::OneTokenStep> reusable_;
    std::optional<nn::OneTokenStep> batched_;
};

// The encoder frame count rounded up to a multiple of 256 rows (0 stays 0).
std::uint64_t whisper_padded_cross_context(std::uint64_t frames);

}  // namespace vestral::models::whisper
