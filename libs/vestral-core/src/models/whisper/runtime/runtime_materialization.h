#pragma once
// A Whisper pack made ready for the encoder and decoder graphs, in one pass: metadata read,
// every slot bound, the encoder tensors read into host memory with their convolution kernels
// as f16 and every linear weight as f16 in input-output order ([in, out] in ggml order, so
// dims[0] is the input width; quantised linear weights must already be stored that way), the
// decoder payloads bound and the tokenizer loaded. Also the host bytes the result retains.
//
// What the compute reads:
//   runtime.metadata           hyperparameters (WhisperGgufMetadata)
//   runtime.encoder            MaterializedWhisperEncoder; layer tensors by EncoderLayerSlot
//   runtime.encoder_layout     per-layer descriptors with each linear weight's layout
//   runtime.decoder            WhisperDecoderPayloads: f32/f16/quantised payloads by tensor name,
//                              with the tensor table (binding.decoder names every slot's tensor)
//   runtime.tokenizer          WhisperTokenizer
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "models/whisper/runtime/decoder_payloads.h"
#include "models/whisper/import/errors.h"
#include "models/whisper/import/hparams.h"
#include "models/whisper/import/ggml_tensor_binding.h"
#include "models/whisper/runtime/tensor_materialization.h"
#include "models/whisper/tokenizer/tokenizer.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperMaterializationSeam = "gguf-tensor-data-reader-v0";

// An opened pack with its metadata and tensor index.
struct LoadedWhisperPack {
    ggml_runtime::RuntimeSource source;
    ggml_runtime::GgufMetadata metadata;
    std::shared_ptr<const ggml_runtime::GgufTensorIndex> index;
};
std::expected<LoadedWhisperPack, std::string> load_whisper_pack(const std::filesystem::path& path);

// The pack whose weights, loaded on a runner's backend, may stand in for copies (none: every
// weight is copied), and whether f16 ones may.
struct WhisperPackWeights {
    const ggml_runtime::RuntimeSource* pack = nullptr;
    bool use_loaded_f16 = false;
    // The pack's weights already loaded by the other half of a unified owner, held instead of a
    // load of their own so that encoder and decoder read one copy.
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
};

enum class RuntimeLinearWeightLayout : std::uint8_t { InputOutput = 0, OutputInput = 1, Unknown = 2 };

struct WhisperRuntimeTensorDescriptor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint64_t element_count = 0;
    RuntimeLinearWeightLayout linear_layout = RuntimeLinearWeightLayout::Unknown;
};

// Per layer: self-attention norm weight and bias, query, key, value and output weights, final
// norm weight and bias, fc1 and fc2 weights (the linear biases are not described).
struct WhisperEncoderLayerLayout {
    std::array<WhisperRuntimeTensorDescriptor, 10> tensors;
};

struct WhisperEncoderRuntimeLayout {
    std::vector<WhisperEncoderLayerLayout> layers;
    WhisperRuntimeTensorDescriptor layer_norm_weight;
    WhisperRuntimeTensorDescriptor layer_norm_bias;
};

struct MaterializedWhisperRuntime {
    WhisperGgufTensorBinding binding;
    std::shared_ptr<const ggml_runtime::GgufTensorIndexSnapshot> index_snapshot;
    MaterializedWhisperEncoder encoder;
    WhisperEncoderRuntimeLayout encoder_layout;
    WhisperDecoderPayloads decoder;
    WhisperTokenizer tokenizer;
    std::string_view materialization_seam = kWhisperMaterializationSeam;
    std::uint64_t resolved_tensor_count = 0;  // 15 per encoder layer + 7
    WhisperGgufMetadata metadata;
};

std::expected<MaterializedWhisperRuntime, WhisperExecutorError> materialize_whisper_runtime(const LoadedWhisperPack& pack);
std::expected<void, WhisperExecutorError> prepare_whisper_encoder_linear(MaterializedWhisperTensor& tensor, std::uint64_t in, std::uint64_t out);
WhisperRuntimeTensorDescriptor describe_whisper_runtime_tensor(const MaterializedWhisperTensor& tensor);

// Retained host bytes; errors name the addition that overflowed.
std::expected<std::uint64_t, std::string> quote_whisper_materialized_runtime(const MaterializedWhisperRuntime& runtime);
std::expected<void, std::string> quote_whisper_tensor_retained_bytes(const MaterializedWhisperTensor& tensor, std::uint64_t& total,
                                                                     std::string_view label);

}  // namespace vestral::models::whisper
