/*
 * Maps architectures to runtime tensor contracts, and contracts to the runtimes that own them, by
 * searching constant tables from the top. `shared_composer_contract` chains the two lookups and
 * either lets an architecture through or says at which step it was refused. Other functions word
 * contract failures and check a pack's token list against its declared vocabulary.
 */
#include "registry/runtime_contracts.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::registry {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The array size is written out, so a new row needs the count raised too: a surplus row fails to
// compile, while too high a count leaves empty rows at the end.
constexpr std::array<Pair, 16> kArchitectureContracts{{
    {"whisper-encoder-decoder", "whisper.runtime-tensors.v1"},
    {"qwen3-asr-encoder-decoder", kQwen3AsrContractId},
    {"cohere-transcribe-conformer-transformer", "cohere-transcribe.runtime-tensors.v1"},
    {"moonshine-encoder-decoder", "moonshine.runtime-tensors.v0"},
    {"dolphin-ebranchformer-ctc-attention", "dolphin.runtime-tensors.v0"},
    {"firered-conformer-aed", "firered-aed.runtime-tensors.v0"},
    {"firered-llm-conformer-adapter-qwen2", "firered-llm.runtime-tensors.v0"},
    {"funasr-nano-sanm-adapter-qwen3", "funasr-nano.runtime-tensors.v0"},
    {"granite-speech", "granite-speech.runtime-tensors.v0"},
    {"mimo-asr", "mimo-asr.runtime-tensors.v0"},
    {"moss-transcribe-diarize-whisper-qwen3", "moss-transcribe-diarize.runtime-tensors.v0"},
    {"parakeet-fastconformer-ctc", "parakeet-ctc.runtime-tensors.v0"},
    {"parakeet-fastconformer-tdt", "parakeet-tdt.runtime-tensors.v0"},
    {"sensevoice-sanm-ctc", "sensevoice.runtime-tensors.v0"},
    {"wav2vec2-ctc", "wav2vec2-ctc.runtime-tensors.v0"},
    {"xasr-zipformer-transducer", "xasr-zipformer.runtime-tensors.v0"},
}};

// contract -> family-owned runtime
constexpr std::array<Pair, 13> kFamilyOwnedContracts{{
    {"whisper.runtime-tensors.v1", "whisper"},
    {"dolphin.runtime-tensors.v0", "dolphin"},
    {"mimo-asr.runtime-tensors.v0", "mimo-asr"},
    {"sensevoice.runtime-tensors.v0", "sensevoice"},
    {"firered-aed.runtime-tensors.v0", "firered-aed"},
    {"firered-llm.runtime-tensors.v0", "firered2-llm"},
    {"funasr-nano.runtime-tensors.v0", "funasr-nano"},
    {"parakeet-ctc.runtime-tensors.v0", "parakeet-ctc"},
    {"parakeet-tdt.runtime-tensors.v0", "parakeet-tdt"},
    {"wav2vec2-ctc.runtime-tensors.v0", "wav2vec2-ctc"},
    {"xasr-zipformer.runtime-tensors.v0", "xasr-zipformer"},
    {"granite-speech.runtime-tensors.v0", "granite-speech"},
    {"moss-transcribe-diarize.runtime-tensors.v0", "moss-transcribe-diarize"},
}};

// Has no row in `kFamilyOwnedContracts`, so `runtime_tensors_contract_id` returns none for it and
// `shared_composer_contract` handles it by name.
constexpr std::string_view kMoonshineContractId = "moonshine.runtime-tensors.v0";

// The flag is false for the six projection weights and true for the biases and for both norms'
// tensors.
constexpr std::array<LayerTensorSuffix, 16> kWav2Vec2LayerSuffixes{{
    {"attn.q.weight", false}, {"attn.q.bias", true},     {"attn.k.weight", false},    {"attn.k.bias", true},
    {"attn.v.weight", false}, {"attn.v.bias", true},     {"attn.out.weight", false},  {"attn.out.bias", true},
    {"attn.norm.weight", true}, {"attn.norm.bias", true}, {"ffn.up.weight", false},   {"ffn.up.bias", true},
    {"ffn.down.weight", false}, {"ffn.down.bias", true}, {"final.norm.weight", true}, {"final.norm.bias", true},
}};

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole program.
std::optional<std::string_view> runtime_tensor_contract_for_architecture(std::string_view architecture) {
    for (const auto& [id, contract] : kArchitectureContracts) {
        if (id == architecture) return contract;
    }
    return std::nullopt;
}

