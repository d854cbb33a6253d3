#pragma once
// The input-local transformer: each token frame is the sum of one speech embedding per RVQ
// channel, a small rotary transformer mixes the frames inside each group only, and each group's
// frames, concatenated, are projected to the language model's width. Built and used on one owner
// thread; matrices bound in place, norms and biases copied into a static arena as f32.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/mimo_asr/encoder/rvq.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "packs/gguf_tensor_data.h"
#include "packs/runtime_source.h"
#include "registry/model_errors.h"

namespace vestral::models::mimo_asr {

using MimoInputLocalError = registry::MimoInputLocalError;

struct MimoSpeechEmbeddingTables {
    std::vector<std::vector<float>> tables;  // per channel: vocabulary rows of row_width values
    std::vector<std::uint64_t> vocabulary_sizes;
    std::vector<std::int32_t> zero_embedding_indices;
    std::uint64_t row_width = 0;
};

// Each codebook size plus one (the extra row is the zero embedding); none when one overflows 32 bits.
std::optional<std::vector<std::uint32_t>> mimo_speech_vocabulary_sizes(const MimoAudioTokenizerConfig& tokenizer);

// Tables of [D, codebook size + 1] per channel; the zero index of each is its codebook size.
std::expected<MimoSpeechEmbeddingTables, ggml_runtime::GgufTensorDataError> load_mimo_speech_embedding_tables(
    const ggml_runtime::GgufTensorReader& reader, const MimoInputLocalConfig& config, const MimoAudioTokenizerConfig& tokenizer);

// Frame-major sums; a code below 0, at the zero index or past the table adds nothing.
std::expected<std::vector<float>, MimoInputLocalError> sum_mimo_speech_embeddings(const MimoSpeechEmbeddingTables& tables, const MimoRvqCodes& codes);

struct MimoInputLocalLayer {
    ggml_tensor *attn_norm_w, *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *out_w, *ffn_norm_w, *gate_w, *up_w, *down_w;
};

struct MimoInputLocalRuntime {
    MimoInputLocalConfig config;
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    std::vector<MimoInputLocalLayer> layers;
    std::vector<ggml_tensor*> device_tables;  // the device-resident variant gathers in the graph
    ggml_tensor* norm_w = nullptr;
    ggml_tensor* group_proj = nullptr;  // [group_size × D, decoder width]
};

std::expected<std::unique_ptr<MimoInputLocalRuntime>, MimoInputLocalError> build_mimo_input_local_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                                          const MimoInputLocalConfig& config,
                                                                                                          bool device_resident);

using MimoInputLocalInput = std::variant<std::span<const float>, const MimoRvqCodes*>;  // host sums or device codes

// Group-major rows of the decoder width, one per group of `frames` / group_size.
std::expected<std::vector<float>, MimoInputLocalError> run_mimo_input_local(MimoInputLocalRuntime& runtime, const MimoInputLocalInput& input,
                                                                            std::uint64_t frames, std::uint64_t decoder_width);

}  // namespace vestral::models::mimo_asr
