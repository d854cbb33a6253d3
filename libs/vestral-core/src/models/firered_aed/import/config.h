#pragma once
// The geometry every FireRed component is sized from, read from a pack's firered.* keys and
// checked: sizes above zero, heads × head width = model width, odd kernel and relative table, the
// subsampled width, token ids within the vocabulary.
#include <cstdint>
#include <expected>

#include "packs/gguf_metadata.h"

namespace vestral::models::firered_aed {

struct FireRedConfig {
    std::uint64_t encoder_n_layers = 0, d_model = 0, n_heads = 0, head_dim = 0, ffn_dim = 0, conv_kernel = 0;
    std::uint64_t subsample_channels = 0, subsample_out_dim = 0, feature_dim = 0, pe_len = 0;
    std::uint64_t decoder_n_layers = 0, decoder_ffn_dim = 0, decoder_pe_len = 0, vocab_size = 0;
    std::uint32_t sos_token_id = 0, eos_token_id = 0, pad_token_id = 0;
};

// Width left of `features` values after two 3-wide stride-2 convolutions without border; 0 when
// nothing is left.
std::uint64_t firered_subsampled_width(std::uint64_t features);

std::expected<FireRedConfig, ggml_runtime::MetadataEntryError> read_firered_config(const ggml_runtime::GgufMetadata& metadata);

}  // namespace vestral::models::firered_aed
