#pragma once
// The Parakeet-CTC runtime's encoder layers as read from its pack, against the block stack its
// descriptor row declares.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "models/fastconformer/weights.h"
#include "registry/block_stack_check.h"

namespace vestral::models::parakeet {

// "parakeet-ctc encoder block-stack descriptor mismatch: {debug form}" on failure.
std::expected<void, std::string> check_parakeet_ctc_block_stack(std::uint64_t hparam_layers, const fastconformer::FastConformerEncoderWeights& weights);
// The same against a given declaration.
std::expected<void, std::string> check_parakeet_ctc_block_stack(const std::optional<registry::BlockStackDeclaration>& declaration,
                                                                std::uint64_t hparam_layers, std::uint64_t layers_read);

}  // namespace vestral::models::parakeet
