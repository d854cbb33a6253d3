#pragma once
// The reusable decode graph: one graph of the whole decoder for one new token, built once for a
// fixed key-value span and kept in the runtime with its resident key-value planes; a step uploads
// the hidden row, its position and the mask, computes and reads back the final hidden row. The
// planes are seeded from a host cache (f32 rows become f16, q8_0 rows are copied) or filled by
// the steps themselves. The graph reads no logits: the caller's head runs once per token.
#include <cstdint>
#include <expected>
#include <span>

#include "ggml_runtime/cpu_graph.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "nn/resident_kv.h"

namespace vestral::models::qwen_decoder {

struct WholeDecoderReuseGraph {
    ggml_runtime::PersistentGraphSession session;
    nn::ResidentKvCache planes;
    ggml_tensor* hidden_input = nullptr;
    ggml_tensor* row_index = nullptr;
    ggml_tensor* position = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* hidden_output = nullptr;
    std::uint64_t fixed_kv_span = 0;
};

// Builds and installs a graph over fresh zero planes of `span` positions, replacing any installed one.
std::expected<void, GgmlCpuGraphError> build_whole_decoder_reuse_graph(QwenDecoderRuntime& runtime, std::uint64_t span,
                                                                       float rope_base);

// Copies positions [0, prefix) of every layer of the host cache into the installed planes.
std::expected<void, GgmlCpuGraphError> seed_resident_kv_from_host(QwenDecoderRuntime& runtime, const QwenHostKvCache& cache,
                                                                  std::uint64_t prefix);

// One token at `position` on the installed graph; its key and value rows go into the planes.
std::expected<WholeDecoderStepOutput, GgmlCpuGraphError> decode_step_whole_decoder_serial(QwenDecoderRuntime& runtime,
                                                                                          std::span<const float> hidden_row,
                                                                                          std::uint64_t position);

// After a job: a poisoned reuse graph goes (a healthy one stays), and the runner's idle step
// buffers are freed.
void release_qwen_decoder_working_set(QwenDecoderRuntime& runtime);

}  // namespace vestral::models::qwen_decoder
