#pragma once
// The reusable decode graph: one graph of the whole decoder for one new token per sequence, built
// once for a number of sequences, a fixed key-value span and an input kind (hidden rows or token
// ids gathered from the device embedding), kept in the runtime with its resident key-value planes;
// a step uploads the inputs, the positions and the mask, computes and reads back the final hidden
// rows, or the logits when a one-sequence token graph carries the runtime's graph logits head.
// The planes are seeded from host caches (f32 rows become f16, q8_0 rows are copied) or filled by
// the steps and resident prefills themselves. Hidden-row graphs read no logits: their callers run
// the head once per token.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/qwen_decoder/pass_graph.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "nn/resident_kv.h"

namespace vestral::models::qwen_decoder {

struct WholeDecoderReuseGraph {
    ggml_runtime::PersistentGraphSession session;
    nn::ResidentKvCache planes;
    PassInputs inputs;  // token ids exactly in token-id graphs, else hidden rows
    ggml_tensor* hidden_output = nullptr;
    std::uint64_t fixed_kv_span = 0;
    ggml_tensor* logits_output = nullptr;  // one-sequence token graphs on a runtime with a graph head
    std::uint64_t n_seq = 1;
};

// Positions already written per sequence and the host caches to copy them from, in slot order.
struct ResidentKvSeed {
    std::vector<std::uint64_t> written_prefixes;
    std::span<const QwenHostKvCache* const> caches;
};

// Builds and installs a graph over fresh zero planes of `span` positions, replacing any installed one.
std::expected<void, GgmlCpuGraphError> build_whole_decoder_reuse_graph(QwenDecoderRuntime& runtime, std::uint64_t span,
                                                                       float rope_base);

// Builds and installs a graph of `n_seq` sequences. Without a seed a healthy installed graph of
// the same `n_seq` and span hands its planes over with their contents; otherwise the planes are
// fresh, filled from the seed when one is given.
std::expected<void, GgmlCpuGraphError> build_whole_decoder_batched_reuse_graph(QwenDecoderRuntime& runtime, std::uint64_t n_seq,
                                                                               std::uint64_t span, float rope_base,
                                                                               const ResidentKvSeed* seed, bool token_input);

// Neither the graph's session nor its scheduler was poisoned by an incomplete compute.
bool reuse_graph_healthy(const WholeDecoderReuseGraph& reuse);

// An installed, healthy graph of this shape and input kind.
bool can_reuse_whole_decoder_graph(const QwenDecoderRuntime& runtime, std::uint64_t n_seq, std::uint64_t span, bool token_input);

// One token at `position` on the installed graph; its key and value rows go into the planes.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder_serial(QwenDecoderRuntime& runtime,
                                                                                          std::span<const float> hidden_row,
                                                                                          std::uint64_t position);

// One token of one sequence: on a one-sequence hidden-row graph of `span` positions (kept,
// converted from a token graph with its planes, or built fresh) in resident mode, else on the host
// history of `host` after checking it against the planned capacity.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder_serial(
    QwenDecoderRuntime& runtime, std::span<const float> hidden_row, std::uint64_t position, const QwenHostKvCache& host,
    std::uint64_t planned_capacity, std::uint64_t span, float rope_base);

// Token ids inside the embedding's `vocab_rows`, as the graph's i32 indices.
std::expected<std::vector<std::int32_t>, GgmlCpuGraphError> check_whole_decoder_token_embedding(std::span<const std::uint32_t> ids,
                                                                                               std::uint64_t vocab_rows);

// A sequence's host cache has one layer per decoder layer, each of the planned capacity.
std::expected<void, GgmlCpuGraphError> check_qwen_host_kv_plan(const QwenDecoderRuntime& runtime, const QwenHostKvCache& host,
                                                               std::uint64_t planned_capacity);

// Hidden rows (d_model per sequence) or token ids (one per sequence).
using WholeDecoderStepInput = std::variant<std::span<const float>, std::span<const std::uint32_t>>;

// One new token for each of `n_seq` sequences at its position; seed caches rebuild the graph and
// seed every sequence's planes with its first `position` rows.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder(
    QwenDecoderRuntime& runtime, const WholeDecoderStepInput& input, std::span<const std::uint64_t> positions, std::uint64_t n_seq,
    float rope_base, std::uint64_t span, std::optional<std::span<const QwenHostKvCache* const>> seed_caches);

// Zero-fills sequence `slot` of every layer's planes of the installed graph.
std::expected<void, GgmlCpuGraphError> zero_batched_resident_kv_slot(QwenDecoderRuntime& runtime, std::uint64_t slot,
                                                                     std::uint64_t span);

// After a job: a poisoned reuse graph goes (a healthy one stays), and the runner's idle step
// buffers are freed.
void release_qwen_decoder_working_set(QwenDecoderRuntime& runtime);

}  // namespace vestral::models::qwen_decoder
