#pragma once
// Which runtime-tensor contract each builtin architecture's packs follow, which family-owned
// runtime materializes it, and the two wrappers through which the families word contract failures.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packs/gguf_metadata.h"
#include "registry/model_keys.h"

namespace vestral::registry {

inline constexpr std::string_view kQwen3AsrContractId = "qwen3-asr.runtime-tensors.v1";
inline constexpr std::string_view kOutdatedPackAdvice =
    "this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack";

// None for an identifier that is not one of the sixteen architectures (byte-exact).
std::optional<std::string_view> runtime_tensor_contract_for_architecture(std::string_view architecture);

struct FamilyOwnedContract {
    std::string runtime;
    std::string contract;
};
// The family-owned runtime of a contract; none outside the family-owned table.
std::optional<FamilyOwnedContract> runtime_tensors_contract_id(std::string_view contract);

struct RuntimeTensorContractError {
    struct UnknownArchitecture { std::string architecture; };
    struct UnknownContract { std::string contract; };
    struct FamilyOwned { std::string contract, runtime; };
    struct MetadataParse { std::string contract, error; };
    struct Validation { std::string contract, error; };
    std::variant<UnknownArchitecture, UnknownContract, FamilyOwned, MetadataParse, Validation> kind;
    std::string to_string() const;
};

// The contract the shared composer registry materializes for an architecture: only the Qwen3-ASR
// one; every other architecture is refused with the runtime that owns its contract.
std::expected<std::string_view, RuntimeTensorContractError> shared_composer_contract(std::string_view architecture);

// "runtime tensor contract validation failed: {error}"
std::string runtime_tensor_contract_error(std::string_view error);
// "{subject} runtime metadata contract validation failed: {error} ({advice})"
std::string runtime_contract_error(std::string_view subject, std::string_view error);
// The pack's token list, when it has fewer entries than the vocabulary `vocab_key` declares: every
// id past its end would fail when turned into text. The contract refusal's text, none otherwise.
std::optional<std::string> token_list_short_of_vocabulary(const ggml_runtime::GgufMetadata& metadata, std::string_view vocab_key,
                                                          std::uint64_t vocab_size);

std::span<const LayerTensorSuffix> wav2vec2_layer_tensor_suffixes();

}  // namespace vestral::registry
