#pragma once
// Whether a pack's metadata describes the one punctuation model the engine supports: architecture
// "firered-punc", seven positive sizes, heads dividing the width and the fixed geometry.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "registry/family_checks.h"

namespace vestral::models::firered_punc {

struct FireRedPuncContract {
    std::uint64_t block_count, embedding_length, feed_forward_length, head_count, head_dim, vocab_size, context_length, label_count;
};

struct FireRedPuncContractError {
    enum class Kind : std::uint8_t { MissingKey, UnexpectedType, GeometryMismatch, NotDivisible };
    Kind kind;
    std::string key;  // MissingKey, UnexpectedType
    registry::FireRedPuncGeometryMismatch mismatch{};
    std::uint64_t embedding_length = 0, head_count = 0;  // NotDivisible
    std::string to_string() const;
};

std::expected<FireRedPuncContract, FireRedPuncContractError> check_firered_punc_contract(const ggml_runtime::GgufMetadata& metadata);

// The auxiliary table's check: none when the pack passes, else the contract error's text.
std::optional<std::string> firered_punc_contract_check(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);

}  // namespace vestral::models::firered_punc
