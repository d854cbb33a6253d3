#pragma once
// What the actors of the FireRed AED owner pools hold: an encoder owner's conformer encoder, a
// decoder owner's decoder with the pack's tokens, each on a runner of its own, built and used on
// the owner's thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "models/firered_aed/decoder/decoder_runtime.h"
#include "models/firered_aed/encoder/encoder_runtime.h"
#include "packs/runtime_source.h"

namespace vestral::models::firered_aed {

struct FireRedAedEncoderOwner {
    std::unique_ptr<FireRedConformerEncoderRuntime> runtime;
    std::uint64_t retained_host_bytes = 0;  // the layer-handle table
};

struct FireRedAedDecoderOwner {
    std::unique_ptr<FireRedAedDecoderRuntime> runtime;
    std::vector<std::string> tokens;
    std::uint64_t retained_host_bytes = 0;  // the layer-handle table and the tokens
};

// The failure is the encoder's or the decoder's display text.
std::expected<FireRedAedEncoderOwner, std::string> build_firered_aed_encoder_owner(const ggml_runtime::RuntimeSource& source, const FireRedConfig& config,
                                                                                ggml_runtime::GraphBackendKind placement);
// The self-KV spans the longest decode the table allows: decoder_pe_len − 1 positions.
std::expected<FireRedAedDecoderOwner, std::string> build_firered_aed_decoder_owner(const ggml_runtime::RuntimeSource& source, const FireRedConfig& config,
                                                                                std::vector<std::string> tokens, ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::firered_aed
