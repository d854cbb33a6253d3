/*
 * Builds the encoder and decoder owners from a pack source: each builder creates its runtime,
 * turns a failure into text and totals the host bytes the owner reports as retained.
 */
#include "models/firered_aed/runtime/owners.h"

namespace vestral::models::firered_aed {

std::expected<FireRedAedEncoderOwner, std::string> build_firered_aed_encoder_owner(const ggml_runtime::RuntimeSource& source, const FireRedConfig& config,
                                                                                ggml_runtime::GraphBackendKind placement) {
    auto runtime = build_firered_conformer_encoder_runtime(source, config, placement);
    if (!runtime) return std::unexpected(runtime.error().to_string());
    // Capacity, not size, is counted, since the vector holds its spare slots too.
    const std::uint64_t bytes = (*runtime)->weights.layers.capacity() * sizeof(FireRedConformerLayerWeights);
    return FireRedAedEncoderOwner{std::move(*runtime), bytes};
}

std::expected<FireRedAedDecoderOwner, std::string> build_firered_aed_decoder_owner(const ggml_runtime::RuntimeSource& source, const FireRedConfig& config,
                                                                                std::vector<std::string> tokens, ggml_runtime::GraphBackendKind placement) {
    // One position of the table is held back below, so a length of 2 yields a one-position cache.
    // Lengths 0 and 1 are refused first: 0 would wrap round in the unsigned subtraction and 1
    // would leave no positions.
    if (config.decoder_pe_len < 2) return std::unexpected(std::string("firered-aed decoder position cap must leave room for the SOS prompt"));
    auto runtime = build_firered_aed_decoder_runtime(source, config, config.decoder_pe_len - 1, placement);
    if (!runtime) return std::unexpected(runtime.error().to_string());
    std::uint64_t bytes = (*runtime)->weights.layers.capacity() * sizeof(FireRedAedDecoderLayerWeights);
    // Summed before `tokens` is moved into the owner, while the strings are still here.
    for (const std::string& t : tokens) bytes += sizeof(std::string) + t.capacity();
    return FireRedAedDecoderOwner{std::move(*runtime), std::move(tokens), bytes};
}

}  // namespace vestral::models::firered_aed
