#pragma once
// The conformer encoder's and the adapter's sizes of a FireRed LLM source, read off the shapes of
// its model.safetensors (layer 0 only; the runtime contract checks every layer of the written pack).
#include <cstdint>
#include <expected>
#include <span>

#include "pack_import/local_source_import_error.h"
#include "pack_import/safetensors.h"

namespace vestral::models::firered_llm {

struct FireRedLlmEncoderGeometry {
    std::uint64_t n_layers = 0, d_model = 0, n_heads = 0, head_dim = 0, ffn_dim = 0, conv_kernel = 0, channels = 0, subsample_out_dim = 0, feature_dim = 0,
                  pe_len = 0, llm_dim = 0, downsample_rate = 0;
};

// `features` is the CMVN width, the filterbank the subsampling was trained on.
std::expected<FireRedLlmEncoderGeometry, pack_import::LocalSourceImportError> read_firered_llm_encoder_geometry(
    std::span<const pack_import::SafetensorsTensorEntry> tensors, std::uint64_t features);

}  // namespace vestral::models::firered_llm
