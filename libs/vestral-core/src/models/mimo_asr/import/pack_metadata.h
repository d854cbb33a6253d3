#pragma once
// The `mimo.*` keys of a MiMo-ASR pack read into five records: backbone, input-local transformer
// with the audio grouping, audio tokenizer with its quantiser, log-mel front end, special ids.
// Integers read tolerantly (u64 that fits, decimal text), floats and booleans only as stored; a key
// of any other kind counts as missing. Every reader stops at its first failure.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::mimo_asr {

struct MimoLlmConfig {
    std::uint64_t block_count = 0, embedding_length = 0, head_count = 0, head_count_kv = 0, key_length = 0;
    std::uint64_t feed_forward_length = 0, vocab_size = 0, context_length = 0;
    float rms_epsilon = 0.0f, rope_freq_base = 0.0f;
};

struct MimoInputLocalConfig {
    std::uint64_t block_count = 0, embedding_length = 0, head_count = 0, head_dim = 0, feed_forward_length = 0;
    std::uint64_t group_size = 0, channels = 0;
    float rope_freq_base = 0.0f;
};

struct MimoAudioTokenizerConfig {
    std::vector<std::uint32_t> codebook_sizes;
    std::uint64_t block_count = 0, embedding_length = 0, head_count = 0, head_dim = 0, feed_forward_length = 0;
    std::uint64_t skip_layer_id = 0, conv_kernel_size = 0, conv1_stride = 0, conv2_stride = 0, down_sample_stride = 0;
    std::uint64_t num_quantizers_packed = 0;
    float rope_freq_base = 0.0f;
};

struct MimoMelConfig {
    std::uint64_t sample_rate = 0, n_fft = 0, hop_length = 0, win_length = 0, n_mels = 0;
    float log_clip = 0.0f;
};

struct MimoSpecialTokenIds {
    std::uint32_t eos = 0, im_start = 0, im_end = 0, sosp = 0, eosp = 0, empty = 0, eot = 0, eostm = 0;
    std::vector<std::uint32_t> in_order() const { return {eos, im_start, im_end, sosp, eosp, empty, eot, eostm}; }
};

struct MimoMetadataError {
    std::string key;
    std::optional<std::string> reason;  // none: the key is missing
    std::string to_string() const;
};

// The conv1 input width the audio tokenizer is built for.
inline constexpr std::uint64_t kMimoMelBands = 128;

std::expected<MimoLlmConfig, MimoMetadataError> read_mimo_llm_config(const ggml_runtime::GgufMetadata& m);
std::expected<MimoInputLocalConfig, MimoMetadataError> read_mimo_input_local_config(const ggml_runtime::GgufMetadata& m);
std::expected<MimoAudioTokenizerConfig, MimoMetadataError> read_mimo_audio_tokenizer_config(const ggml_runtime::GgufMetadata& m);
std::expected<MimoMelConfig, MimoMetadataError> read_mimo_mel_config(const ggml_runtime::GgufMetadata& m);
std::expected<MimoSpecialTokenIds, MimoMetadataError> read_mimo_special_token_ids(const ggml_runtime::GgufMetadata& m);

// The audio channels against the packed quantiser count, then the optional speech vocabulary
// (each codebook size + 1) and zero-index lists against the codebook sizes.
std::expected<void, MimoMetadataError> check_mimo_speech_metadata(const ggml_runtime::GgufMetadata& m, const MimoInputLocalConfig& local,
                                                                  const MimoAudioTokenizerConfig& tokenizer);

// Builds the pack's tokenizer once as proof; handed in by the composition root, since the tokenizer
// sits above the import. The failure text (the native error's display text), or nothing.
using MimoTokenizerProof = std::optional<std::string> (*)(const ggml_runtime::GgufMetadata& metadata, const MimoSpecialTokenIds& special);

std::optional<std::string> check_mimo_asr_runtime_contract(const ggml_runtime::RuntimeSource& pack, MimoTokenizerProof prove_tokenizer);

}  // namespace vestral::models::mimo_asr
