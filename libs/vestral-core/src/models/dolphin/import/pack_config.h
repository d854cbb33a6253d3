#pragma once
// A Dolphin pack's configuration (eighteen sizes and ids, the position-table lengths reconciled
// with any baked table), its language scheme, and the pack contract run on every pack open: the
// configuration, the scheme, the character vocabulary and the weight geometry by element counts.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::dolphin {

using MetadataValueError = ggml_runtime::MetadataEntryError;

struct DolphinConfig {
    std::uint64_t encoder_n_layers = 0, encoder_d_model = 0, encoder_n_heads = 0, encoder_head_dim = 0, encoder_ffn_dim = 0,
                  encoder_cgmlp_units = 0, encoder_cgmlp_kernel = 0, encoder_merge_kernel = 0, encoder_feature_dim = 0,
                  encoder_max_ctx = 0, decoder_n_layers = 0, decoder_n_heads = 0, decoder_ffn_dim = 0, decoder_max_ctx = 0,
                  vocab_size = 0;
    std::uint32_t sos_token_id = 0, eos_token_id = 0, blank_token_id = 0;
};

enum class DolphinLanguageScheme : std::uint8_t { CnDialect, Multilingual };

// The element count of a named tensor, nothing when absent (or when its dims overflow).
using TensorElementCount = std::function<std::optional<std::uint64_t>(std::string_view)>;

TensorElementCount index_element_count(const ggml_runtime::GgufTensorIndex& index);

std::expected<DolphinConfig, MetadataValueError> read_dolphin_config(const ggml_runtime::GgufMetadata& metadata,
                                                                    const TensorElementCount& tensors);

// Absent (or not a string): cn_dialect. The error is the finished display text.
std::expected<DolphinLanguageScheme, std::string> parse_dolphin_language_scheme(const ggml_runtime::GgufMetadata& metadata);
// Seven feature frames give one encoder frame: a centred log-mel needs 6 hops, the fbank of the
// dialect scheme 6 hops and a window.
std::expected<std::uint64_t, std::string> dolphin_audio_minimum(const ggml_runtime::GgufMetadata& metadata);

// The tensors a pack must hold with their element counts, in check order.
std::vector<std::pair<std::string, std::uint64_t>> check_dolphin_weight_geometry(const DolphinConfig& config, DolphinLanguageScheme scheme);

// 0 encoder weight, 1 other weight, 5 not a weight.
std::uint8_t dolphin_tensor_role(std::string_view name);

// Nothing when the pack is accepted, else the refusal.
std::optional<std::string> check_dolphin_pack_contract(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> dolphin_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::dolphin