// The runtime's name can't be derived from the contract id: 'firered-llm.runtime-tensors.v0'
// belongs to 'firered2-llm'.
std::optional<FamilyOwnedContract> runtime_tensors_contract_id(std::string_view contract) {
    for (const auto& [id, runtime] : kFamilyOwnedContracts) {
        if (id == contract) return FamilyOwnedContract{std::string(runtime), std::string(id)};
    }
    return std::nullopt;
}

std::string RuntimeTensorContractError::to_string() const {
    // There is no catch-all lambda, so a new alternative in `kind` fails to compile until it gets
    // its own wording.
    return std::visit(
        Overloaded{
            [](const UnknownArchitecture& e) { return fmt::format("unknown builtin model architecture '{}'", e.architecture); },
            [](const UnknownContract& e) { return fmt::format("unknown runtime tensor contract '{}'", e.contract); },
            [](const FamilyOwned& e) {
                return fmt::format(
                    "runtime tensor contract '{}' belongs to family-owned runtime '{}' and is not materialized by the shared "
                    "composer registry",
                    e.contract, e.runtime);
            },
            [](const MetadataParse& e) { return fmt::format("runtime tensor contract '{}' metadata parse failed: {}", e.contract, e.error); },
            [](const Validation& e) { return fmt::format("runtime tensor contract '{}' validation failed: {}", e.contract, e.error); },
        },
        kind);
}

// For example, 'qwen3-asr-encoder-decoder' yields its contract, 'mimo-asr' is refused as
// FamilyOwned by runtime 'mimo-asr', and an identifier without a table row is refused as
// UnknownArchitecture.
std::expected<std::string_view, RuntimeTensorContractError> shared_composer_contract(std::string_view architecture) {
    using E = RuntimeTensorContractError;
    const auto contract = runtime_tensor_contract_for_architecture(architecture);
    if (!contract) return std::unexpected(E{E::UnknownArchitecture{std::string(architecture)}});
    if (*contract == kQwen3AsrContractId) return *contract;
    if (*contract == kMoonshineContractId) return std::unexpected(E{E::FamilyOwned{std::string(*contract), "moonshine"}});
    if (auto owned = runtime_tensors_contract_id(*contract)) {
        // `contract` comes before `runtime` in FamilyOwned but after it in FamilyOwnedContract;
        // both are strings, so swapping them would compile and only garble the message.
        return std::unexpected(E{E::FamilyOwned{std::move(owned->contract), std::move(owned->runtime)}});
    }
    // Reached by a contract that has an architecture but no owner in the tables, such as
    // 'cohere-transcribe.runtime-tensors.v1'.
    return std::unexpected(E{E::UnknownContract{std::string(*contract)}});
}

std::string runtime_tensor_contract_error(std::string_view error) {
    return fmt::format("runtime tensor contract validation failed: {}", error);
}

// Unlike `runtime_tensor_contract_error`, this names the subject and ends with the advice to
// convert or pull the pack again.
std::string runtime_contract_error(std::string_view subject, std::string_view error) {
    return fmt::format("{} runtime metadata contract validation failed: {} ({})", subject, error, kOutdatedPackAdvice);
}

std::span<const LayerTensorSuffix> wav2vec2_layer_tensor_suffixes() { return kWav2Vec2LayerSuffixes; }

std::optional<std::string> token_list_short_of_vocabulary(const ggml_runtime::GgufMetadata& metadata, std::string_view vocab_key,
                                                          std::uint64_t vocab_size) {
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, "tokenizer.ggml.tokens");
    // A missing list is not refused here, and neither is one longer than the vocabulary. With a
    // vocabulary of 100, ids run from 0 to 99, so 100 tokens pass and 99 give the error text.
    if (!tokens || tokens->size() >= vocab_size) return std::nullopt;
    return runtime_tensor_contract_error(fmt::format("'tokenizer.ggml.tokens' has {} tokens, fewer than '{}'={}", tokens->size(), vocab_key, vocab_size));
}

}  // namespace vestral::registry
